// The room server's core: greeting, packet writer, framing, header checks and relay.
#include "NetServerFixture.h"

namespace {
std::string Bytes(std::initializer_list<int> aBytes) {
  std::string s;
  for (int b : aBytes) s += static_cast<char>(b);
  return s;
}
}  // namespace

TEST_F(NetServerTest, GreetingWithoutWelcomeIsThreeExactPackets) {
  const int32_t h = Net->Connect();
  ASSERT_EQ(h, 15);
  const std::string expected =
      Bytes({0xFC, 0xFF, 0xFF, 0xFF, 0x0F, 0, 0, 0, 0x08, 0, 0, 0, 0x07, 0x05, 0}) + "r3392" +
      Bytes({0xFC, 0xFF, 0xFF, 0xFF, 0x0F, 0, 0, 0, 0x0E, 0, 0, 0, 0x09, 0x0B, 0}) + "Test Server" +
      Bytes({0xFC, 0xFF, 0xFF, 0xFF, 0x0F, 0, 0, 0, 0x05, 0, 0, 0, 0x04, 0x0F, 0, 0, 0});
  EXPECT_EQ(Net->Sent[15], expected);
  EXPECT_TRUE(Status.empty());
  EXPECT_EQ(Server->BytesTX, static_cast<int64_t>(expected.size()));
}

TEST_F(NetServerTest, GreetingWithWelcomeSendsItSecond) {
  Make(4, 30, "", "Hello");
  const int32_t h = Net->Connect();
  EXPECT_EQ(Got(h), (Lines{"GameVersion r3392", "WelcomeMessage Hello", "ServerName Test Server", "IndexOnServer 15"}));
}

TEST_F(NetServerTest, PacketIsDispatchedOnceWhenItArrivesInPieces) {
  const int32_t a = Connect(), b = Connect();
  const std::string pkt = Pkt(a, b, Msg(K::mk_Text, 0, "hello"));
  Net->Receive(a, pkt.substr(0, 5));
  Net->Receive(a, pkt.substr(5, 7));
  EXPECT_EQ(Net->Sent[b], "");
  Net->Receive(a, pkt.substr(12));
  EXPECT_EQ(Net->Take(b), pkt);
  EXPECT_EQ(Server->Clients().GetByHandle(a)->BufferSize(), 0u);
}

TEST_F(NetServerTest, JoinedPacketsAreDispatchedInOrderAndTheIncompleteRestWaits) {
  const int32_t a = Connect(), b = Connect();
  const std::string p1 = Pkt(a, b, TextMsg(K::mk_Text, "one"));
  const std::string p2 = Pkt(a, b, Msg(K::mk_SetTeam, 7));
  const std::string p3 = Pkt(a, b, TextMsg(K::mk_Text, "three"));
  Net->Receive(a, p1 + p2 + p3.substr(0, 14));
  EXPECT_EQ(Net->Take(b), p1 + p2);
  EXPECT_EQ(Server->Clients().GetByHandle(a)->BufferSize(), 14u);
  // The held rest completes with the next data, and a whole packet behind it follows at once.
  Net->Receive(a, p3.substr(14) + p1);
  EXPECT_EQ(Net->Take(b), p3 + p1);
}

TEST_F(NetServerTest, EveryByteSplitStillRelaysTheSameStream) {
  const int32_t a = Connect(), b = Connect();
  std::string stream;
  for (int i = 0; i < 5; ++i) stream += Pkt(a, b, TextMsg(K::mk_Commands, std::string(static_cast<size_t>(i * 7), 'x')));
  stream += Pkt(a, b, "");  // a bare header is relayed as it is
  for (char c : stream) Net->Receive(a, std::string(1, c));
  EXPECT_EQ(Net->Take(b), stream);
}

TEST_F(NetServerTest, CorruptHeaderEmptiesTheBufferAndKeepsTheClient) {
  struct Case {
    const char* name;
    int32_t sender;  // 0: the connection's own handle
    int32_t recipient;
    uint32_t length;
  };
  const Case cases[] = {
      {"recipient 0", 0, 0, 1},           {"recipient 14", 0, 14, 1},
      {"recipient -5", 0, -5, 1},         {"length 10241", 0, NET_ADDRESS_SERVER, 10241},
      {"length top bit", 0, NET_ADDRESS_SERVER, 0x80000001u}, {"foreign sender", 99, NET_ADDRESS_ALL, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make();
    const int32_t a = Connect(), b = Connect();
    Join(a, 0);
    Clear();
    const std::string bad = Int32Bytes(c.sender ? c.sender : a) + Int32Bytes(c.recipient) +
                            Int32Bytes(static_cast<int32_t>(c.length)) + "\x2a";
    // A good packet held in front completes and goes; the bad header and all behind it are lost.
    const std::string good = Pkt(a, b, TextMsg(K::mk_Text, "ok"));
    Net->Receive(a, good.substr(0, 3));
    Net->Receive(a, good.substr(3) + bad + good);
    EXPECT_EQ(Net->Take(b), good);
    EXPECT_EQ(Status, Lines{"Server: Warning: Corrupt data received from client 15"});
    EXPECT_EQ(Server->Clients().GetByHandle(a)->BufferSize(), 0u);
    EXPECT_EQ(Server->Clients().GetByHandle(a)->Room(), 0);
    EXPECT_EQ(Server->RoomHost(0), a);
    // The connection carries on framing from the next data.
    Net->Receive(a, good);
    EXPECT_EQ(Net->Take(b), good);
  }
}

TEST_F(NetServerTest, LargestPayloadIsAccepted) {
  const int32_t a = Connect(), b = Connect();
  const std::string pkt = Pkt(a, b, std::string(10240, '\x29'));
  Net->Receive(a, pkt.substr(0, 10240));
  Net->Receive(a, pkt.substr(10240));
  EXPECT_EQ(Net->Take(b), pkt);
  EXPECT_TRUE(Status.empty());
}

TEST_F(NetServerTest, LargeReceiveBuffersAreReleasedOnceEmptyAndSmallOnesKept) {
  const int32_t a = Connect(), b = Connect();
  const std::string small = Pkt(a, b, TextMsg(K::mk_Text, std::string(100, 's')));
  const std::string large = Pkt(a, b, std::string(10240, 'l'));
  // A small packet split over two reads: its buffer stays for the next one.
  Net->Receive(a, small.substr(0, 50));
  Net->Receive(a, small.substr(50));
  const size_t kept = Server->Clients().GetByHandle(a)->BufferAllocated();
  EXPECT_GT(kept, 0u);
  EXPECT_LE(kept, RECEIVE_BUFFER_KEPT);
  // The largest packet split over two reads: its buffer goes once the packet has gone, also when
  // the small rest of another packet follows it in the same read.
  Net->Receive(a, large.substr(0, 6000));
  EXPECT_GE(Server->Clients().GetByHandle(a)->BufferAllocated(), 6000u);
  Net->Receive(a, large.substr(6000));
  EXPECT_EQ(Server->Clients().GetByHandle(a)->BufferAllocated(), 0u);
  Net->Receive(a, large.substr(0, 6000));
  Net->Receive(a, large.substr(6000) + small.substr(0, 50));
  EXPECT_EQ(Server->Clients().GetByHandle(a)->BufferAllocated(), 50u);
  Net->Receive(a, small.substr(50));
  EXPECT_EQ(Net->Take(b), small + large + large + small);
}

TEST_F(NetServerTest, DataFromAnUnregisteredHandleIsDropped) {
  Net->Receive(77, Pkt(77, NET_ADDRESS_ALL, Msg(K::mk_Play)));
  EXPECT_EQ(Status, Lines{"Server: Warning: Data Available from an unassigned client"});
}

class RelayTest : public NetServerTest {
 protected:
  // 15 and 17 in room 0 (15 hosts), 16 and 19 in room 1 (16 hosts), 18 in no room.
  int32_t A, B, C, D, E;
  void SetUp() override {
    NetServerTest::SetUp();
    A = Connect(), B = Connect(), C = Connect(), D = Connect(), E = Connect();
    Join(A, 0), Join(B, 1), Join(C, 0), Join(E, 1);
    Clear();
  }
  // Who received the packet, in handle order.
  std::vector<int32_t> Receivers(const std::string& aPkt) {
    std::vector<int32_t> who;
    for (int32_t h : {A, B, C, D, E}) {
      const std::string got = Net->Take(h);
      if (got.empty()) continue;
      EXPECT_EQ(got, aPkt) << "handle " << h;
      who.push_back(h);
    }
    return who;
  }
};

TEST_F(RelayTest, EachRecipientKindReachesItsSet) {
  struct Case {
    int32_t from;
    int32_t to;
    std::vector<int32_t> expected;
  };
  const std::vector<Case> cases = {
      {C, NET_ADDRESS_ALL, {A, C}},     {C, NET_ADDRESS_OTHERS, {A}},   {E, NET_ADDRESS_ALL, {B, E}},
      {B, NET_ADDRESS_OTHERS, {E}},     {C, NET_ADDRESS_HOST, {A}},     {A, NET_ADDRESS_HOST, {A}},
      {E, NET_ADDRESS_HOST, {B}},       {D, NET_ADDRESS_HOST, {}},      {D, NET_ADDRESS_ALL, {D}},
      {D, NET_ADDRESS_OTHERS, {}},      {A, B, {B}},                    {D, E, {E}},
      {A, 99, {}},
  };
  const int64_t tx = Server->BytesTX, rx = Server->BytesRX;
  for (const Case& c : cases) {
    SCOPED_TRACE("from " + std::to_string(c.from) + " to " + std::to_string(c.to));
    // Kinds that the server itself sends are relayed unchanged too.
    const std::string pkt = Pkt(c.from, c.to, Msg(K::mk_ClientLost, 1234));
    Net->Receive(c.from, pkt);
    EXPECT_EQ(Receivers(pkt), c.expected);
  }
  EXPECT_TRUE(Status.empty());
  // Relayed bytes are counted in neither direction.
  EXPECT_EQ(Server->BytesTX, tx);
  EXPECT_EQ(Server->BytesRX, rx);
}

TEST_F(RelayTest, JoinAppliesToThePacketsBehindItInTheSameData) {
  const std::string toAll = Pkt(D, NET_ADDRESS_ALL, Msg(K::mk_Play));
  Net->Receive(D, Pkt(D, NET_ADDRESS_SERVER, Msg(K::mk_JoinRoom, 0)) + toAll);
  Net->Take(D);
  Net->Take(B), Net->Take(E);  // the join's ping round
  const std::string a = Net->Take(A), c = Net->Take(C);
  EXPECT_EQ(a.substr(a.size() - toAll.size()), toAll);
  EXPECT_EQ(c.substr(c.size() - toAll.size()), toAll);
}

TEST_F(RelayTest, SenderGoneDuringItsOwnRelayStopsTheRestOfItsData) {
  // The sender's own send fails: its disconnect runs inside the relay, the relay ends there.
  Net->FailOnSend.insert(A);
  const std::string toAll = Pkt(A, NET_ADDRESS_ALL, Msg(K::mk_Play));
  Net->Receive(A, toAll + Pkt(A, C, Msg(K::mk_ResetMap)));
  EXPECT_EQ(Server->Clients().GetByHandle(A), nullptr);
  // C hears of A's departure and takes over the room; neither packet reaches it.
  EXPECT_EQ(GotBesidesPings(C), (Lines{"ClientLost 15", "ReassignHost 17"}));
  EXPECT_EQ(Server->RoomHost(0), C);
}

TEST_F(RelayTest, MemberFailingInsideARelayIsSkippedAndTheOthersServed) {
  const int32_t F = Connect();
  Join(F, 0);
  Clear();
  // A relays to room 0 (A, C, F); C's send fails and its departure is broadcast inside the relay.
  Net->FailOnSend.insert(C);
  const std::string pkt = Pkt(A, NET_ADDRESS_OTHERS, Msg(K::mk_Play));
  Net->Receive(A, pkt + pkt);
  EXPECT_EQ(Describe(Net->Take(F)), (Lines{"ClientLost 17", "from 15 to -1: 1", "from 15 to -1: 1"}));
  EXPECT_EQ(Got(A), (Lines{"ClientLost 17"}));
  EXPECT_EQ(Server->Clients().GetByHandle(C), nullptr);
}

TEST_F(NetServerTest, BroadcastServesEveryLiveClientOnceWhileClientsFail) {
  std::vector<int32_t> h;
  for (int i = 0; i < 6; ++i) h.push_back(Connect());
  for (int32_t x : h) Join(x, 0);
  Clear();
  // Two clients fail while the name change goes out: each failure's ClientLost goes to all
  // remaining, and the name still reaches every client that stays, exactly once.
  Net->FailOnSend = {h[1], h[4]};
  Server->UpdateSettings(30, "", "", "New Name");
  for (int32_t x : {h[0], h[2], h[3], h[5]}) {
    SCOPED_TRACE(x);
    Lines got = GotBesidesPings(x);
    EXPECT_EQ(std::count(got.begin(), got.end(), "ServerName New Name"), 1);
    EXPECT_EQ(std::count(got.begin(), got.end(), "ClientLost 16"), 1);
    EXPECT_EQ(std::count(got.begin(), got.end(), "ClientLost 19"), 1);
  }
  EXPECT_EQ(Server->Clients().Count(), 4);
  EXPECT_EQ(Status, (Lines{"Server: LNet: Send error", "Server: Client 16 has disconnected",
                           "Server: LNet: Send error", "Server: Client 19 has disconnected"}));
}

TEST_F(NetServerTest, ServerBuiltPacketsCountOnceAndOversizeIsRefused) {
  const int32_t a = Connect(), b = Connect(), c = Connect();
  Net->Connected.erase(c);  // a handle without a connection receives nothing
  Clear();
  const int64_t before = Server->BytesTX;
  Server->UpdateSettings(30, "", "", "N");
  EXPECT_EQ(Server->BytesTX, before + 12 + 1 + 2 + 1);
  EXPECT_EQ(Got(a), Lines{"ServerName N"});
  EXPECT_EQ(Got(b), Lines{"ServerName N"});
  // Unchanged name: nothing.
  Server->UpdateSettings(30, "", "", "N");
  EXPECT_EQ(Net->Take(a), "");
  // 10225 bytes of text make a packet of exactly 10240; one more is refused.
  Server->UpdateSettings(30, "", "", std::string(10225, 'n'));
  EXPECT_EQ(Net->Take(a).size(), 10240u);
  const int64_t counted = Server->BytesTX;
  Server->UpdateSettings(30, "", "", std::string(10226, 'n'));
  EXPECT_EQ(Net->Take(a), "");
  EXPECT_EQ(Server->BytesTX, counted);
  EXPECT_EQ(Status, Lines{"Server: Error: Packet over size limit"});
}

TEST_F(NetServerTest, TextTooLongForTheStreamIsRefusedAsOversize) {
  const int32_t a = Connect();
  const int64_t counted = Server->BytesTX;
  EXPECT_NO_THROW(Server->UpdateSettings(30, "", "", std::string(65536, 'n')));
  EXPECT_EQ(Net->Take(a), "");
  EXPECT_EQ(Server->BytesTX, counted);
  EXPECT_EQ(Status, Lines{"Server: Error: Packet over size limit"});
}

TEST_F(NetServerTest, StopReportsNothingAndKeepsTheRecords) {
  const int32_t a = Connect();
  Join(a, 0);
  Server->StopListening();
  EXPECT_FALSE(Server->Listening());
  EXPECT_FALSE(Net->Listening);
  EXPECT_EQ(Server->RoomCount(), 0);
  EXPECT_EQ(Server->Clients().Count(), 1);
  Clear();
  Server.reset();
  EXPECT_TRUE(Status.empty());
}

TEST_F(NetServerTest, StartListeningReportsAndARoomLimitOfZeroFails) {
  auto net = std::make_unique<FakeTransport>();
  FakeTransport* fake = net.get();
  TQZNetServer server(0, 30, "", "", std::move(net));
  Lines lines;
  server.FOnStatusMessage = [&](const std::string& S) { lines.push_back(S); };
  try {
    server.StartListening("1234", "S");
    FAIL() << "no assertion";
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(std::string(e.Message()).rfind("Assertion failed (QZ_NetServer.cpp, line ", 0), 0u) << e.Message();
  }
  EXPECT_FALSE(fake->Listening);
  EXPECT_FALSE(server.Listening());

  Make();
  EXPECT_TRUE(Server->Listening());
  EXPECT_EQ(Net->Port, "56789");
  EXPECT_EQ(Server->RoomCount(), 1);
}

TEST_F(NetServerTest, PlayerCountLeavesOutClientsInNoRoom) {
  const int32_t a = Connect();
  Connect();
  EXPECT_EQ(Server->GetPlayerCount(), 0);
  Join(a, 0);
  EXPECT_EQ(Server->GetPlayerCount(), 1);
}

TEST(QZClientsList, KeepsConnectionOrderAndChecksIndicesAndRemovals) {
  TQZClientsList list;
  for (int32_t h : {15, 16, 17}) list.AddPlayer(h, -1);
  list.RemPlayer(16);
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.GetItem(0).Handle(), 15);
  EXPECT_EQ(list.GetItem(1).Handle(), 17);
  EXPECT_EQ(list.GetByHandle(16), nullptr);
  EXPECT_EQ(list.GetByHandle(17), &list.GetItem(1));
  try {
    list.GetItem(2);
    FAIL();
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(std::string(e.Message()).rfind("Tried to access invalid client index (", 0), 0u);
  }
  try {
    list.RemPlayer(16);
    FAIL();
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(std::string(e.Message()).rfind("TQZClientsList. Can not remove player (", 0), 0u);
  }
  // After the transport's numbering wrapped, one handle can stand twice: the first is found,
  // and removing it leaves the second findable.
  list.AddPlayer(15, 3);
  EXPECT_EQ(list.GetByHandle(15)->Room(), -1);
  list.RemPlayer(15);
  ASSERT_NE(list.GetByHandle(15), nullptr);
  EXPECT_EQ(list.GetByHandle(15)->Room(), 3);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
}

// ---- Repeated status lines ----

TEST(StatusLimiter, BurstPassesThenOneASecondAndEveryLeftOutLineIsCounted) {
  Lines out;
  const TGetStrProc write = [&](const std::string& S) { out.push_back(S); };
  TQZStatusLimiter limiter;
  const std::string line = "Warning: Corrupt data received from client 15";
  uint32_t now = 5000;
  for (int i = 0; i < 25; ++i) limiter.Write(15, line, now, write);
  EXPECT_EQ(out, Lines(10, line));
  // 999 ms refill less than one line; the next millisecond lets one through, summary first.
  out.clear();
  limiter.Write(15, line, now += 999, write);
  EXPECT_TRUE(out.empty());
  limiter.Write(15, line, now += 1, write);
  EXPECT_EQ(out, (Lines{"Warning: 16 more lines like \"" + line + "\" were left out for client 15", line}));
  // A flood at a steady rate passes about one line a second.
  out.clear();
  for (int i = 0; i < 100; ++i) limiter.Write(15, line, now += 100, write);
  EXPECT_EQ(std::count(out.begin(), out.end(), line), 10);
  // Other kinds of line have buckets of their own; the same kind from another client shares
  // the whole server's bucket, which this client's flood has spent too.
  out.clear();
  limiter.Write(15, "Error: Packet over size limit", now, write);
  limiter.Write(STATUS_SERVER_WIDE, "LNet: Send error", now, write);
  limiter.Write(16, "Warning: Corrupt data received from client 16", now, write);
  EXPECT_EQ(out, (Lines{"Error: Packet over size limit", "LNet: Send error"}));
}

TEST(StatusLimiter, TheKindOfALineLeavesItsNumbersOut) {
  EXPECT_EQ(TQZStatusLimiter::KindOf("Warning: Corrupt data received from client 15"),
            "Warning: Corrupt data received from client #");
  EXPECT_EQ(TQZStatusLimiter::KindOf("Warning: Client 2147483647 was already disconnected"),
            TQZStatusLimiter::KindOf("Warning: Client 16 was already disconnected"));
  EXPECT_EQ(TQZStatusLimiter::KindOf("7a12b"), "#a#b");
  EXPECT_EQ(TQZStatusLimiter::KindOf("Error: Packet over size limit"), "Error: Packet over size limit");
}

// Every line left out is counted once, by the bucket that refused it: the client's own when it
// repeats itself, its kind's when others (or its earlier connections) spent the allowance.
TEST(StatusLimiter, NewCausesShareTheAllowanceOfTheirKindAndEveryLineIsCountedOnce) {
  Lines out;
  const TGetStrProc write = [&](const std::string& S) { out.push_back(S); };
  TQZStatusLimiter limiter;
  uint32_t now = 5000;
  // A hundred connections in turn, ten oversize answers each: ten lines pass in all, and their
  // departures have nothing of their own to report.
  for (int32_t handle = 15; handle < 115; ++handle) {
    for (int i = 0; i < 10; ++i) limiter.Write(handle, "Error: Packet over size limit", now, write);
    limiter.Release(handle, write);
  }
  // Departures reported twice carry their handle; they are one kind all the same.
  for (int32_t handle = 15; handle < 30; ++handle)
    limiter.Write(STATUS_SERVER_WIDE, "Warning: Client " + std::to_string(handle) + " was already disconnected", now,
                  write);
  Lines expected(10, "Error: Packet over size limit");
  for (int32_t handle = 15; handle < 25; ++handle)
    expected.push_back("Warning: Client " + std::to_string(handle) + " was already disconnected");
  EXPECT_EQ(out, expected);
  out.clear();
  limiter.Idle(now += STATUS_REFILL_MS, write);
  EXPECT_EQ(out, (Lines{"Warning: 990 more lines like \"Error: Packet over size limit\" were left out",
                        "Warning: 5 more lines like \"Warning: Client 25 was already disconnected\" were left out"}));

  // Both buckets refusing at once: client 15 repeats itself past its burst, client 16 finds the
  // kind spent. The next line that passes brings both counts, each once.
  now += 20000;
  limiter.Idle(now, write);
  ASSERT_TRUE(limiter.Empty());
  out.clear();
  const std::string a = "Warning: Corrupt data received from client 15";
  const std::string b = "Warning: Corrupt data received from client 16";
  for (int i = 0; i < 15; ++i) limiter.Write(15, a, now, write);
  for (int i = 0; i < 3; ++i) limiter.Write(16, b, now, write);
  EXPECT_EQ(out, Lines(10, a));
  out.clear();
  limiter.Write(15, a, now += STATUS_REFILL_MS, write);
  EXPECT_EQ(out, (Lines{"Warning: 3 more lines like \"" + b + "\" were left out",
                        "Warning: 5 more lines like \"" + a + "\" were left out for client 15", a}));
  out.clear();
  limiter.Release(15, write);
  limiter.Release(16, write);
  limiter.Idle(now += 20000, write);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(limiter.Empty());
}

TEST(StatusLimiter, SummariesComeWhenTheBucketRefillsOrTheCauseGoes) {
  Lines out;
  const TGetStrProc write = [&](const std::string& S) { out.push_back(S); };
  TQZStatusLimiter limiter;
  uint32_t now = 5000;
  const std::string unassigned = "Warning: Data Available from an unassigned client";
  for (int i = 0; i < 11; ++i) limiter.Write(STATUS_SERVER_WIDE, "LNet: Send error", now, write);
  for (int i = 0; i < 13; ++i) limiter.Write(20, "Error: Packet over size limit", now, write);
  for (int i = 0; i < 12; ++i) limiter.Write(21, unassigned, now, write);
  for (int i = 0; i < 2; ++i) limiter.Write(22, "Error: Packet over size limit", now, write);
  out.clear();
  // A pass without a token due writes nothing.
  limiter.Idle(now += 500, write);
  EXPECT_TRUE(out.empty());
  // Once a token is back, the summaries come without waiting for another line: the whole
  // server's first, then the clients' own.
  limiter.Idle(now += 500, write);
  EXPECT_EQ(out, (Lines{"Warning: 2 more lines like \"Error: Packet over size limit\" were left out",
                        "Warning: 1 more line like \"LNet: Send error\" was left out",
                        "Warning: 3 more lines like \"Error: Packet over size limit\" were left out for client 20",
                        "Warning: 2 more lines like \"" + unassigned + "\" were left out for client 21"}));
  out.clear();
  for (int i = 0; i < 4; ++i) limiter.Write(21, unassigned, now, write);
  EXPECT_EQ(out, Lines{unassigned});
  out.clear();
  limiter.Release(21, write);
  EXPECT_EQ(out, Lines{"Warning: 3 more lines like \"" + unassigned + "\" were left out for client 21"});
  // Released, and the rest forgotten once full again: nothing is left to report.
  out.clear();
  limiter.Release(21, write);
  limiter.Idle(now += 20000, write);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(limiter.Empty());
  // A clock that went back refills nothing, and does not stall the bucket either.
  now = 100000;
  for (int i = 0; i < 10; ++i) limiter.Write(15, "x", now, write);
  out.clear();
  limiter.Write(15, "x", now -= 60000, write);
  limiter.Write(15, "x", now += 1000, write);
  EXPECT_EQ(out, (Lines{"Warning: 1 more line like \"x\" was left out for client 15", "x"}));
}

TEST_F(NetServerTest, CorruptDataFloodIsLimitedAndItsCountReportedBeforeTheClientsDeparture) {
  const int32_t a = Connect();
  Join(a, 0);
  Clear();
  const std::string bad = Int32Bytes(99) + Int32Bytes(NET_ADDRESS_ALL) + Int32Bytes(1) + "x";
  const std::string warning = "Server: Warning: Corrupt data received from client 15";
  for (int i = 0; i < 30; ++i) Net->Receive(a, bad);
  EXPECT_EQ(Status, Lines(10, warning));
  Clock += STATUS_REFILL_MS;
  Status.clear();
  Net->Receive(a, bad);
  EXPECT_EQ(Status, (Lines{"Server: Warning: 20 more lines like \"Warning: Corrupt data received from client 15\" "
                           "were left out for client 15",
                           warning}));
  Status.clear();
  for (int i = 0; i < 5; ++i) Net->Receive(a, bad);
  Net->Drop(a);
  EXPECT_EQ(Status, (Lines{"Server: Warning: 5 more lines like \"Warning: Corrupt data received from client 15\" "
                           "were left out for client 15",
                           "Server: Client 15 has disconnected"}));
}

TEST_F(NetServerTest, RepeatedOversizeAnswersAndTransportErrorsAreLimitedWhileEventsAreNot) {
  const int32_t a = Connect();
  Join(a, 0);
  DescribeOverTheLimit(a);
  Clear();
  for (int i = 0; i < 12; ++i) ToServer(a, Msg(K::mk_GetServerInfo));
  for (int i = 0; i < 14; ++i) Net->FOnError("LNet: Send error");
  // Distinct events are never held back, however many.
  std::vector<int32_t> crowd;
  for (int i = 0; i < 12; ++i) {
    crowd.push_back(Connect());
    Join(crowd.back(), 0);
  }
  const Lines burst = Status;
  EXPECT_EQ(std::count(burst.begin(), burst.end(), "Server: Error: Packet over size limit"), 10);
  EXPECT_EQ(std::count(burst.begin(), burst.end(), "Server: LNet: Send error"), 10);
  for (int32_t h : crowd)
    EXPECT_EQ(std::count(burst.begin(), burst.end(), "Server: Client " + std::to_string(h) + " has connected to room 0"), 1);
  Status.clear();
  Clock += STATUS_REFILL_MS;
  Server->UpdateStateIdle();
  Net->Drop(a);
  EXPECT_EQ(Status, (Lines{"Server: Warning: 4 more lines like \"LNet: Send error\" were left out",
                           "Server: Warning: 2 more lines like \"Error: Packet over size limit\" were left out for client 15",
                           "Server: Client 15 has disconnected", "Server: Reassigned hosting rights for room 0 to 16"}));
}

// Connections that each take a burst's worth and go, one after another: the log grows by the
// allowance of each kind of line, not by a burst per connection, and the host's own members
// are served as ever.
TEST_F(NetServerTest, ReconnectingClientsEarnNoFreshAllowanceOfRepeatedLines) {
  const int32_t host = Connect();
  Join(host, 0);
  DescribeOverTheLimit(host);
  Clear();
  int32_t last = 0;
  for (int i = 0; i < 100; ++i) {
    last = Connect();
    for (int q = 0; q < 10; ++q) ToServer(last, Msg(K::mk_GetServerInfo));
    Net->Drop(last);
    Net->Drop(last);  // the transport reports the same end a second time
  }
  const auto count = [&](const std::string& aEnd) {
    return std::count_if(Status.begin(), Status.end(), [&](const std::string& S) {
      return S.size() >= aEnd.size() && S.compare(S.size() - aEnd.size(), aEnd.size(), aEnd) == 0;
    });
  };
  EXPECT_EQ(count("Error: Packet over size limit"), 10);
  EXPECT_EQ(count(" was already disconnected"), 10);
  EXPECT_EQ(Status.size(), 20u);
  EXPECT_EQ(Status[10], "Server: Warning: Client " + std::to_string(host + 1) + " was already disconnected");
  Status.clear();
  Clock += STATUS_REFILL_MS;
  Server->UpdateStateIdle();
  EXPECT_EQ(Status, (Lines{"Server: Warning: 990 more lines like \"Error: Packet over size limit\" were left out",
                           "Server: Warning: 90 more lines like \"Warning: Client " + std::to_string(host + 11) +
                               " was already disconnected\" were left out"}));
  EXPECT_EQ(last, host + 100);
  // The lines that events write are never held back.
  Status.clear();
  const int32_t member = Connect();
  Join(member, 0);
  Net->Drop(member);
  EXPECT_EQ(Status, (Lines{"Server: Client " + std::to_string(member) + " has connected to room 0",
                           "Server: Client " + std::to_string(member) + " has disconnected"}));
}
