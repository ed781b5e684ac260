#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>

#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Loopback.h"
#include "Platform/Exceptions.h"
#include "Platform/TcpServer.h"
#include "QZ_NetServerLNet.h"

using loopback::Client;
using loopback::Pattern;
using Events = std::vector<std::string>;

namespace {

// Records every callback of the transport in order, and each handle's bytes.
struct Recorder {
  explicit Recorder(TQZNetServerLNet& aServer) {
    aServer.FOnError = [this](const std::string& S) { Log.push_back("error " + S); };
    aServer.FOnClientConnect = [this](int32_t h) { Log.push_back("connect " + std::to_string(h)); };
    aServer.FOnClientDisconnect = [this](int32_t h) { Log.push_back("disconnect " + std::to_string(h)); };
    aServer.FOnDataAvailable = [this](int32_t h, const void* aData, uint32_t aLength) {
      Bytes[h].append(static_cast<const char*>(aData), aLength);
      Chunks.push_back(aLength);
    };
  }
  Events Log;
  std::map<int32_t, std::string> Bytes;
  std::vector<uint32_t> Chunks;
};

class NetServerLNetTest : public ::testing::Test {
 protected:
  uint16_t Start() {
    Port = loopback::ListenOnFreePort([this](uint16_t aPort) {
      try {
        Server.StartListening(std::to_string(aPort));
        return true;
      } catch (const Exception&) {
        Rec.Log.clear();  // the bind error of a port in use
        return false;
      }
    });
    return Port;
  }
  void Poll() { Server.UpdateStateIdle(); }
  bool PollUntil(const std::function<bool()>& aDone) {
    return loopback::PollUntil([this] { Poll(); }, aDone);
  }
  bool Logged(const std::string& aEvent) const {
    return std::find(Rec.Log.begin(), Rec.Log.end(), aEvent) != Rec.Log.end();
  }
  // Polls until the connection is accepted and reported.
  std::unique_ptr<Client> Connect(int32_t aExpectedHandle, int aReceiveBuffer = 0) {
    auto client = std::make_unique<Client>(Port, aReceiveBuffer);
    const std::string event = "connect " + std::to_string(aExpectedHandle);
    EXPECT_TRUE(PollUntil([&] { return Logged(event); })) << event;
    return client;
  }
  // Polls the server while the client reads, until it has aLength bytes or the stream ends.
  void ReadUntil(Client& aClient, size_t aLength) {
    PollUntil([&] {
      aClient.ReadAvailable();
      return aClient.Received.size() >= aLength || aClient.Eof || aClient.ResetErrno != 0;
    });
  }

  TQZNetServerLNet Server;
  Recorder Rec{Server};
  uint16_t Port = 0;
};

std::string SendErrorText(int aErrno) {
  return "error LNet: Send error [" + std::to_string(aErrno) + "]: " + std::strerror(aErrno);
}

}  // namespace

TEST_F(NetServerLNetTest, HandlesRunFrom15AndStopListeningCallsNothing) {
  Start();
  auto a = Connect(15);
  auto b = Connect(16);
  EXPECT_EQ(Rec.Log, (Events{"connect 15", "connect 16"}));

  Server.StopListening();
  Poll();
  EXPECT_EQ(Rec.Log, (Events{"connect 15", "connect 16"}));
  EXPECT_EQ(Server.LastTag(), 14);
  a->ReadAvailable();
  EXPECT_TRUE(a->Eof || a->ResetErrno != 0);

  // Numbering starts again with a new listen; the closed connections' port is free at once.
  Rec.Log.clear();
  Server.StartListening(std::to_string(Port));
  auto c = Connect(15);
  EXPECT_EQ(Rec.Log, (Events{"connect 15"}));
}

TEST_F(NetServerLNetTest, NumberingWrapsTo15AndSkipsHandlesStillInUse) {
  Start();
  Server.SetLastTag(2147483647);
  auto a = Connect(15);
  auto b = Connect(16);
  Server.SetLastTag(2147483646);
  auto c = Connect(2147483647);
  // 15 and 16 are still connected: two connections must never share a handle.
  auto d = Connect(17);
  EXPECT_EQ(Rec.Log, (Events{"connect 15", "connect 16", "connect 2147483647", "connect 17"}));

  Server.SendData(17, "to d", 4);
  ReadUntil(*d, 4);
  a->ReadAvailable();
  EXPECT_EQ(d->Received, "to d");
  EXPECT_EQ(a->Received, "");
}

TEST_F(NetServerLNetTest, InputArrivesInBlocksOfAtMost10240InOrderThenOneDisconnect) {
  Start();
  auto client = Connect(15);
  const std::string sent = Pattern(25000);
  client->Send(sent);
  client->Close();

  size_t mostPerPoll = 0;
  PollUntil([&] {
    const size_t before = Rec.Chunks.size();
    Poll();
    mostPerPoll = std::max(mostPerPoll, Rec.Chunks.size() - before);
    return Logged("disconnect 15");
  });
  EXPECT_EQ(Rec.Bytes[15], sent);
  ASSERT_GE(Rec.Chunks.size(), 3u);
  for (uint32_t n : Rec.Chunks) EXPECT_LE(n, 10240u);
  EXPECT_EQ(mostPerPoll, 1u);  // one read per connection and poll: the rest waits for the next
  EXPECT_EQ(Rec.Log, (Events{"connect 15", "disconnect 15"}));
}

TEST_F(NetServerLNetTest, KickOfAHandleWithoutConnectionWarnsAndStillReportsTheDisconnect) {
  const std::string warning = "error Warning: Attempted to kick a client that has already disconnected";
  Server.Kick(20);  // not listening yet
  Start();
  Server.Kick(99);
  auto client = Connect(15);
  client->Close();
  ASSERT_TRUE(PollUntil([&] { return Logged("disconnect 15"); }));
  Server.Kick(15);
  EXPECT_EQ(Rec.Log, (Events{warning, "disconnect 20", warning, "disconnect 99", "connect 15",
                             "disconnect 15", warning, "disconnect 15"}));
}

TEST_F(NetServerLNetTest, SendDataToAHandleNoConnectionCarriesDoesNothing) {
  Start();
  auto client = Connect(15);
  for (int32_t handle : {0, 14, 16, -1, -2, -4}) Server.SendData(handle, "lost", 4);
  Server.SendData(15, "mine", 4);
  ReadUntil(*client, 4);
  for (int i = 0; i < 20; ++i) Poll();
  client->ReadAvailable();
  EXPECT_EQ(client->Received, "mine");
  EXPECT_EQ(Rec.Log, (Events{"connect 15"}));
}

TEST(NetServerLNetPort, BadPortTextsRaiseBeforeAnythingListens) {
  const struct {
    const char* port;
    const char* className;
    const char* message;
  } cases[] = {
      {"abc", "EConvertError", "\"abc\" is an invalid integer"},
      {"", "EConvertError", "\"\" is an invalid integer"},
      {"70000", "ERangeError", "Range check error"},
      {"-1", "ERangeError", "Range check error"},
  };
  for (const auto& c : cases) {
    TQZNetServerLNet server;
    Recorder rec(server);
    try {
      server.StartListening(c.port);
      ADD_FAILURE() << c.port << " was accepted";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.ClassName(), c.className) << c.port;
      EXPECT_EQ(e.Message(), c.message) << c.port;
    }
    server.UpdateStateIdle();
    EXPECT_TRUE(rec.Log.empty()) << c.port;
  }
}

TEST_F(NetServerLNetTest, PortInUseReportsTheBindErrorAndHandle0ThenFails) {
  int holder = -1;
  const uint16_t port = loopback::ListenOnFreePort([&](uint16_t aPort) {
    holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(aPort);
    if (::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(holder, 1) == 0)
      return true;
    ::close(holder);
    return false;
  });
  try {
    Server.StartListening(std::to_string(port));
    ADD_FAILURE() << "listened on a port in use";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.ClassName(), "Exception");
    EXPECT_EQ(e.Message(), "Server failed to start");
  }
  Poll();
  ::close(holder);
  EXPECT_EQ(Rec.Log, (Events{"error LNet: Error on bind [98]: Address already in use", "disconnect 0"}));
}

TEST_F(NetServerLNetTest, KickedClientReadsEverySentByteThenACleanEndOfStream) {
  Start();
  // A small receive window keeps most of the last message in the server when the kick comes.
  auto client = Connect(15, 8192);
  client->Send(Pattern(3000, 7));  // input the server never reads: closing over it would reset
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string reason = Pattern(300000, 3);
  Server.SendData(15, reason.data(), static_cast<uint32_t>(reason.size()));
  Server.Kick(15);
  EXPECT_EQ(Rec.Log, (Events{"connect 15", "disconnect 15"}));
  Server.SendData(15, "late", 4);  // the record is gone: nothing more reaches the client

  client->Send(Pattern(2000, 9));  // still talking after the kick
  PollUntil([&] {
    client->ReadAvailable(4096);  // a slow reader
    return client->Eof || client->ResetErrno != 0;
  });
  EXPECT_EQ(client->ResetErrno, 0) << std::strerror(client->ResetErrno);
  EXPECT_TRUE(client->Eof);
  EXPECT_TRUE(client->Received == reason) << client->Received.size() << " of " << reason.size();
  EXPECT_EQ(Rec.Log, (Events{"connect 15", "disconnect 15"}));
}

TEST_F(NetServerLNetTest, ClientThatStopsReadingThenResumesReceivesTheWholeStream) {
  Start();
  auto client = Connect(15, 4096);
  std::string expected;
  // Far more than the kernel holds for a client that does not read, and less than the bound.
  for (uint32_t i = 0; i < 60; ++i) {
    const std::string packet = Pattern(10000, i);
    Server.SendData(15, packet.data(), static_cast<uint32_t>(packet.size()));
    expected += packet;
    Poll();
  }
  ReadUntil(*client, expected.size());
  EXPECT_TRUE(client->Received == expected) << client->Received.size() << " of " << expected.size();
  EXPECT_EQ(Rec.Log, (Events{"connect 15"}));
}

TEST_F(NetServerLNetTest, SendBeyondTheOutputBoundEndsTheConnectionInsideTheSend) {
  Start();
  auto client = Connect(15, 4096);
  std::string accepted;
  Events inside;
  for (uint32_t i = 0; i < 2000; ++i) {
    const std::string packet = Pattern(10000, i);
    const size_t before = Rec.Log.size();
    Server.SendData(15, packet.data(), static_cast<uint32_t>(packet.size()));
    if (Rec.Log.size() != before) {
      inside.assign(Rec.Log.begin() + static_cast<ptrdiff_t>(before), Rec.Log.end());
      break;
    }
    accepted += packet;
    Poll();
  }
  EXPECT_EQ(inside, (Events{"error LNet Server: Failed to send packet", "disconnect 15"}));
  EXPECT_GE(accepted.size(), TCP_OUTPUT_LIMIT);  // the bound is what waits in the server
  Server.SendData(15, "x", 1);
  for (int i = 0; i < 20; ++i) Poll();
  EXPECT_EQ(Rec.Log, (Events{"connect 15", "error LNet Server: Failed to send packet", "disconnect 15"}));

  // What the client did get is an unbroken beginning of the stream.
  ReadUntil(*client, accepted.size());
  EXPECT_LT(client->Received.size(), accepted.size());
  EXPECT_TRUE(accepted.compare(0, client->Received.size(), client->Received) == 0);
}

TEST_F(NetServerLNetTest, WriteToAResetConnectionReportsTheErrorThenTheDisconnect) {
  Start();
  auto client = Connect(15);
  client->Reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Server.SendData(15, "hello", 5);
  EXPECT_EQ(Rec.Log, (Events{"connect 15"}));  // gathered, not yet written
  Poll();  // the write comes before the poll looks at the connection's input
  ASSERT_EQ(Rec.Log.size(), 3u);
  EXPECT_TRUE(Rec.Log[1] == SendErrorText(ECONNRESET) || Rec.Log[1] == SendErrorText(EPIPE)) << Rec.Log[1];
  EXPECT_EQ(Rec.Log[2], "disconnect 15");
  for (int i = 0; i < 20; ++i) Poll();
  EXPECT_EQ(Rec.Log.size(), 3u);
}

TEST_F(NetServerLNetTest, ResetSeenByAReadIsAGetErrorWithTwoDisconnects) {
  Start();
  auto client = Connect(15);
  client->Reset();
  ASSERT_TRUE(PollUntil([&] { return Rec.Log.size() >= 4; }));
  EXPECT_EQ(Rec.Log, (Events{"connect 15", "error LNet: Get error [104]: Connection reset by peer",
                             "disconnect 15", "disconnect 15"}));
}

// The server runs in a child process whose descriptor limit leaves room for three connections
// besides the reserve that accepts keep free; the clients are in this process.
TEST(NetServerLNetDescriptors, ExhaustionIsReportedOncePerEpisodeAndServingGoesOn) {
  int toChild[2], fromChild[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(fromChild), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(toChild[1]);
    ::close(fromChild[0]);
    ::fcntl(toChild[0], F_SETFL, O_NONBLOCK);
    TQZNetServerLNet server;
    Recorder rec(server);
    server.FOnClientConnect = [&](int32_t h) {
      rec.Log.push_back("connect " + std::to_string(h));
      server.SendData(h, &h, 4);
    };
    server.FOnDataAvailable = [&](int32_t h, const void* aData, uint32_t aLength) { server.SendData(h, aData, aLength); };
    const uint16_t port = loopback::ListenOnFreePort([&](uint16_t aPort) {
      try {
        server.StartListening(std::to_string(aPort));
        return true;
      } catch (const Exception&) {
        rec.Log.clear();
        return false;
      }
    });
    // The owner writes its log entry for the error right away; it must find a descriptor.
    server.FOnError = [&](const std::string& S) {
      rec.Log.push_back("error " + S);
      const int f = ::open("/dev/null", O_RDONLY);
      rec.Log.push_back(f >= 0 ? "a file opens" : "no descriptor left");
      if (f >= 0) ::close(f);
    };
    rlimit lim{64, 64};
    ::setrlimit(RLIMIT_NOFILE, &lim);
    std::vector<int> filler;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) filler.push_back(fd);
    for (int i = 0; i < 3 + TCP_DESCRIPTOR_RESERVE && !filler.empty(); ++i) {
      ::close(filler.back());
      filler.pop_back();
    }
    (void)!::write(fromChild[1], &port, sizeof port);
    const int64_t end = loopback::NowMs() + 10000;
    char quit = 0;
    while (loopback::NowMs() < end && ::read(toChild[0], &quit, 1) != 1) server.UpdateStateIdle();
    std::string out;
    for (const auto& e : rec.Log) out += e + "\n";
    (void)!::write(fromChild[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  uint16_t port = 0;
  ASSERT_EQ(::read(fromChild[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));

  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 5; ++i) clients.push_back(std::make_unique<Client>(port));
  auto greeted = [&](size_t i) {
    clients[i]->ReadAvailable();
    return clients[i]->Received.size() == 4;
  };
  auto wait = [](const std::function<bool()>& aDone) {
    return loopback::PollUntil([] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }, aDone, 5000);
  };
  EXPECT_TRUE(wait([&] { return greeted(0) && greeted(1) && greeted(2); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(350));  // several retries of the accept
  EXPECT_FALSE(greeted(3));
  clients[2]->Send("echo");  // connected clients are served all the while
  EXPECT_TRUE(wait([&] { return clients[2]->ReadAvailable(), clients[2]->Received.size() == 8; }));
  EXPECT_EQ(clients[2]->Received.substr(4), "echo");
  clients[0]->Close();
  EXPECT_TRUE(wait([&] { return greeted(3); }));
  clients[1]->Close();
  EXPECT_TRUE(wait([&] { return greeted(4); }));

  (void)!::write(toChild[1], "q", 1);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fromChild[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string accept = "error LNet: Error on accept [24]: Too many open files\na file opens\n";
  EXPECT_EQ(out, "connect 15\nconnect 16\nconnect 17\n" + accept + "disconnect 0\ndisconnect 15\nconnect 18\n" +
                     accept + "disconnect 0\ndisconnect 16\nconnect 19\n");
  ::close(toChild[1]);
  ::close(fromChild[0]);
}

TEST_F(NetServerLNetTest, OwnerFailuresPassThroughAndLeaveTheTransportWorking) {
  Start();
  auto a = Connect(15);
  auto b = Connect(16);
  b->Reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Server.FOnClientDisconnect = [](int32_t) { throw EInOutError("Disk Full"); };
  Server.SendData(16, "to b", 4);
  Server.SendData(15, "to a", 4);
  // The write to 16 fails first; the owner's disconnect handling raises inside it.
  try {
    Poll();
    ADD_FAILURE() << "the owner's failure was swallowed";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.ClassName(), "EInOutError");
    EXPECT_EQ(e.Message(), "Disk Full");
  }
  ReadUntil(*a, 4);
  EXPECT_EQ(a->Received, "to a");  // what was waiting behind the failure still goes out

  Server.FOnClientConnect = [](int32_t) { throw ERangeError(); };
  auto c = std::make_unique<Client>(Port);
  EXPECT_THROW(PollUntil([] { return false; }), ERangeError);
  Server.SendData(17, "to c", 4);
  ReadUntil(*c, 4);
  EXPECT_EQ(c->Received, "to c");
}

// Past the bound of all output together the connection with the largest backlog goes, with the
// report of its own bound, even while the disconnect handling of an earlier drop sends to every
// other connection; the others keep every byte, in order. Nothing is written before the last
// send, so each backlog is exactly what was sent; only what exceeds a normal backlog counts.
TEST_F(NetServerLNetTest, PastTheTotalBoundTheLargestBacklogsGoAndTheOthersKeepEveryByte) {
  const size_t normal = TCP_OUTPUT_NORMAL;
  Server.SetOutputTotalLimit(95000);
  Start();
  std::vector<std::unique_ptr<Client>> clients;
  for (int32_t h = 15; h <= 18; ++h) clients.push_back(Connect(h));
  std::map<int32_t, std::string> expected;
  auto send = [&](int32_t aHandle, size_t aLength, uint32_t aSeed) {
    const std::string bytes = Pattern(aLength, aSeed);
    expected[aHandle] += bytes;
    Server.SendData(aHandle, bytes.data(), static_cast<uint32_t>(bytes.size()));
  };
  std::vector<int32_t> connected{15, 16, 17, 18};
  // Like the room server: every departure is told to everyone left, here at length.
  Server.FOnClientDisconnect = [&](int32_t h) {
    Rec.Log.push_back("disconnect " + std::to_string(h));
    connected.erase(std::find(connected.begin(), connected.end(), h));
    expected.erase(h);
    for (int32_t other : std::vector<int32_t>(connected)) send(other, 20000, static_cast<uint32_t>(h));
  };
  const Events connects{"connect 15", "connect 16", "connect 17", "connect 18"};
  const std::string dropped = "error LNet Server: Failed to send packet";
  send(15, normal + 30000, 1);
  send(16, normal + 40000, 2);
  send(17, normal + 20000, 3);
  send(18, 1000, 4);
  EXPECT_EQ(Rec.Log, connects);  // 90000 beyond normal: within the bound
  // 100000: 16 goes. The news of it takes 15 and 17 to 50000 each and the total past the bound
  // again, so the earlier of those two goes next; then 17 holds 70000 beyond normal.
  send(17, 10000, 5);
  Events log = connects;
  for (const char* h : {"16", "15"}) log.insert(log.end(), {dropped, std::string("disconnect ") + h});
  EXPECT_EQ(Rec.Log, log);
  // The send makes 18 the largest, so it fails with its own connection, like a send past a
  // connection's own bound; the news of it reaches 17.
  send(18, normal + 80000, 6);
  log.insert(log.end(), {dropped, "disconnect 18"});
  EXPECT_EQ(Rec.Log, log);
  ReadUntil(*clients[2], expected[17].size());
  EXPECT_EQ(expected[17].size(), normal + 90000);
  EXPECT_TRUE(clients[2]->Received == expected[17]) << clients[2]->Received.size();
  for (size_t i : {0, 1, 3}) {
    ReadUntil(*clients[i], 1);
    EXPECT_EQ(clients[i]->Received, "") << i;
    EXPECT_TRUE(clients[i]->Eof || clients[i]->ResetErrno != 0) << i;
  }
  EXPECT_EQ(Rec.Log, log);
}

// The pass that queued a client's replies fails, and the server object is destroyed for the
// restart (or stops listening): the replies still reach the client before its stream ends.
TEST_F(NetServerLNetTest, WhatIsQueuedWhenTheTransportGoesIsWrittenFirst) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "stopped listening");
    auto server = std::make_unique<TQZNetServerLNet>();
    Recorder rec(*server);
    const uint16_t port = loopback::ListenOnFreePort([&](uint16_t aPort) {
      try {
        server->StartListening(std::to_string(aPort));
        return true;
      } catch (const Exception&) {
        return false;
      }
    });
    Client client(port);
    loopback::PollUntil([&] { server->UpdateStateIdle(); }, [&] { return rec.Log.size() == 1; });
    const std::string replies = Pattern(3000, 8);
    server->SendData(15, replies.data(), static_cast<uint32_t>(replies.size()));
    if (destroy)
      server.reset();
    else
      server->StopListening();
    loopback::PollUntil([] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); },
                        [&] { return client.ReadAvailable(), client.Eof || client.ResetErrno != 0; }, 2000, 2000);
    EXPECT_TRUE(client.Eof);
    EXPECT_TRUE(client.Received == replies) << client.Received.size();
    EXPECT_EQ(rec.Log, (Events{"connect 15"}));
  }
}
