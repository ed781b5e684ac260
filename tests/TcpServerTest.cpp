#include "Platform/TcpServer.h"

#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Loopback.h"

using loopback::Client;
using loopback::Pattern;

namespace {

class TcpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Server.Timeout = 1;
    Server.OnAccept = [this](TTcpSocket& aSocket) { Accepted = &aSocket; };
    Server.OnError = [this](const std::string& aMsg, TTcpSocket*) { Errors += aMsg + "\n"; };
    Port = loopback::ListenOnFreePort([this](uint16_t aPort) { return Server.Listen(aPort, "0.0.0.0"); });
    Errors.clear();
  }
  std::unique_ptr<Client> Connect(int aReceiveBuffer = 0) {
    Accepted = nullptr;
    auto client = std::make_unique<Client>(Port, aReceiveBuffer);
    EXPECT_TRUE(loopback::PollUntil([this] { Server.CallAction(); }, [this] { return Accepted != nullptr; }));
    return client;
  }
  void ReadAll(Client& aClient, size_t aLength) {
    loopback::PollUntil([&] { Server.CallAction(); },
                        [&] { return aClient.ReadAvailable(), aClient.Received.size() >= aLength; });
  }

  TTcpServer Server;
  TTcpSocket* Accepted = nullptr;
  std::string Errors;
  uint16_t Port = 0;
};

}  // namespace

TEST_F(TcpServerTest, EverySendOfAPassGoesOutInOneWrite) {
  EXPECT_EQ(Server.Port(), Port);
  auto client = Connect();
  std::string expected;
  for (int i = 0; i < 100; ++i) {
    const std::string packet = "packet " + std::to_string(i) + ";";
    ASSERT_TRUE(Accepted->Send(packet.data(), packet.size()));
    expected += packet;
  }
  const uint64_t before = Server.WriteCalls();
  Server.CallAction();
  EXPECT_EQ(Server.WriteCalls() - before, 1u);
  EXPECT_EQ(Accepted->OutputPending(), 0u);
  ReadAll(*client, expected.size());
  EXPECT_EQ(client->Received, expected);
  EXPECT_EQ(Server.WriteCalls() - before, 1u);  // nothing more to write: no more calls
  EXPECT_EQ(Errors, "");
}

// What the owner queued between polls to many connections (a ping round) is written in slices,
// and input that is waiting is served between them: a relay it causes goes out with the next
// slice, behind what that connection already had, whether its turn in the round had come or not.
TEST_F(TcpServerTest, InputWaitingDuringALongFlushIsServedBetweenItsSlices) {
  const size_t count = 3 * TCP_FLUSH_SLICE + 1;
  for (const size_t target : {size_t{1}, count - 1}) {
    SCOPED_TRACE("relay to connection " + std::to_string(target));
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<TTcpSocket*> sockets;
    for (size_t i = 0; i < count; ++i) {
      clients.push_back(Connect());
      sockets.push_back(Accepted);
    }
    size_t pendingAtReceive = 0;
    Server.OnReceive = [&](TTcpSocket& aSocket) {
      char data[16];
      const int n = aSocket.Get(data, sizeof data);
      if (n <= 0) return;  // the end of a connection of the case before
      pendingAtReceive = 0;
      for (TTcpSocket* s : sockets) pendingAtReceive += s->OutputPending() > 0 ? 1 : 0;
      const std::string relay = "relay:" + std::string(data, static_cast<size_t>(n));
      ASSERT_TRUE(sockets[target]->Send(relay.data(), relay.size()));
    };
    clients[0]->Send("x");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // in the server's socket by now
    for (size_t i = 0; i < count; ++i) {
      const std::string round = "round" + std::to_string(i) + ";";
      ASSERT_TRUE(sockets[i]->Send(round.data(), round.size()));
    }
    const uint64_t before = Server.WriteCalls();
    Server.CallAction();
    EXPECT_EQ(pendingAtReceive, count - TCP_FLUSH_SLICE);
    // A connection whose turn had not come is written once, with both; one already written, twice.
    EXPECT_EQ(Server.WriteCalls() - before, target < TCP_FLUSH_SLICE ? count + 1 : count);
    for (size_t i = 0; i < count; ++i) {
      const std::string expected = "round" + std::to_string(i) + ";" + (i == target ? "relay:x" : "");
      ReadAll(*clients[i], expected.size());
      EXPECT_EQ(clients[i]->Received, expected);
    }
    Server.OnReceive = nullptr;
  }
  EXPECT_EQ(Errors, "");
}

TEST_F(TcpServerTest, BytesTheKernelDoesNotTakeWaitInOrderWithoutRetriesUntilWritable) {
  auto client = Connect(4096);
  std::string expected;
  for (uint32_t i = 0; i < 500 && Accepted->OutputPending() < 256 * 1024; ++i) {
    const std::string chunk = Pattern(10000, i);
    ASSERT_TRUE(Accepted->Send(chunk.data(), chunk.size()));
    expected += chunk;
    Server.CallAction();
  }
  ASSERT_GE(Accepted->OutputPending(), 256u * 1024);

  // While the client reads nothing the socket is not writable: no pass tries again.
  const uint64_t blocked = Server.WriteCalls();
  for (int i = 0; i < 50; ++i) Server.CallAction();
  EXPECT_EQ(Server.WriteCalls(), blocked);

  ReadAll(*client, expected.size());
  EXPECT_EQ(Accepted->OutputPending(), 0u);
  EXPECT_TRUE(client->Received == expected) << client->Received.size() << " of " << expected.size();
  EXPECT_EQ(Errors, "");
}

TEST_F(TcpServerTest, SendRefusesWhatWouldPassTheBoundAndQueuesNothingOfIt) {
  auto client = Connect();
  const std::string big(TCP_OUTPUT_LIMIT, 'b');
  EXPECT_FALSE(Accepted->Send(big.data(), TCP_OUTPUT_LIMIT + 1));
  EXPECT_EQ(Accepted->OutputPending(), 0u);
  EXPECT_TRUE(Accepted->Send(big.data(), TCP_OUTPUT_LIMIT - 1));
  EXPECT_TRUE(Accepted->Send("c", 1));
  EXPECT_FALSE(Accepted->Send("d", 1));
  EXPECT_EQ(Accepted->OutputPending(), TCP_OUTPUT_LIMIT);
}

TEST_F(TcpServerTest, ShutdownOfAConnectionWhosePeerHasEndedStillDeliversWhatIsQueued) {
  auto client = Connect(4096);
  ::shutdown(client->Fd(), SHUT_WR);  // the peer ends its side but goes on reading
  const std::string last = Pattern(200000, 5);
  ASSERT_TRUE(Accepted->Send(last.data(), last.size()));
  Server.Shutdown(*Accepted);
  EXPECT_EQ(Server.Count(), 0u);
  loopback::PollUntil([&] { Server.CallAction(); }, [&] {
    client->ReadAvailable();
    return client->Eof || client->ResetErrno != 0;
  });
  EXPECT_TRUE(client->Eof);
  EXPECT_EQ(client->ResetErrno, 0);
  EXPECT_TRUE(client->Received == last) << client->Received.size() << " of " << last.size();
}

TEST_F(TcpServerTest, DisconnectFromInsideAReceiveEventEndsThePassSafely) {
  auto a = Connect();
  auto b = Connect();
  int receives = 0;
  Server.OnReceive = [&](TTcpSocket&) {
    ++receives;
    Server.Disconnect();
  };
  a->Send("a");
  b->Send("b");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Server.CallAction();  // both are readable in this pass; the second event must not be served
  Server.CallAction();
  EXPECT_EQ(receives, 1);
  EXPECT_EQ(Server.Count(), 0u);
  auto ended = [](Client& c) { return c.ReadAvailable(), c.Eof || c.ResetErrno != 0; };
  loopback::PollUntil([] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); },
                      [&] { return ended(*a) && ended(*b); }, 2000, 2000);
  EXPECT_TRUE(a->Eof || a->ResetErrno != 0);
  EXPECT_TRUE(b->Eof || b->ResetErrno != 0);
}

// The owner is destroyed for a restart right after a pass that queued replies: the replies
// still reach the client, and no callback runs for the sockets that close.
TEST_F(TcpServerTest, DisconnectOffersWhatIsQueuedOnceWithoutEvents) {
  auto client = Connect();
  bool events = false;
  Server.OnDisconnect = [&](TTcpSocket&) { events = true; };
  Server.OnError = [&](const std::string&, TTcpSocket*) { events = true; };
  const std::string replies = Pattern(20000, 11);
  ASSERT_TRUE(Accepted->Send(replies.data(), replies.size()));
  Server.Disconnect();
  loopback::PollUntil([] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); },
                      [&] { return client->ReadAvailable(), client->Eof || client->ResetErrno != 0; }, 2000, 2000);
  EXPECT_TRUE(client->Eof);
  EXPECT_TRUE(client->Received == replies) << client->Received.size() << " of " << replies.size();
  EXPECT_FALSE(events);
}

// A client that reads nothing, with a receive window of the usual size, leaves the kernel a
// bounded share of its stream: what the client's socket has queued, and at most the unsent
// bound and one segment more on the server's side. Left to autotuning alone, the server's
// send buffer would grow to several MB.
TEST_F(TcpServerTest, TheKernelHoldsABoundedShareForAClientThatDoesNotRead) {
  auto client = Connect();
  const std::string chunk = Pattern(10000, 2);
  size_t sent = 0;
  for (int i = 0; i < 2000 && Accepted->OutputPending() < TCP_OUTPUT_LIMIT / 4; ++i) {
    ASSERT_TRUE(Accepted->Send(chunk.data(), chunk.size()));
    sent += chunk.size();
    Server.CallAction();
  }
  ASSERT_GE(Accepted->OutputPending(), TCP_OUTPUT_LIMIT / 4) << "the kernel took " << sent << " bytes";
  for (int i = 0; i < 50; ++i) Server.CallAction();
  // Once the kernel holds its share, no pass tries again.
  const uint64_t writes = Server.WriteCalls();
  for (int i = 0; i < 50; ++i) Server.CallAction();
  EXPECT_EQ(Server.WriteCalls(), writes);
  int queuedAtClient = 0;
  ASSERT_EQ(::ioctl(client->Fd(), FIONREAD, &queuedAtClient), 0);
  const size_t atServer = sent - Accepted->OutputPending() - static_cast<size_t>(queuedAtClient);
  EXPECT_LE(atServer, size_t{TCP_KERNEL_UNSENT_LIMIT} + 64 * 1024) << queuedAtClient << " at the client";
}

// Only what exceeds a normal backlog counts toward the total bound, lingering sockets included.
TEST_F(TcpServerTest, TheTotalCountsBacklogsBeyondNormalAndALingeringLargestIsClosedSilently) {
  const size_t normal = TCP_OUTPUT_NORMAL;
  bool events = false;
  Server.OnDisconnect = [&](TTcpSocket&) { events = true; };
  auto slow = Connect(4096);
  TTcpSocket* lingering = Accepted;
  const std::string big = Pattern(normal + 450000, 3);
  ASSERT_TRUE(lingering->Send(big.data(), big.size()));
  for (int i = 0; i < 20; ++i) Server.CallAction();  // the kernel takes its share
  Server.Shutdown(*lingering);
  auto other = Connect();
  TTcpSocket* connection = Accepted;
  const size_t left = lingering->OutputPending();
  ASSERT_GT(left, normal + 100000);
  const size_t beyond = left - normal;
  EXPECT_EQ(Server.OutputBeyondNormal(), beyond);

  Server.OutputTotalLimit = 2 * beyond + 1000;
  const std::string mid = Pattern(left - 100, 4);
  ASSERT_TRUE(connection->Send(mid.data(), mid.size()));
  EXPECT_EQ(Server.OutputBeyondNormal(), 2 * beyond - 100);
  EXPECT_EQ(Server.OverOutputTotal(), nullptr);  // within the bound: nothing happens
  ASSERT_TRUE(connection->Send(mid.data(), mid.size()));
  // Past it, the connection has more than the lingering socket: it is named for the owner.
  EXPECT_EQ(Server.OverOutputTotal(), connection);
  EXPECT_EQ(Server.OutputBeyondNormal(), beyond + 2 * mid.size() - normal);
  Server.Close(*connection);
  EXPECT_EQ(Server.OutputBeyondNormal(), beyond);

  // A lingering socket with the largest backlog goes without a word, and the total is within.
  Server.OutputTotalLimit = beyond + 1000;
  auto third = Connect();
  const std::string small = Pattern(normal + beyond / 2, 5);
  ASSERT_TRUE(Accepted->Send(small.data(), small.size()));
  EXPECT_EQ(Server.OverOutputTotal(), nullptr);
  EXPECT_EQ(Server.OutputBeyondNormal(), beyond / 2);
  EXPECT_EQ(Errors, "");
  EXPECT_FALSE(events);
}

// An attacker's connection could otherwise keep the capacity of one large reply for ever.
TEST_F(TcpServerTest, ADrainedBufferGivesBackItsCapacityOnceItIsNoLongerUsed) {
  auto client = Connect();
  const std::string reply = Pattern(40000, 6);
  ASSERT_TRUE(Accepted->Send(reply.data(), reply.size()));
  ReadAll(*client, reply.size());
  ASSERT_EQ(Accepted->OutputPending(), 0u);
  ASSERT_GT(Accepted->OutputCapacity(), TCP_OUTPUT_IDLE_KEEP);
  EXPECT_TRUE(loopback::PollUntil([&] { Server.CallAction(); },
                                  [&] { return Accepted->OutputCapacity() <= TCP_OUTPUT_IDLE_KEEP; }, 100000,
                                  4 * TCP_OUTPUT_SWEEP_MS));
  ASSERT_TRUE(Accepted->Send("after", 5));
  ReadAll(*client, reply.size() + 5);
  EXPECT_TRUE(client->Received == reply + "after");
}

// What a connection is sent every round (every connection's ping list) keeps its buffer: freeing
// it would make every connection allocate a fresh one in the same round.
TEST_F(TcpServerTest, ABufferUsedInEveryIntervalKeepsItsCapacity) {
  auto client = Connect();
  const std::string round = Pattern(6000, 7);
  std::string expected;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Accepted->Send(round.data(), round.size()));
    expected += round;
    ReadAll(*client, expected.size());
    const int64_t until = loopback::NowMs() + TCP_OUTPUT_SWEEP_MS;
    loopback::PollUntil([&] { Server.CallAction(); }, [&] { return loopback::NowMs() >= until; }, 100000,
                        2 * TCP_OUTPUT_SWEEP_MS);
    EXPECT_GE(Accepted->OutputCapacity(), round.size()) << "released after round " << i;
  }
  EXPECT_TRUE(client->Received == expected);
}
