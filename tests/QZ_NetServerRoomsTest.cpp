// Joins and refusals, departures, hosting rights and the server-handled messages.
#include "NetServerFixture.h"

// Drives a server on a fake transport through room joins, departures, kicks and room descriptions,
// then compares everything it sent, kicked and reported. Connect, Join and ToServer feed bytes in
// as a client would. Got, Net->Take, Net->Kicks and Status show what came out, mostly as exact
// lists, so an extra message fails a test as surely as an absent one. Clear separates preparation
// from the step under test and has to come after the last preparing call. Handles are handed out
// in connection order from 15, which is why the expected texts can name 15, 16 and so on.
TEST_F(NetServerTest, JoinsAreAcceptedOrRefusedByTheRoomTable) {
  struct Case {
    const char* name;
    uint16_t maxRooms;
    std::vector<int32_t> earlier;  // rooms joined before, one new client each
    int32_t wanted;
    std::string refusal;  // empty: accepted
    int32_t room;         // the room it lands in
  };
  // The server starts with one room, so the room count is 1 until a join adds another. Wanting
  // room 1 then creates it, while wanting 2 is refused as invalid. After {1, 0, 2} rooms 0 to 2
  // are taken, and a join with -1 creates room 3.
  const std::vector<Case> cases = {
      {"room 0", 4, {}, 0, "", 0},
      {"new room at the room count", 4, {}, 1, "", 1},
      {"new room even when rooms are empty", 4, {1}, 2, "", 2},
      {"new room beyond the limit", 2, {1}, 2, "Room limit reached", -1},
      {"any room takes the lowest empty", 4, {1, 0, 2}, -1, "", 3},
      {"any room: lowest empty existing", 4, {1}, -1, "", 0},
      {"any room creates one", 3, {0}, -1, "", 1},
      {"any room, all full", 2, {0, 1}, -1, "Server is full", -1},
      {"below -1", 4, {}, -2, "Invalid room number", -1},
      {"above the room count", 4, {}, 2, "Invalid room number", -1},
      {"occupied room", 4, {0}, 0, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make(c.maxRooms);
    // The order inside earlier matters: room 2 can be joined in {1, 0, 2} because the join of room
    // 1 has already raised the count to 2.
    for (int32_t r : c.earlier) Join(Connect(), r);
    const int32_t h = Connect();
    // Drops the greeting and the earlier joins' output, so that the exact comparisons below see
    // this join alone.
    Clear();
    Join(h, c.wanted);
    if (!c.refusal.empty()) {
      EXPECT_EQ(Got(h), Lines{"RefuseToJoin " + c.refusal});
      EXPECT_EQ(Net->Kicks, std::vector<int32_t>{h});
      // The record is already gone when the join returns, so later code must not expect to find a
      // refused client by its handle.
      EXPECT_EQ(Server->Clients().GetByHandle(h), nullptr);
      EXPECT_TRUE(Status.empty());  // refused clients leave no line
      continue;
    }
    EXPECT_EQ(Server->Clients().GetByHandle(h)->Room(), c.room);
    const std::string joined = "Server: Client " + std::to_string(h) + " has connected to room " + std::to_string(c.room);
    // Among the accepted cases only "occupied room" finds somebody there already and takes the
    // other branch.
    const bool first = Server->GetRoomClientsCount(c.room) == 1;
    if (first) {
      // A join also sets off a ping round, which is filtered out here. The client learns of its
      // hosting rights before its room, while the status lines below come in the opposite order.
      EXPECT_EQ(GotBesidesPings(h), (Lines{"HostingRights", "ConnectedToRoom " + std::to_string(c.room)}));
      EXPECT_EQ(Status, (Lines{joined, "Server: Host rights assigned to " + std::to_string(h)}));
    } else {
      EXPECT_EQ(GotBesidesPings(h), (Lines{"ConnectedToRoom " + std::to_string(c.room)}));
      EXPECT_EQ(Status, Lines{joined});
    }
  }
}

TEST_F(NetServerTest, SecondJoinAndTrailingBytesAreHandledAsTheRulesSay) {
  const int32_t h = Connect();
  // Bytes after the number do not matter.
  ToServer(h, Msg(K::mk_JoinRoom, 0) + "junk");
  EXPECT_EQ(Server->Clients().GetByHandle(h)->Room(), 0);
  Clear();
  // A client that already has a room is neither moved nor refused, whether it names a room or asks
  // for any: it gets no answer and stays in room 0.
  Join(h, 1);
  Join(h, -1);
  EXPECT_EQ(Net->Take(h), "");
  EXPECT_TRUE(Status.empty());
  EXPECT_EQ(Server->Clients().GetByHandle(h)->Room(), 0);
}

TEST_F(NetServerTest, HostLeavingHandsHostingToTheEarliestConnectedMember) {
  const int32_t c15 = Connect(), c16 = Connect(), c17 = Connect(), other = Connect(), loose = Connect();
  // Join order differs on purpose from connection order: 16 joins first and hosts, 17 follows, and
  // 15 joins last. When 16 leaves, 15 must take over because it connected before 17.
  Join(c16, 0), Join(c17, 0), Join(c15, 0), Join(other, 1);
  EXPECT_EQ(Server->RoomHost(0), c16);
  Clear();
  Net->Drop(c16);
  EXPECT_EQ(Server->RoomHost(0), c15);
  // Every connection hears it, in another room or in none; the new host gets no HostingRights.
  for (int32_t h : {c15, c17, other, loose}) EXPECT_EQ(Got(h), (Lines{"ClientLost 16", "ReassignHost 15"})) << h;
  EXPECT_EQ(Status, (Lines{"Server: Client 16 has disconnected", "Server: Reassigned hosting rights for room 0 to 15"}));
}

TEST_F(NetServerTest, LastClientLeavingResetsTheRoomForLaterJoins) {
  const int32_t a = Connect(), b = Connect();
  Join(a, 0), Join(b, 1);
  ToServer(a, TextMsg(K::mk_SetGameInfo, [] {
             TMPGameInfo g;
             g.Map = "Isle";
             g.GameTime = 0.5;
             return g.GetAsText();
           }()));
  EXPECT_EQ(Server->RoomGameInfo(0).Map, "Isle");
  Net->Drop(a);
  EXPECT_EQ(Server->RoomHost(0), NET_ADDRESS_EMPTY);
  // An empty description reads as 14 zero bytes, so neither the map nor the time set above
  // survives the last departure.
  EXPECT_EQ(Server->RoomGameInfo(0).GetAsText(), std::string(14, '\0'));
  // The emptied room 0 still counts. That is why the next join with -1 lands in it again instead
  // of creating room 2.
  EXPECT_EQ(Server->RoomCount(), 2);
  const int32_t c = Connect();
  Join(c, -1);
  EXPECT_EQ(Server->Clients().GetByHandle(c)->Room(), 0);
  EXPECT_EQ(Server->RoomHost(0), c);
}

TEST_F(NetServerTest, DepartureOfAClientInNoRoomIsSilentAndRepeatsWarn) {
  const int32_t a = Connect(), b = Connect();
  Clear();
  Net->Drop(a);
  // The other client hears nothing because the one that left was in no room.
  EXPECT_EQ(Net->Take(b), "");
  EXPECT_TRUE(Status.empty());
  Net->Drop(a);  // a second report of the same connection
  Net->Drop(0);  // an error on the listening socket
  EXPECT_EQ(Status, (Lines{"Server: Warning: Client 15 was already disconnected",
                           "Server: Warning: Client 0 was already disconnected"}));
}

// Four clients in fixed roles: 15 hosts room 0 with member 16, 17 is alone in room 1 and so hosts
// it, and 18 is in no room.
class KickTest : public NetServerTest {
 protected:
  int32_t Host, Member, Stranger, Loose;
  void SetUp() override {
    NetServerTest::SetUp();
    Host = Connect(), Member = Connect(), Stranger = Connect(), Loose = Connect();
    Join(Host, 0), Join(Member, 0), Join(Stranger, 1);
    Clear();
  }
};

TEST_F(KickTest, KicksThatMayNotBeMadeAreIgnored) {
  struct Case {
    const char* name;
    int32_t by;
    int32_t target;
  };
  // The cases share one server without rebuilding it, which works because an ignored kick changes
  // nothing. The unknown handle 99 must be ignored as quietly as the others.
  const Case cases[] = {{"member kicks host", Member, Host},   {"host kicks other room", Host, Stranger},
                        {"host kicks client in no room", Host, Loose}, {"host kicks unknown handle", Host, 99},
                        {"client in no room kicks", Loose, Host}, {"host of room 1 kicks room 0", Stranger, Member}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToServer(c.by, Msg(K::mk_KickPlayer, c.target));
    EXPECT_TRUE(Net->Kicks.empty());
    // A handle may have an entry with nothing in it, so the contents are tested and not just
    // whether the map is empty.
    EXPECT_TRUE(Net->Sent.empty() || std::all_of(Net->Sent.begin(), Net->Sent.end(), [](auto& p) { return p.second.empty(); }));
    EXPECT_TRUE(Status.empty());
  }
  EXPECT_EQ(Server->Clients().Count(), 4);
}

TEST_F(KickTest, HostKicksAMember) {
  ToServer(Host, Msg(K::mk_KickPlayer, Member));
  EXPECT_EQ(Got(Member), Lines{"Kicked You were kicked by the host"});
  EXPECT_EQ(Net->Kicks, std::vector<int32_t>{Member});
  // Clients outside the room hear of the departure too. No ReassignHost follows, since the host is
  // still there.
  for (int32_t h : {Host, Stranger, Loose}) EXPECT_EQ(Got(h), Lines{"ClientLost 16"});
  EXPECT_EQ(Server->RoomHost(0), Host);
}

TEST_F(KickTest, HostKickingItselfStopsItsOwnRemainingData) {
  const std::string afterwards = Pkt(Host, NET_ADDRESS_ALL, Msg(K::mk_Play));
  // All three packets arrive in one read. If handling went on after the kick, Member would receive
  // the mk_Play and Host an answer to mk_GetServerInfo, and the exact lists below would differ.
  Net->Receive(Host, Pkt(Host, NET_ADDRESS_SERVER, Msg(K::mk_KickPlayer, Host)) + afterwards +
                         Pkt(Host, NET_ADDRESS_SERVER, Msg(K::mk_GetServerInfo)));
  EXPECT_EQ(Got(Host), Lines{"Kicked You were kicked by the host"});
  EXPECT_EQ(Server->Clients().GetByHandle(Host), nullptr);
  EXPECT_EQ(Got(Member), (Lines{"ClientLost 15", "ReassignHost 16"}));
  EXPECT_EQ(Server->RoomHost(0), Member);
  EXPECT_EQ(Status, (Lines{"Server: Client 15 has disconnected", "Server: Reassigned hosting rights for room 0 to 16"}));
}

TEST_F(NetServerTest, RefusedJoinDropsTheRestOfTheSendersData) {
  // With a limit of one room, room 1 is the next to create but may not be created, so b's join is
  // refused.
  Make(1);
  const int32_t a = Connect(), b = Connect();
  Join(a, 0);
  Clear();
  Net->Receive(b, Pkt(b, NET_ADDRESS_SERVER, Msg(K::mk_JoinRoom, 1)) + Pkt(b, a, Msg(K::mk_Play)));
  EXPECT_EQ(Got(b), Lines{"RefuseToJoin Room limit reached"});
  EXPECT_EQ(Net->Take(a), "");
}

TEST_F(NetServerTest, ServerAddressedKindsAreCountedAndOnlyTheFiveActOn) {
  const int32_t a = Connect(), b = Connect();
  Join(a, 0), Join(b, 0);
  Clear();
  const int64_t rx = Server->BytesRX;
  // Ignored: a disconnect request, kinds the server sends, an unknown kind, no kind, a cut number.
  const std::string ignored[] = {Msg(K::mk_Disconnect), Msg(K::mk_ClientLost, 3), std::string("\x2b", 1), "",
                                 std::string("\x0a\x01\x00", 3), std::string("\x0c\x05\x00" "ab", 5)};
  int64_t counted = 0;
  for (const std::string& p : ignored) {
    ToServer(b, p);
    // Only the payload counts as received, without the 12 header bytes, and it counts even when
    // the message is ignored. The empty payload adds 0.
    counted += static_cast<int64_t>(p.size());
  }
  EXPECT_EQ(Server->BytesRX, rx + counted);
  EXPECT_EQ(Net->Take(a) + Net->Take(b), "");
  EXPECT_TRUE(Status.empty());
  EXPECT_EQ(Server->Clients().Count(), 2);
  EXPECT_EQ(Server->Clients().GetByHandle(b)->Room(), 0);
}

TEST_F(NetServerTest, AnyMemberSetsTheRoomDescriptionAndAClientInNoRoomCannot) {
  const int32_t host = Connect(), member = Connect(), loose = Connect();
  Join(host, 0), Join(member, 0);
  Clear();
  TMPGameInfo g;
  g.GameState = TMPGameState::mgs_Lobby;
  g.PlayerCount = 2;
  g.Players = "Ann|Bob";
  g.Map = "Isle";
  // The sender is not the host, and the extra "tail" must not end up in the stored description.
  ToServer(member, TextMsg(K::mk_SetGameInfo, g.GetAsText() + "tail"));
  EXPECT_EQ(Server->RoomGameInfo(0).GetAsText(), g.GetAsText());
  // An empty description would wipe room 0 if it were applied, so the unchanged text shows that it
  // was not.
  ToServer(loose, TextMsg(K::mk_SetGameInfo, TMPGameInfo().GetAsText()));
  EXPECT_EQ(Server->RoomGameInfo(0).GetAsText(), g.GetAsText());
  EXPECT_EQ(Net->Take(member), "");
}

TEST_F(NetServerTest, SenderGoneWhileItsHeldPacketIsDispatchedDropsTheRest) {
  // The packet that ends the sender's registration completes a rest held from earlier data, so
  // it is dispatched from the sender's own buffer; a packet to B follows it in the same data.
  struct Case {
    const char* name;
    int sender;  // index into the handles below
    int32_t recipient;
    std::function<std::string(int32_t)> payload;  // given the sender's handle
    bool failOwnSend;
    Lines statusLines;
    Lines toB;
  };
  const std::vector<Case> cases = {
      {"host kicks itself", 0, NET_ADDRESS_SERVER, [](int32_t h) { return Msg(K::mk_KickPlayer, h); }, false,
       {"Server: Client 15 has disconnected", "Server: Reassigned hosting rights for room 0 to 16"},
       {"ClientLost 15", "ReassignHost 16"}},
      {"refused join", 2, NET_ADDRESS_SERVER, [](int32_t) { return Msg(K::mk_JoinRoom, 1); }, false, {}, {}},
      {"its own relay send fails", 0, NET_ADDRESS_ALL, [](int32_t) { return TextMsg(K::mk_Text, "bye"); }, true,
       {"Server: LNet: Send error", "Server: Client 15 has disconnected",
        "Server: Reassigned hosting rights for room 0 to 16"},
       {"ClientLost 15", "ReassignHost 16"}},
      {"timed out by its own join's round", 3, NET_ADDRESS_SERVER, [](int32_t) { return Msg(K::mk_JoinRoom, 0); },
       false,
       {"Server: Client 18 has connected to room 0", "Server: Client timed out 18", "Server: Client 18 has disconnected"},
       {"ClientLost 18"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit of one room makes the join of room 1 a refusal, and the 30 second timeout matches
    // the clock step below.
    Make(1, 30);
    // 15 hosts room 0 with 16; 17 and 18 are in no room. All but 18 answer the first round.
    const int32_t h[] = {Connect(), Connect(), Connect(), Connect()};
    Join(h[0], 0), Join(h[1], 0);
    for (int i = 0; i < 3; ++i) ToServer(h[i], Msg(K::mk_Pong));
    // One millisecond past the timeout. Client 18 left the first round unanswered, so the round
    // set off by its own join drops it just after it was reported as connected.
    Clock += 30001;
    Clear();
    const int32_t sender = h[c.sender], B = h[1];
    // Set only after the preparation, or the sends of the joins above would already have failed.
    if (c.failOwnSend) Net->FailOnSend.insert(sender);
    const std::string first = Pkt(sender, c.recipient, c.payload(sender));
    // Seven bytes are less than a header, so they stay in the sender's buffer until the next read
    // completes the packet.
    Net->Receive(sender, first.substr(0, 7));
    Net->Receive(sender, first.substr(7) + Pkt(sender, B, TextMsg(K::mk_Text, "after")));
    EXPECT_EQ(Server->Clients().GetByHandle(sender), nullptr);
    EXPECT_EQ(Status, c.statusLines);
    // "after" appears in none of the expected lists, so the packet behind the fatal one must not
    // reach B. In the relay case B does not get "bye" either: the sender is served first and the
    // relay ends with it.
    EXPECT_EQ(GotBesidesPings(B), c.toB);
  }
}
