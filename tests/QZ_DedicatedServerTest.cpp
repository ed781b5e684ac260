/*
 * Drives TQZDedicatedServer with its surroundings under test control: a fake transport carries the
 * room clients, a loopback HTTP server plays the master server, and a settable clock replaces real
 * time. A typical test calls Make, then StartAndConnect, moves Clock, runs UpdateState and looks
 * at what came out. Ping rounds are read from client A's packets, and announcements from the HTTP
 * requests. Those requests progress only while a pump loop runs, so they are collected after the
 * timed steps. Two tests build their own servers to provoke connection and start failures.
 */
#include <gtest/gtest.h>

#include "FakeTransport.h"
#include "HttpTestServer.h"
#include "NetServerFixture.h"
#include "Platform/Exceptions.h"
#include "QZ_DedicatedServer.h"
#include "QZ_MasterServer.h"
#include "QZ_NetServer.h"

namespace {
// Counts the polls the room server makes of its transport.
class CountingTransport : public FakeTransport {
 public:
  int Polls = 0;
  void UpdateStateIdle() override { ++Polls; }
};

// Builds the path and query expected in an announcement. The name goes in unchanged, so callers
// pass it already encoded, as in "Test%20Server". The port is fixed to the one the tests start on.
std::string AnnouncePath(const std::string& aName, int aPlayers, int aTTL) {
  return "/m/serveradd.php?name=" + aName + "&port=56789&playercount=" + std::to_string(aPlayers) +
         "&ttl=" + std::to_string(aTTL) + "&rev=r3392&coderev=r3728";
}

class DedicatedServer : public testing::Test {
 protected:
  // May be called again within a test: the new server replaces the former one, whose destruction
  // still adds to Messages. Http stays the same, so its connection count runs on across calls.
  void Make(uint16_t aPingInterval = 1000, uint16_t aAnnounceInterval = 180) {
    auto net = std::make_unique<CountingTransport>();
    // Ownership moves to the server below, so the plain pointer is taken first; it is valid until
    // the next Make or until Server is reset.
    Net = net.get();
    Server = std::make_unique<TQZDedicatedServer>(4, 20, aPingInterval, aAnnounceInterval, Http.BaseURL() + "/m/", "",
                                                  "", std::move(net));
    Server->FOnMessage = [this](const std::string& S) { Messages.push_back(S); };
    Server->FGetTickCount = [this] { return Clock; };
    // The room server has a clock hook of its own; both must read Clock, or part of the timing
    // would follow real time.
    Server->NetServer().FGetTickCount = [this] { return Clock; };
  }
  void StartAndConnect(bool aPublish) {
    Server->Start("Test Server", "56789", aPublish);
    A = Net->Connect();
    // Drops the greeting, so that later reads show just what the test causes.
    Net->Take(A);
  }
  // Reading empties what A has received, so a call counts the rounds since the previous read and
  // discards any other packets. A round sends Ping and PingInfo; counting one of them gives one
  // per round.
  size_t PingRounds() {
    size_t n = 0;
    for (const std::string& line : Describe(Net->Take(A))) n += line.rfind("PingInfo", 0) == 0;
    return n;
  }
  // The request paths that reached the master server, waiting until aCount have come.
  std::vector<std::string> Requests(size_t aCount) {
    auto paths = [&] {
      std::vector<std::string> out;
      for (size_t i = 0; i < Http.Count(); ++i)
        if (Http.At(i).HasRequest()) {
          const std::string& r = Http.At(i).Received;
          // Cuts the path out of the request line: for "GET /m/x HTTP/1.1" the marker is found at
          // 8, so 4 characters are taken from position 4.
          out.push_back(r.substr(4, r.find(" HTTP/1.1") - 4));
        }
      return out;
    };
    // Polls the master server client alone, not UpdateState, so waiting cannot set off timers. On
    // a timeout the shorter list is returned and the caller's comparison fails.
    Http.PumpUntil([&] { Server->MasterServer().UpdateStateIdle(); }, [&] { return paths().size() >= aCount; }, 3000);
    return paths();
  }

  HttpTestServer Http;
  CountingTransport* Net = nullptr;
  // Declared before the server: its destructor still reports through the callback.
  std::vector<std::string> Messages;
  std::unique_ptr<TQZDedicatedServer> Server;
  // Far above the longest interval, 65535 * 1000 ms, so a timer starting at 0 is due on the first
  // pass, and there is room to turn the clock back.
  uint32_t Clock = 500000000;
  int32_t A = 0;
};
}  // namespace

TEST_F(DedicatedServer, AnnounceIntervalIsAtLeast180SecondsAndTheTimeToLive20More) {
  const struct {
    uint16_t setting, interval;
  } cases[] = {{0, 180}, {179, 180}, {180, 180}, {181, 181}, {65535, 65535}};
  for (const auto& c : cases) {
    // The lower bound has to hold on both routes, the constructor and UpdateSettings.
    Make(1000, c.setting);
    EXPECT_EQ(Server->AnnounceInterval(), c.interval);
    Server->UpdateSettings("Test Server", false, 20, 1000, c.setting, Http.BaseURL() + "/m/", "", "");
    EXPECT_EQ(Server->AnnounceInterval(), c.interval);
  }
  ASSERT_TRUE(Http.Bound());
  Make(1000, 0);
  StartAndConnect(true);
  Server->UpdateState();  // the first pass announces: the timer starts at 0
  // A setting of 0 means 180 seconds: one millisecond short sends nothing, the next one makes it
  // due. Three passes therefore give two announcements.
  Clock += 180 * 1000 - 1;
  Server->UpdateState();
  Clock += 1;
  Server->UpdateState();
  EXPECT_EQ(Requests(2), (std::vector<std::string>{AnnouncePath("Test%20Server", 0, 200),
                                                   AnnouncePath("Test%20Server", 0, 200)}));

  Make(1000, 65535);
  StartAndConnect(true);
  Server->UpdateState();
  Clock -= 65535u * 1000 - 1;  // a clock that goes back counts by its distance too
  Server->UpdateState();
  Clock -= 1;
  Server->UpdateState();
  // Two requests from the first server and two from this one.
  EXPECT_EQ(Requests(4).size(), 4u);
  // 65535 + 20 = 65555 no longer fits 16 bits; a sum kept in uint16_t would come out as 19.
  EXPECT_EQ(Requests(4).back(), AnnouncePath("Test%20Server", 0, 65555));
}

TEST_F(DedicatedServer, PingRoundsFollowTheirIntervalOnlyWhileListening) {
  Make(1000);
  Server->UpdateState();
  EXPECT_EQ(Net->Polls, 1);  // polled while not listening, with no timer run
  StartAndConnect(false);
  Server->UpdateState();
  EXPECT_EQ(PingRounds(), 1u);
  Clock += 999;
  Server->UpdateState();
  EXPECT_EQ(PingRounds(), 0u);
  Clock += 1;
  Server->UpdateState();
  EXPECT_EQ(PingRounds(), 1u);
  // One poll for each of the four passes so far, whether or not a ping was due.
  EXPECT_EQ(Net->Polls, 4);

  // With an interval of 0 a round is due on every pass, even though the clock stands still.
  Make(0);
  StartAndConnect(false);
  for (int i = 0; i < 3; ++i) Server->UpdateState();
  EXPECT_EQ(PingRounds(), 3u);
  EXPECT_EQ(Requests(0).size(), 0u);  // announcing off: nothing sent
}

TEST_F(DedicatedServer, ChangedSettingsApplyAtOnceAndTheNextPassAnnounces) {
  Make(1000, 180);
  StartAndConnect(false);
  Server->UpdateState();
  // Called to discard the first round.
  PingRounds();
  HttpTestServer other;
  ASSERT_TRUE(other.Bound());
  Server->UpdateSettings("New Name", true, 20, 5000, 300, other.BaseURL() + "/m/", "", "");
  EXPECT_EQ(Describe(Net->Take(A)), Lines{"ServerName New Name"});
  // Enough for the old ping interval of 1000 but not for the new one of 5000.
  Clock += 1000;
  Server->UpdateState();
  EXPECT_EQ(PingRounds(), 0u);  // the ping timer was not reset, and the new interval holds
  // The request must arrive at the new address, so the second server is pumped here.
  bool got = other.PumpUntil([&] { Server->MasterServer().UpdateStateIdle(); },
                             [&] { return other.Count() == 1 && other.At(0).HasRequest(); }, 3000);
  ASSERT_TRUE(got);
  EXPECT_EQ(other.At(0).Received.substr(0, other.At(0).Received.find(" HTTP")),
            "GET " + AnnouncePath("New%20Name", 0, 320));
  // Switched off: nothing more is sent, not even on a settings change.
  Server->UpdateSettings("New Name", false, 20, 5000, 300, other.BaseURL() + "/m/", "", "");
  // Past both the 300-second announce interval and the ping interval, so a publishing server would
  // announce again.
  Clock += 400 * 1000;
  Server->UpdateState();
  // The condition never holds, so the loop runs its full 200 ms and gives a stray request time to
  // arrive.
  other.PumpUntil([&] { Server->MasterServer().UpdateStateIdle(); }, [] { return false; }, 200);
  EXPECT_EQ(other.Count(), 1u);
  EXPECT_EQ(Describe(Net->Take(A)).size(), 2u);  // the ping round only: the name did not change
}

TEST_F(DedicatedServer, StatusTextsReachTheCallbackWithTheirOwnPrefixes) {
  Make();
  Server->Start("Test Server", "56789", false);
  Server->Stop();
  Server->UpdateState();
  Server.reset();
  EXPECT_EQ(Messages, (Lines{"Server: Listening on port 56789", "Stopped listening", "Server destroyed"}));
}

// A refused connection, an address with no IPv4 form, and a name with addresses of both
// families ("localhost" is 127.0.0.1 and ::1 to curl) whose IPv4 port refuses: the master
// server is reached over IPv4 alone, as the room server listens, so a listener on ::1 sees no
// connection.
TEST_F(DedicatedServer, MasterServerErrorsAreReportedAsStatusTexts) {
  uint16_t closedPort;
  {
    HttpTestServer gone;
    // The listener closes at the end of this block, leaving a port number that nobody listens on.
    closedPort = gone.Port();
  }
  // A port held on 127.0.0.1 by a socket that never listens refuses every connection.
  std::unique_ptr<HttpTestServer> v6;
  int holder = -1;
  // The system picks the IPv6 port, and the same number may be taken on IPv4; then both are tried
  // afresh. The two can share a number because the listener accepts IPv6 alone.
  for (int attempt = 0; attempt < 20 && holder < 0; ++attempt) {
    v6 = std::make_unique<HttpTestServer>("::1");
    if (!v6->Bound()) GTEST_SKIP() << "no IPv6 loopback here";
    holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(v6->Port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(holder);
      holder = -1;
    }
  }
  ASSERT_GE(holder, 0);
  const std::vector<std::string> addresses = {"http://127.0.0.1:" + std::to_string(closedPort) + "/",
                                              v6->BaseURL() + "/",
                                              "http://localhost:" + std::to_string(v6->Port()) + "/"};
  for (const std::string& address : addresses) {
    auto server = std::make_unique<TQZDedicatedServer>(4, 20, 1000, 180, address, "", "",
                                                       std::make_unique<FakeTransport>());
    server->FOnMessage = [this](const std::string& S) { Messages.push_back(S); };
    server->Start("Test Server", "56789", true);
    // Removes the texts of the start, leaving the master server's error to be counted.
    Messages.clear();
    v6->PumpUntil([&] { server->UpdateState(); }, [&] { return !Messages.empty(); }, 3000);
    // Keeps going for another 50 ms, so that a second report of the same failure would be caught.
    v6->PumpUntil([&] { server->UpdateState(); }, [] { return false; }, 50);
    ASSERT_EQ(Messages.size(), 1u) << address;
    EXPECT_EQ(Messages[0].rfind("HTTP Master Server: ", 0), 0u) << Messages[0];
    EXPECT_GT(Messages[0].size(), std::string("HTTP Master Server: ").size());
    EXPECT_EQ(v6->Count(), 0u) << address;
  }
  ::close(holder);
}

TEST_F(DedicatedServer, PortInUseFailsTheStartAndDestructionStillReports) {
  HttpTestServer holder;
  ASSERT_TRUE(holder.Bound());
  // No transport is passed, so this server opens a real port and can collide with the holder.
  TQZDedicatedServer server(4, 20, 1000, 180, "http://master.invalid/", "", "");
  server.FOnMessage = [this](const std::string& S) { Messages.push_back(S); };
  try {
    server.Start("Test Server", std::to_string(holder.Port()), false);
    FAIL() << "no failure";
  } catch (const Exception& e) {
    // The handler would also catch derived types; the class name shows that the base type itself
    // was thrown.
    EXPECT_STREQ(e.ClassName(), "Exception");
    EXPECT_EQ(e.Message(), "Server failed to start");
  }
  EXPECT_FALSE(server.NetServer().Listening());
  server.UpdateState();
  server.Destroy();
  ASSERT_FALSE(Messages.empty());
  EXPECT_EQ(Messages.back(), "Server destroyed");
  const size_t count = Messages.size();
  // A repeated Destroy must not report a second time.
  server.Destroy();
  EXPECT_EQ(Messages.size(), count);
}

TEST_F(DedicatedServer, GetServerInfoHandsOnTheRoomServersOwnDescriptions) {
  Make();
  StartAndConnect(false);
  Net->Receive(A, Pkt(A, NET_ADDRESS_SERVER, Msg(K::mk_JoinRoom, 0)));
  std::vector<TMPGameInfo*> list;
  Server->GetServerInfo(&list);
  ASSERT_EQ(list.size(), 1u);
  // Compares addresses, not contents: the list points at the room server's own objects, so its
  // entries must not be used after that server is gone.
  EXPECT_EQ(list[0], &Server->NetServer().RoomGameInfo(0));
}
