// Ping rounds, round trips, time-outs and the server information payload.
#include "NetServerFixture.h"

namespace {
std::string U16Bytes(uint16_t aValue) { return std::string{static_cast<char>(aValue & 0xFF), static_cast<char>(aValue >> 8)}; }
}  // namespace

TEST_F(NetServerTest, RoundSendsThePingListThenPingsClientsWithNonePending) {
  const int32_t a = Connect(), b = Connect();
  Server->MeasurePings();
  const std::string list = Int32Bytes(2) + Int32Bytes(a) + U16Bytes(0) + Int32Bytes(b) + U16Bytes(0);
  const std::string expected = Pkt(NET_ADDRESS_SERVER, NET_ADDRESS_ALL, TextMsg(K::mk_PingInfo, list)) +
                               Pkt(NET_ADDRESS_SERVER, a, Msg(K::mk_Ping));
  EXPECT_EQ(Net->Take(a), expected);
  EXPECT_EQ(Server->Clients().GetByHandle(a)->PingStarted(), 1000u);
  // A pending ping is not repeated; the answer records the round trip, shown by the next list.
  Clock = 1250;
  Server->MeasurePings();
  EXPECT_EQ(Got(a), Lines{"PingInfo <16 bytes>"});
  ToServer(a, Msg(K::mk_Pong));
  EXPECT_EQ(Server->Clients().GetByHandle(a)->Ping(), 250);
  EXPECT_EQ(Server->Clients().GetByHandle(a)->PingStarted(), 0u);
  Server->MeasurePings();
  const std::string next = Int32Bytes(2) + Int32Bytes(a) + U16Bytes(250) + Int32Bytes(b) + U16Bytes(0);
  EXPECT_EQ(Net->Take(a), Pkt(NET_ADDRESS_SERVER, NET_ADDRESS_ALL, TextMsg(K::mk_PingInfo, next)) +
                              Pkt(NET_ADDRESS_SERVER, a, Msg(K::mk_Ping)));
}

// A connection that has not taken its earlier output gets no new ping list, but still its ping.
TEST_F(NetServerTest, RoundLeavesThePingListOutForConnectionsWithABacklog) {
  const int32_t a = Connect(), b = Connect(), c = Connect();
  Net->Pending[b] = PING_LIST_BACKLOG;
  Net->Pending[c] = PING_LIST_BACKLOG - 1;
  const int64_t before = Server->BytesTX;
  Server->MeasurePings();
  EXPECT_EQ(Got(a), (Lines{"PingInfo <22 bytes>", "Ping"}));
  EXPECT_EQ(Got(b), Lines{"Ping"});
  EXPECT_EQ(Got(c), (Lines{"PingInfo <22 bytes>", "Ping"}));
  // The list still counts once, like any packet the server sends to every connection.
  EXPECT_EQ(Server->BytesTX - before, 12 + 1 + 2 + 22 + 3 * 13);
}

TEST_F(NetServerTest, RoundTripRecordsAreBoundedAndNeedAPendingPing) {
  struct Case {
    const char* name;
    uint32_t sentAt;
    uint32_t answeredAt;
    uint16_t ping;
    uint32_t pendingAfter;
  };
  const Case cases[] = {
      {"ordinary", 5000, 5040, 40, 0},
      {"longer than 65535 ms", 5000, 5000 + 70000, 65535, 0},
      {"clock went back", 5000, 4000, 0, 0},
      {"ping sent at clock 0 counts as none pending", 0, 300, 7, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make(4, 65535);
    const int32_t h = Connect();
    Clock = 4000;
    Server->MeasurePings();
    Clock = 4007;
    ToServer(h, Msg(K::mk_Pong));  // the first answer gives ping 7
    Clock = c.sentAt;
    Server->MeasurePings();
    Clock = c.answeredAt;
    ToServer(h, Msg(K::mk_Pong));
    EXPECT_EQ(Server->Clients().GetByHandle(h)->Ping(), c.ping);
    EXPECT_EQ(Server->Clients().GetByHandle(h)->PingStarted(), c.pendingAfter);
  }
  // An answer without a ping pending changes nothing.
  const int32_t h = Connect();
  ToServer(h, Msg(K::mk_Pong));
  EXPECT_EQ(Server->Clients().GetByHandle(h)->Ping(), 0);
}

TEST_F(NetServerTest, TimeOutComesOnlyPastTheLimit) {
  struct Case {
    uint16_t kickTimeout;
    uint32_t elapsed;
    bool timedOut;
  };
  const Case cases[] = {{30, 30000, false}, {30, 30001, true}, {0, 0, false}, {0, 1, true}, {1, 0xFFFFFFFFu - 500, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.kickTimeout) + " s, " + std::to_string(c.elapsed) + " ms");
    Make(4, c.kickTimeout);
    const int32_t h = Connect();
    Clock = 1000;
    Server->MeasurePings();
    Clear();
    // The 32-bit clock wrapping makes the difference negative: that ping cannot time out.
    Clock = 1000 + c.elapsed;
    Server->MeasurePings();
    if (c.timedOut) {
      EXPECT_EQ(Got(h), (Lines{"PingInfo <10 bytes>", "Kicked Disconnected by the server: Timeout detected"}));
      EXPECT_EQ(Net->Kicks, std::vector<int32_t>{h});
      EXPECT_EQ(Status, Lines{"Server: Client timed out 15"});
      EXPECT_EQ(Server->Clients().Count(), 0);
    } else {
      EXPECT_EQ(Got(h), Lines{"PingInfo <10 bytes>"});
      EXPECT_TRUE(Net->Kicks.empty());
      EXPECT_TRUE(Status.empty());
    }
  }
}

TEST_F(NetServerTest, RoundWalksBackwardsThroughTimeOutsAndFailingSends) {
  Make(4, 10);
  std::vector<int32_t> h;
  for (int i = 0; i < 5; ++i) h.push_back(Connect());
  Join(h[0], 0), Join(h[1], 0), Join(h[3], 0);
  Server->MeasurePings();
  // h[2] and h[4] answer; the host h[0], h[1] and h[3] stay silent.
  ToServer(h[2], Msg(K::mk_Pong));
  ToServer(h[4], Msg(K::mk_Pong));
  Clear();
  Clock += 10001;
  // While h[3]'s departure is broadcast, the send to h[2] fails and removes it as well.
  Net->BeforeKick = [&](int32_t aHandle) {
    if (aHandle == h[3]) Net->FailOnSend = {h[2]};
  };
  Server->MeasurePings();
  EXPECT_EQ(Status, (Lines{"Server: Client timed out 18", "Server: Client 18 has disconnected", "Server: LNet: Send error",
                           "Server: Client timed out 16", "Server: Client 16 has disconnected",
                           "Server: Client timed out 15", "Server: Client 15 has disconnected"}));
  // h[4] was served first (a new ping) and heard every departure; nobody is left in room 0.
  EXPECT_EQ(Got(h[4]), (Lines{"PingInfo <34 bytes>", "Ping", "ClientLost 18", "ClientLost 16",
                              "ClientLost 15"}));
  EXPECT_EQ(Server->Clients().Count(), 1);
  EXPECT_EQ(Server->RoomHost(0), NET_ADDRESS_EMPTY);
  EXPECT_EQ(Net->Kicks, (std::vector<int32_t>{18, 16, 15}));
}

TEST_F(NetServerTest, TimedOutHostHandsOverWithinTheRound) {
  const int32_t a = Connect(), b = Connect();
  Join(a, 0);  // the join's round pings a
  Join(b, 0);  // and this one pings b
  ToServer(b, Msg(K::mk_Pong));
  Clear();
  Clock += 30001;
  Server->MeasurePings();
  EXPECT_EQ(Server->RoomHost(0), b);
  EXPECT_EQ(Status, (Lines{"Server: Client timed out 15", "Server: Client 15 has disconnected",
                           "Server: Reassigned hosting rights for room 0 to 16"}));
  EXPECT_EQ(Got(b), (Lines{"PingInfo <16 bytes>", "Ping", "ClientLost 15", "ReassignHost 16"}));
}

TEST_F(NetServerTest, IdleServerInformationIsTwentyFourBytes) {
  const int32_t h = Connect();
  ToServer(h, Msg(K::mk_GetServerInfo));
  const std::string info = Int32Bytes(1) + Int32Bytes(0) + U16Bytes(14) + std::string(12, '\0') + "\xF0\xBF";
  ASSERT_EQ(info.size(), 24u);
  EXPECT_EQ(Net->Take(h), Pkt(NET_ADDRESS_SERVER, h, TextMsg(K::mk_ServerInfo, info)));
}

TEST_F(NetServerTest, ServerInformationListsOccupiedRoomsThenOffersOne) {
  const std::string empty = U16Bytes(14) + std::string(12, '\0') + "\xF0\xBF";
  const std::string fresh = U16Bytes(14) + std::string(14, '\0');
  auto info = [&] {
    TQZMemoryStream M;
    Server->SaveServerInfo(M);
    return M.ReadAsText();
  };
  // Room 0 empty, room 1 occupied: room 1 first, room 0 offered.
  Make(5);
  Join(Connect(), 1);
  EXPECT_EQ(info(), Int32Bytes(2) + Int32Bytes(1) + fresh + Int32Bytes(0) + empty);
  // Rooms 0 to 2 occupied under a limit of 5: room 3, not yet created, is offered.
  Join(Connect(), 0), Join(Connect(), 2);
  EXPECT_EQ(info(), Int32Bytes(4) + Int32Bytes(0) + fresh + Int32Bytes(1) + fresh + Int32Bytes(2) + fresh +
                        Int32Bytes(3) + empty);
  // Every room occupied and the limit reached: none offered.
  Make(2);
  Join(Connect(), 0), Join(Connect(), 1);
  EXPECT_EQ(info(), Int32Bytes(2) + Int32Bytes(0) + fresh + Int32Bytes(1) + fresh);
  std::vector<TMPGameInfo*> list;
  Server->GetServerInfo(&list);
  EXPECT_EQ(list, (std::vector<TMPGameInfo*>{const_cast<TMPGameInfo*>(&Server->RoomGameInfo(0)),
                                             const_cast<TMPGameInfo*>(&Server->RoomGameInfo(1))}));
  EXPECT_THROW(Server->GetServerInfo(nullptr), EAssertionFailed);
  // Before listening there is no room at all: room 0 is offered.
  TQZNetServer idle(3, 30, "", "", std::make_unique<FakeTransport>());
  TQZMemoryStream M;
  idle.SaveServerInfo(M);
  EXPECT_EQ(M.ReadAsText(), Int32Bytes(1) + Int32Bytes(0) + empty);
}

TEST_F(NetServerTest, JoinRoundTimesOutASilentHostAndHandsItsRoomOn) {
  const int32_t silent = Connect(), joiner = Connect();
  Join(silent, 0);  // its round pings both; neither answers, and the joiner's ping is renewed below
  ToServer(joiner, Msg(K::mk_Pong));
  Clear();
  Clock += 30001;
  Join(joiner, 0);
  EXPECT_EQ(GotBesidesPings(joiner), (Lines{"ConnectedToRoom 0", "ClientLost 15", "ReassignHost 16"}));
  EXPECT_EQ(Status, (Lines{"Server: Client 16 has connected to room 0", "Server: Client timed out 15",
                           "Server: Client 15 has disconnected", "Server: Reassigned hosting rights for room 0 to 16"}));
  EXPECT_EQ(Server->RoomHost(0), joiner);
}

TEST_F(NetServerTest, PingListOverThePacketLimitIsRefusedWhileThePingsGoOut) {
  // 12 header bytes, the kind, the text's length and 4 + 6 N bytes: 1703 connections fit.
  // Past 10922 connections the list no longer fits the stream's string: refused all the same.
  for (const int count : {1703, 1704, 10923}) {
    SCOPED_TRACE(count);
    Make();
    for (int i = 0; i < count; ++i) Connect();
    Server->MeasurePings();
    const bool fits = count == 1703;
    EXPECT_EQ(Status, fits ? Lines{} : Lines{"Server: Error: Packet over size limit"});
    const Lines ping = fits ? Lines{"PingInfo <10222 bytes>", "Ping"} : Lines{"Ping"};
    EXPECT_EQ(Got(FIRST_TAG), ping);
    EXPECT_EQ(Got(FIRST_TAG + count - 1), ping);
  }
}

TEST_F(NetServerTest, ServerInformationOverThePacketLimitIsNotSent) {
  // Seven rooms of 10000-byte maps make a list that no string of the stream can hold: it is
  // refused like any answer over the limit, and the server carries on.
  for (const auto& [rooms, mapLength] : {std::pair{1, 10200}, std::pair{7, 10000}}) {
    SCOPED_TRACE(std::to_string(rooms) + " rooms");
    Make(16);
    std::vector<int32_t> h;
    for (int i = 0; i < rooms; ++i) {
      h.push_back(Connect());
      Join(h.back(), i);
      TMPGameInfo g;
      g.Map = std::string(static_cast<size_t>(mapLength), 'm');
      ToServer(h.back(), TextMsg(K::mk_SetGameInfo, g.GetAsText()));
    }
    Clear();
    ToServer(h[0], Msg(K::mk_GetServerInfo));
    EXPECT_EQ(Net->Take(h[0]), "");
    EXPECT_EQ(Status, Lines{"Server: Error: Packet over size limit"});
    EXPECT_EQ(Server->Clients().Count(), rooms);
  }
}

// Only the first join of a crowd runs its round at once; the rest share one at the window's end.
TEST_F(NetServerTest, JoinsWithinAWindowShareOneRound) {
  const int32_t watcher = Connect();
  std::vector<int32_t> crowd;
  for (int i = 0; i < 8; ++i) crowd.push_back(Connect());
  auto pingLists = [&] {
    const Lines got = Got(watcher);
    return std::count_if(got.begin(), got.end(), [](const std::string& l) { return l.rfind("PingInfo", 0) == 0; });
  };
  // A single join: its replies, then its round.
  Join(crowd[0], 0);
  EXPECT_EQ(Got(crowd[0]), (Lines{"HostingRights", "ConnectedToRoom 0", "PingInfo <58 bytes>", "Ping"}));
  EXPECT_EQ(pingLists(), 1);
  for (int32_t h : crowd) Net->Take(h);
  for (size_t i = 1; i < crowd.size(); ++i) Join(crowd[i], 0);
  EXPECT_EQ(Got(crowd[1]), Lines{"ConnectedToRoom 0"});
  EXPECT_EQ(pingLists(), 0);
  Clock += COALESCE_WINDOW_MS - 1;
  Server->UpdateStateIdle();
  EXPECT_EQ(pingLists(), 0);
  Clock += 1;
  Server->UpdateStateIdle();
  Server->UpdateStateIdle();
  EXPECT_EQ(pingLists(), 1);
  // A periodic round serves a join that waits, and no second round follows at the window's end.
  Clock += 10;
  Net->Drop(crowd[1]);
  const int32_t late = Connect();
  Join(late, 0);
  EXPECT_EQ(pingLists(), 0);
  Server->MeasurePings();
  EXPECT_EQ(pingLists(), 1);
  Clock += COALESCE_WINDOW_MS;
  Server->UpdateStateIdle();
  EXPECT_EQ(pingLists(), 0);
  // Past the window the next join runs its round at once again.
  Join(Connect(), 1);
  EXPECT_EQ(pingLists(), 1);
}

// The answer is built once per change of the rooms; after every kind of change it is exact.
TEST_F(NetServerTest, ServerInformationAnswerFollowsEveryChangeOfTheRooms) {
  Make(3);
  auto answer = [&](int32_t aAsker) {
    Net->Take(aAsker);
    ToServer(aAsker, Msg(K::mk_GetServerInfo));
    return Net->Take(aAsker);
  };
  auto expected = [&](int32_t aAsker) {
    TQZMemoryStream M;
    Server->SaveServerInfo(M);
    return Pkt(NET_ADDRESS_SERVER, aAsker, TextMsg(K::mk_ServerInfo, M.ReadAsText()));
  };
  const int32_t asker = Connect(), a = Connect(), b = Connect(), c = Connect();
  TMPGameInfo g;
  g.Map = "Fjord";
  g.Players = "Ann|Bob";
  struct Change {
    const char* name;
    std::function<void()> apply;
    bool altersTheAnswer;
  };
  const Change changes[] = {
      {"join of an empty room", [&] { Join(a, 0); }, true},
      {"game description", [&] { ToServer(a, TextMsg(K::mk_SetGameInfo, g.GetAsText())); }, true},
      {"join of an occupied room", [&] { Join(b, 0); }, false},
      {"join of a new room", [&] { Join(c, 1); }, true},
      {"host leaves, hosting passes", [&] { Net->Drop(a); }, false},
      {"last member leaves a room", [&] { Net->Drop(c); }, true},
      {"room emptied and its description reset", [&] { Net->Drop(b); }, true},
  };
  EXPECT_EQ(answer(asker), expected(asker));
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    const std::string before = answer(asker);  // built and kept
    change.apply();
    const std::string after = answer(asker);
    EXPECT_EQ(after, expected(asker));
    EXPECT_EQ(after != before, change.altersTheAnswer);
  }
}
