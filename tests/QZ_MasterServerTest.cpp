/*
 * Drives TQZMasterServer against a scripted HTTP listener on the loopback address and checks the
 * request text, the routing of replies and the reporting of errors. A request method starts a
 * transfer, and repeated UpdateStateIdle calls, made by the pump helpers, carry it on until a
 * callback fires or a connection closes. Announcements and server-list queries share one client,
 * so one can cut off the other; the fetch and the map report run apart from it. The listener
 * numbers connections in order of arrival, and the tests rely on that order to pair requests with
 * replies.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "HttpTestServer.h"
#include "Platform/Exceptions.h"
#include "QZ_MasterServer.h"

namespace {
// Ends the query of every request below, whichever script it goes to.
const char* const REVISIONS = "rev=r3392&coderev=r3728";

std::string Reply(const std::string& aBody) {
  // The exact Content-Length tells the client when the reply is complete, which is what makes it
  // close the connection and lets Answer return.
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(aBody.size()) + "\r\n\r\n" + aBody;
}

// The path and query of a recorded request line.
std::string Target(const HttpTestServer::Connection& aConnection) {
  const std::string& r = aConnection.Received;
  // For GET /a HTTP/1.1 the first space is at 3, so start is 4; the next space is at 6 and the
  // result is the two characters /a.
  const size_t start = r.find(' ') + 1;
  return r.substr(start, r.find(' ', start) - start);
}

// A master-server client on a scripted listener, every callback recorded.
class MasterServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Server.Bound());
    Master.FOnError = [this](const std::string& S) { Errors.push_back(S); };
    Master.FOnServerList = [this](const std::string& S) { ServerLists.push_back(S); };
    Master.FOnAnnouncements = [this](const std::string& S) { Announcements.push_back(S); };
  }

  // Returns whether aDone came true within aMaxMs. A condition that is always false turns the call
  // into a plain wait in which the client still gets its passes.
  bool Pump(const std::function<bool()>& aDone, int aMaxMs = 5000) {
    return Server.PumpUntil([this] { Master.UpdateStateIdle(); }, aDone, aMaxMs);
  }
  // Count is tested before At, so the wait asks only an existing connection for its request. Tests
  // hold several of the returned references at once, so they must stay valid while later
  // connections arrive.
  HttpTestServer::Connection& AwaitRequest(size_t aIndex) {
    EXPECT_TRUE(Pump([&] { return Server.Count() > aIndex && Server.At(aIndex).HasRequest(); }));
    return Server.At(aIndex);
  }
  // Answers a request and waits until the client has closed its connection, which it does
  // once the reply is complete.
  void Answer(HttpTestServer::Connection& aConnection, const std::string& aBody) {
    aConnection.Send(Reply(aBody));
    EXPECT_TRUE(Pump([&] { return aConnection.PeerClosed; }));
  }

  // Server comes before Master because Master's initialiser reads its BaseURL, and members are
  // built in the order of declaration.
  HttpTestServer Server;
  TQZMasterServer Master{Server.BaseURL() + "/games/master/"};
  std::vector<std::string> Errors, ServerLists, Announcements;
};

// A port that refuses every connection: bound, never listening.
class RefusingPort {
 public:
  RefusingPort() {
    FFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, and getsockname then reads back which one it
    // chose.
    socklen_t length = sizeof address;
    ::bind(FFd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(FFd, reinterpret_cast<sockaddr*>(&address), &length);
    FPort = ntohs(address.sin_port);
  }
  ~RefusingPort() { ::close(FFd); }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(FPort) + "/"; }

 private:
  // Kept open until destruction, so that the port stays taken and nothing else can start listening
  // on it.
  int FFd;
  uint16_t FPort;
};
}  // namespace

TEST_F(MasterServerTest, EachRequestGoesToItsScriptWithEncodedValuesAndItsReplyToItsCallback) {
  struct Case {
    const char* Name;
    std::function<void()> Send;
    std::string Target;
    std::vector<std::string> ServerLists, Announcements;
  };
  // The two lists hold all that was delivered up to and including that case, so they grow: reply 1
  // belongs to the query and reply 2 to the fetch. Replies 0, 3 and 4 answer announcements and a
  // map report and must turn up in neither.
  const std::vector<Case> cases = {
      {"announcement", [&] { Master.AnnounceServer("Vesk & Co = 1 \xE9!", "56789", 3, 200); },
       "/games/master/serveradd.php?name=Vesk%20%26%20Co%20%3D%201%20%E9%21&port=56789"
       "&playercount=3&ttl=200&" + std::string(REVISIONS),
       {}, {}},
      {"server-list query", [&] { Master.QueryServer(); },
       "/games/master/serverquery.php?" + std::string(REVISIONS), {"reply 1"}, {}},
      {"announcements fetch", [&] { Master.FetchAnnouncements("pt-BR"); },
       "/games/master/announcements.php?lang=pt%2DBR&" + std::string(REVISIONS), {"reply 1"},
       {"reply 2"}},
      // Numbers are written out first, so a minus sign is encoded too.
      {"map report", [&] { Master.SendMapInfo("Isle of Sky", -1); },
       "/games/master/maps.php?map=Isle%20of%20Sky&playercount=%2D1&" + std::string(REVISIONS),
       {"reply 1"}, {"reply 2"}},
      {"announcement with a negative count", [&] { Master.AnnounceServer("", "", -5, -20); },
       "/games/master/serveradd.php?name=&port=&playercount=%2D5&ttl=%2D20&" + std::string(REVISIONS),
       {"reply 1"}, {"reply 2"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    c.Send();
    // Each case makes one connection, so the case index is also the connection index.
    HttpTestServer::Connection& connection = AwaitRequest(i);
    EXPECT_EQ(Target(connection), c.Target) << c.Name;
    Answer(connection, "reply " + std::to_string(i));
    EXPECT_EQ(ServerLists, c.ServerLists) << c.Name;
    EXPECT_EQ(Announcements, c.Announcements) << c.Name;
  }
  EXPECT_EQ(Errors, std::vector<std::string>{});
}

TEST_F(MasterServerTest, TheAnnouncementAndTheServerListQueryShareOneClient) {
  // An announcement abandons a query in flight: the query's reply never arrives, and the
  // announcement's reply goes nowhere.
  Master.QueryServer();
  HttpTestServer::Connection& query = AwaitRequest(0);
  Master.AnnounceServer("S", "1", 0, 200);
  HttpTestServer::Connection& announcement = AwaitRequest(1);
  EXPECT_TRUE(Pump([&] { return query.PeerClosed; })) << "the query's connection is closed";
  query.Send(Reply("too late"));
  Answer(announcement, "announced");
  EXPECT_EQ(ServerLists, std::vector<std::string>{});

  // A query abandons an announcement in flight, and its own reply is delivered.
  Master.AnnounceServer("S", "1", 0, 200);
  HttpTestServer::Connection& second = AwaitRequest(2);
  Master.QueryServer();
  HttpTestServer::Connection& list = AwaitRequest(3);
  EXPECT_TRUE(Pump([&] { return second.PeerClosed; })) << "the announcement's connection is closed";
  Answer(list, "the list");
  EXPECT_EQ(ServerLists, std::vector<std::string>{"the list"});
  // Abandoning a request counts as no error.
  EXPECT_EQ(Errors, std::vector<std::string>{});
}

TEST_F(MasterServerTest, AnnouncementsLeaveTheFetchAndTheMapReportInFlight) {
  Master.FetchAnnouncements("en");
  HttpTestServer::Connection& fetch = AwaitRequest(0);
  Master.SendMapInfo("Isle", 2);
  HttpTestServer::Connection& map = AwaitRequest(1);
  Master.AnnounceServer("S", "1", 0, 200);
  AwaitRequest(2);
  Master.AnnounceServer("S", "1", 0, 200);
  AwaitRequest(3);
  // The second announcement replaced the first, whose connection 2 closes; 0 and 1 belong to other
  // clients and stay open.
  EXPECT_TRUE(Pump([&] { return Server.At(2).PeerClosed; }));
  EXPECT_FALSE(fetch.PeerClosed);
  EXPECT_FALSE(map.PeerClosed);
  Answer(map, "noted");
  Answer(fetch, "news");
  EXPECT_EQ(Announcements, std::vector<std::string>{"news"});
  EXPECT_EQ(ServerLists, std::vector<std::string>{});
}

TEST_F(MasterServerTest, ANewBaseAddressServesTheNextRequestOnly) {
  HttpTestServer other;
  ASSERT_TRUE(other.Bound());
  Master.AnnounceServer("S", "1", 0, 200);
  HttpTestServer::Connection& first = AwaitRequest(0);
  Master.FMasterServerAddress = other.BaseURL() + "/elsewhere/";
  // The request already sent keeps its address and completes there.
  Answer(first, "ok");
  Master.AnnounceServer("S", "1", 0, 200);
  // Pump would serve only the fixture's listener, so the second one is pumped directly with the
  // same client.
  EXPECT_TRUE(other.PumpUntil([&] { Master.UpdateStateIdle(); },
                              [&] { return other.Count() == 1 && other.At(0).HasRequest(); }));
  EXPECT_EQ(Target(other.At(0)), "/elsewhere/serveradd.php?name=S&port=1&playercount=0&ttl=200&" +
                                     std::string(REVISIONS));
  EXPECT_EQ(Server.Count(), 1u);
}

TEST_F(MasterServerTest, OnlyTheSharedClientsErrorsAreReported) {
  RefusingPort refusing;
  Master.FMasterServerAddress = refusing.BaseURL();
  Master.FetchAnnouncements("en");
  Master.SendMapInfo("Isle", 2);
  Master.AnnounceServer("S", "1", 0, 200);
  EXPECT_TRUE(Pump([&] { return !Errors.empty(); }));
  // The other two clients were refused at the same moment; give them passes to report.
  Pump([] { return false; }, 200);
  // One error from three refused requests: only the announcement went through the shared client.
  // The assertion stops the test here, because Errors[0] is read next.
  ASSERT_EQ(Errors.size(), 1u);
  EXPECT_NE(Errors[0].find("Couldn't connect to server"), std::string::npos) << Errors[0];

  Master.QueryServer();
  EXPECT_TRUE(Pump([&] { return Errors.size() == 2; }));
  EXPECT_NE(Errors[1].find("Couldn't connect to server"), std::string::npos) << Errors[1];

  // Without a callback the error is dropped.
  Master.FOnError = nullptr;
  Master.AnnounceServer("S", "1", 0, 200);
  Pump([] { return false; }, 200);
  EXPECT_EQ(Errors.size(), 2u);
  EXPECT_EQ(ServerLists, std::vector<std::string>{});
  EXPECT_EQ(Announcements, std::vector<std::string>{});
}

TEST_F(MasterServerTest, ABaseAddressPortThatIsNoPortFailsEveryRequestWithARangeError) {
  // One above the highest port number, 65535, and one below zero.
  for (const char* port : {"65536", "-1"}) {
    Master.FMasterServerAddress = "http://127.0.0.1:" + std::string(port) + "/";
    // The second round shows that a call that threw does not change the outcome of the next.
    for (int round = 0; round < 2; ++round) {
      EXPECT_THROW(Master.AnnounceServer("S", "1", 0, 200), ERangeError) << port;
      EXPECT_THROW(Master.QueryServer(), ERangeError) << port;
      EXPECT_THROW(Master.FetchAnnouncements("en"), ERangeError) << port;
      EXPECT_THROW(Master.SendMapInfo("Isle", 2), ERangeError) << port;
    }
  }
  // The failure was thrown to the caller; these passes show that nothing reaches FOnError
  // afterwards.
  Pump([] { return false; }, 100);
  EXPECT_EQ(Errors, std::vector<std::string>{});
  EXPECT_EQ(Server.Count(), 0u);
}
TEST(MasterServer, TheAnnouncementGoesToTheScriptUnderTheBaseAddress) {
  HttpTestServer server;
  ASSERT_TRUE(server.Bound());
  TQZMasterServer master(server.BaseURL() + "/games/master/");
  std::vector<std::string> errors;
  master.FOnError = [&](const std::string& S) { errors.push_back(S); };

  master.AnnounceServer("Vesk Morvik Server", "56789", 0, 200);
  ASSERT_TRUE(server.PumpUntil([&] { master.UpdateStateIdle(); },
                               [&] { return server.Count() == 1 && server.At(0).HasRequest(); }));
  // The whole request is compared, so one more header or a different order of parameters fails the
  // test.
  EXPECT_EQ(server.At(0).Received,
            "GET /games/master/serveradd.php?name=Vesk%20Morvik%20Server&port=56789"
            "&playercount=0&ttl=200&rev=r3392&coderev=r3728 HTTP/1.1\r\n"
            "Host: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n\r\n");
  // The master server's answer is never looked at, and it is no error.
  server.At(0).Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK");
  EXPECT_TRUE(server.PumpUntil([&] { master.UpdateStateIdle(); }, [&] { return server.At(0).PeerClosed; }));
  EXPECT_EQ(errors, std::vector<std::string>{});
}
