// The room server over real loopback sockets through its own TCP transport.
#include "Loopback.h"
#include "NetServerFixture.h"

using loopback::Client;

class RoomServerLoopbackTest : public ::testing::Test {
 protected:
  std::unique_ptr<TQZNetServer> Server;
  Lines Status;
  uint16_t Port = 0;

  void Start(uint16_t aMaxRooms) {
    Port = loopback::ListenOnFreePort([&](uint16_t aPort) {
      Server = std::make_unique<TQZNetServer>(aMaxRooms, 30, "", "");
      Server->FOnStatusMessage = [this](const std::string& S) { Status.push_back(S); };
      try {
        Server->StartListening(std::to_string(aPort), "Loop");
        return true;
      } catch (const Exception&) {
        Status.clear();
        return false;
      }
    });
  }
  // Polls the server while the client reads, until aDone holds for it.
  bool Until(Client& aClient, const std::function<bool()>& aDone) {
    return loopback::PollUntil([&] {
      Server->UpdateStateIdle();
      aClient.ReadAvailable();
    }, aDone);
  }
  bool ReadUntil(Client& aClient, size_t aLength) {
    return Until(aClient, [&] { return aClient.Received.size() >= aLength || aClient.Eof || aClient.ResetErrno != 0; });
  }
  bool ReadToEnd(Client& aClient) {
    return Until(aClient, [&] { return aClient.Eof || aClient.ResetErrno != 0; });
  }
  std::string Greeting(int32_t aHandle) {
    return Pkt(NET_ADDRESS_SERVER, aHandle, TextMsg(K::mk_GameVersion, "r3392")) +
           Pkt(NET_ADDRESS_SERVER, aHandle, TextMsg(K::mk_ServerName, "Loop")) +
           Pkt(NET_ADDRESS_SERVER, aHandle, Msg(K::mk_IndexOnServer, aHandle));
  }
  // Reads a's and b's greetings (handles 15 and 16), then lets a join room 0.
  void GreetBothAndJoinFirst(Client& a, Client& b) {
    ASSERT_TRUE(ReadUntil(a, Greeting(15).size()));
    ASSERT_TRUE(ReadUntil(b, Greeting(16).size()));
    JoinAndWait(a, 15, 1);
  }
  void JoinAndWait(Client& aClient, int32_t aHandle, int32_t aPlayers) {
    aClient.Send(Pkt(aHandle, NET_ADDRESS_SERVER, Msg(K::mk_JoinRoom, 0)));
    ASSERT_TRUE(Until(aClient, [&] { return Server->GetPlayerCount() == aPlayers; }));
  }
  // Everything a client received after its greeting, one line per packet, pings left out.
  static Lines AfterGreeting(const Client& aClient, size_t aGreeting) {
    Lines out;
    for (auto& l : Describe(aClient.Received.substr(aGreeting)))
      if (l != "Ping" && l.rfind("PingInfo", 0) != 0) out.push_back(l);
    return out;
  }
};

TEST_F(RoomServerLoopbackTest, GreetingJoinAndRelayArriveWhole) {
  Start(4);
  Client a(Port), b(Port);
  const std::string greetA = Greeting(15), greetB = Greeting(16);
  ASSERT_TRUE(ReadUntil(a, greetA.size()));
  ASSERT_TRUE(ReadUntil(b, greetB.size()));
  EXPECT_EQ(a.Received, greetA);
  EXPECT_EQ(b.Received, greetB);

  JoinAndWait(a, 15, 1);
  JoinAndWait(b, 16, 2);
  // Three packets in one write, the last one large enough to span several reads.
  const std::string relayed = Pkt(15, NET_ADDRESS_OTHERS, TextMsg(K::mk_Text, "hi")) +
                              Pkt(15, 16, Msg(K::mk_SetTeam, 2)) +
                              Pkt(15, NET_ADDRESS_ALL, TextMsg(K::mk_Commands, loopback::Pattern(10000)));
  a.Send(relayed);
  ASSERT_TRUE(Until(b, [&] { return b.Received.find(relayed) != std::string::npos; }));
  EXPECT_EQ(AfterGreeting(b, greetB.size()),
            (Lines{"ConnectedToRoom 0", "from 15 to -1: 5", "from 15 to 16: 5", "from 15 to -2: 10003"}));
  EXPECT_EQ(Status, (Lines{"Server: Listening on port " + std::to_string(Port), "Server: Client 15 has connected to room 0",
                           "Server: Host rights assigned to 15", "Server: Client 16 has connected to room 0"}));
}

TEST_F(RoomServerLoopbackTest, RefusedClientWithDataInFlightReadsItsReasonThenACleanEnd) {
  Start(1);
  Client a(Port), b(Port);
  GreetBothAndJoinFirst(a, b);

  // The join that gets refused, and 60 KB behind it that the server has not read when it refuses.
  std::string flood = Pkt(16, NET_ADDRESS_SERVER, Msg(K::mk_JoinRoom, 1));
  for (int i = 0; i < 6; ++i) flood += Pkt(16, NET_ADDRESS_SERVER, TextMsg(K::mk_Text, std::string(10000, 'x')));
  b.Send(flood);
  ASSERT_TRUE(ReadToEnd(b));
  EXPECT_EQ(b.ResetErrno, 0);
  // The ping round of the host's join came before; the reason is the last packet, byte for byte.
  EXPECT_EQ(AfterGreeting(b, Greeting(16).size()), Lines{"RefuseToJoin Room limit reached"});
  const std::string reason = Pkt(NET_ADDRESS_SERVER, 16, TextMsg(K::mk_RefuseToJoin, "Room limit reached"));
  ASSERT_GE(b.Received.size(), reason.size());
  EXPECT_EQ(b.Received.substr(b.Received.size() - reason.size()), reason);
  EXPECT_EQ(Server->Clients().GetByHandle(16), nullptr);
}

TEST_F(RoomServerLoopbackTest, KickedClientWithDataInFlightReadsItsReasonThenACleanEnd) {
  Start(4);
  Client host(Port), member(Port);
  GreetBothAndJoinFirst(host, member);
  JoinAndWait(member, 16, 2);

  // The member's stream is still arriving when its host's kick is handled.
  std::string flood;
  for (int i = 0; i < 6; ++i) flood += Pkt(16, NET_ADDRESS_SERVER, TextMsg(K::mk_Text, std::string(10000, 'y')));
  member.Send(flood);
  host.Send(Pkt(15, NET_ADDRESS_SERVER, Msg(K::mk_KickPlayer, 16)));
  ASSERT_TRUE(ReadToEnd(member));
  EXPECT_EQ(member.ResetErrno, 0);
  const Lines got = AfterGreeting(member, Greeting(16).size());
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "Kicked You were kicked by the host");
  ASSERT_TRUE(Until(host, [&] { return host.Received.find(Pkt(NET_ADDRESS_SERVER, NET_ADDRESS_ALL, Msg(K::mk_ClientLost, 16))) != std::string::npos; }));
}

TEST_F(RoomServerLoopbackTest, MemberThatStopsReadingIsDroppedWhileTheOthersGetEveryRelayedByte) {
  Start(4);
  uint32_t clock = 1000;
  Server->FGetTickCount = [&] { return clock; };
  Client a(Port), b(Port), stalled(Port, 4096);
  ASSERT_TRUE(ReadUntil(a, Greeting(15).size()));
  ASSERT_TRUE(ReadUntil(b, Greeting(16).size()));
  JoinAndWait(a, 15, 1);
  JoinAndWait(b, 16, 2);
  stalled.Send(Pkt(17, NET_ADDRESS_SERVER, Msg(K::mk_JoinRoom, 0)));
  ASSERT_TRUE(Until(b, [&] { return Server->GetPlayerCount() == 3; }));
  // The later joins' ping round waits for the end of its window: let it come before the relay.
  clock += COALESCE_WINDOW_MS;
  Server->UpdateStateIdle();

  // a relays to the room until the member that never reads has been dropped at its bound.
  std::string relayed;
  const int64_t end = loopback::NowMs() + 10000;
  for (uint32_t i = 0; i < 3000 && Server->Clients().GetByHandle(17) != nullptr && loopback::NowMs() < end; ++i) {
    const std::string pkt = Pkt(15, NET_ADDRESS_OTHERS, TextMsg(K::mk_Commands, loopback::Pattern(10000, i)));
    a.Send(pkt);
    relayed += pkt;
    for (int k = 0; k < 4; ++k) {
      Server->UpdateStateIdle();
      b.ReadAvailable();
      a.ReadAvailable();
    }
  }
  ASSERT_EQ(Server->Clients().GetByHandle(17), nullptr) << "never dropped";
  const std::string lost = Pkt(NET_ADDRESS_SERVER, NET_ADDRESS_ALL, Msg(K::mk_ClientLost, 17));
  // What b got before the first relayed packet is the join's traffic, however much of it came late.
  const size_t from = b.Received.find(relayed.substr(0, 64));
  ASSERT_NE(from, std::string::npos);
  ASSERT_TRUE(Until(b, [&] { return b.Received.size() >= from + relayed.size() + lost.size(); }));

  // b's stream frames exactly and holds every relayed byte in order, with the departure between.
  const std::string after = b.Received.substr(from);
  const Lines lines = Describe(after);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back(), "BROKEN");
  const size_t at = after.find(lost);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(after.substr(0, at) + after.substr(at + lost.size()), relayed);
  EXPECT_NE(std::find(Status.begin(), Status.end(), "Server: LNet Server: Failed to send packet"), Status.end());
  EXPECT_NE(std::find(Status.begin(), Status.end(), "Server: Client 17 has disconnected"), Status.end());
}
