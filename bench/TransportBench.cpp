// Relay throughput and latency of the TCP transport, next to a bare epoll forwarder that does
// only what any relay must (framing, forwarding, one gathered write per connection and pass),
// plus a connection storm and the cost of idle connections. It prints figures and asserts
// nothing.
//
//   qz_bench_transport [seconds per workload, default 2] [clients, default 1000]
//   qz_bench_transport --forward PORT     (the bare forwarder alone, until killed)
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QZ_NetServerLNet.h"

namespace {

constexpr int GROUP = 8;  // clients per room, in accept order
// Counts packets, not deliveries: a packet stays in flight until as many deliveries have come in
// as the group has other members.
constexpr int IN_FLIGHT = 4;
constexpr int LOAD_THREADS = 4;
// Size of the bare forwarder's single read per readiness event. Input beyond it stays in the
// socket, and level-triggered epoll reports it again in the next pass.
constexpr size_t READ_BLOCK = 10240;

uint64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// The modulo wraps the CPU number on small machines: with 4 CPUs, load threads asking for 2, 3, 4
// and 5 land on 2, 3, 0 and 1, so two of them share or neighbour the server's CPU 0. The result is
// not checked, so pinning is best effort.
void PinTo(int aCpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(aCpu % static_cast<int>(std::thread::hardware_concurrency()), &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Bytes of heap in use by the whole process (every arena).
size_t HeapInUse() { return mallinfo2().uordblks; }

// Cuts a byte stream into packets of a 12-byte header and the payload length it names; whole
// packets are handed on straight from the input, only a torn one is copied.
class TFramer {
 public:
  // aEmit gets a pointer into aData or FHeld that holds only during the call, so it must copy what
  // it keeps and must not feed the same framer.
  template <class Emit>
  void Feed(const uint8_t* aData, size_t aLength, Emit&& aEmit) {
    // Held bytes are the start of a packet, so the new bytes must go behind them before cutting.
    // What is left after the last whole packet moves to the front.
    if (!FHeld.empty()) {
      FHeld.insert(FHeld.end(), aData, aData + aLength);
      const size_t used = Cut(FHeld.data(), FHeld.size(), aEmit);
      FHeld.erase(FHeld.begin(), FHeld.begin() + static_cast<ptrdiff_t>(used));
      return;
    }
    const size_t used = Cut(aData, aLength, aEmit);
    // Keeps the torn tail, or nothing when the input ended on a packet boundary.
    FHeld.assign(aData + used, aData + aLength);
  }

 private:
  template <class Emit>
  static size_t Cut(const uint8_t* aData, size_t aLength, Emit& aEmit) {
    size_t pos = 0;
    // pos never passes aLength, so the unsigned difference cannot wrap. With 100 bytes of packets
    // with a 64-byte payload, the first takes 76; the other 24 hold a full header but not 76
    // bytes, so 76 is returned and 24 are held.
    while (aLength - pos >= 12) {
      uint32_t length;
      std::memcpy(&length, aData + pos + 8, 4);
      if (aLength - pos < 12 + size_t{length}) break;
      aEmit(aData + pos, 12 + size_t{length});
      pos += 12 + length;
    }
    return pos;
  }
  // Empty, or begins at a packet header; a header itself may still be incomplete here.
  std::vector<uint8_t> FHeld;
};

int ListenSocket(uint16_t aPort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  // SO_REUSEADDR lets a port be bound again while connections from an earlier run on it still
  // linger in TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The address stays zero, which is INADDR_ANY, so the socket listens on every interface.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(aPort);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4096) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A port below the range handed out to outgoing connections that nothing listens on.
uint16_t FreePort() {
  // Starts between 21000 and 29999 depending on the process id, so that benchmarks running side by
  // side tend to probe different ports, and tries 200 in a row. The probe socket is closed before
  // returning so that the relay can bind the port itself.
  for (unsigned p = 21000 + static_cast<unsigned>(::getpid()) % 9000, i = 0; i < 200; ++i, ++p) {
    const int fd = ListenSocket(static_cast<uint16_t>(p));
    if (fd >= 0) {
      ::close(fd);
      return static_cast<uint16_t>(p);
    }
  }
  std::fprintf(stderr, "no free port\n");
  std::exit(1);
}

// What a server under test offers the runner: one poll pass and its write count.
struct TRelay {
  // Relays are owned and destroyed through a pointer to this base.
  virtual ~TRelay() = default;
  // Must return after a short wait even when nothing happens: the server thread looks at its stop
  // flag and publishes its counters only between passes.
  virtual void Pass() = 0;
  // A running total since the relay was made; the runner takes differences.
  virtual uint64_t WriteCalls() const = 0;
  virtual size_t Connections() const = 0;
};

// The relay over the system's transport: every packet goes to the other members of its group.
class TTransportRelay final : public TRelay {
 public:
  explicit TTransportRelay(uint16_t aPort) {
    FServer.FOnError = [](const std::string&) {};
    FServer.FOnClientConnect = [this](int32_t aHandle) {
      // A framer's slot is the handle's distance from FIRST_TAG, so it must exist before the first
      // data of that handle is fed: FIRST_TAG + 2 needs a size of at least 3.
      if (static_cast<size_t>(aHandle - FIRST_TAG) >= FFramers.size()) FFramers.resize(aHandle - FIRST_TAG + 1);
      ++FConnections;
      FServer.SendData(aHandle, &aHandle, 4);  // a greeting, for the connection storm
    };
    FServer.FOnClientDisconnect = [this](int32_t) { --FConnections; };
    FServer.FOnDataAvailable = [this](int32_t aHandle, const void* aData, uint32_t aLength) {
      // The integer division rounds down to the group's first handle: FIRST_TAG + 13 gives 13 / 8
      // * 8 = 8, so its group is FIRST_TAG + 8 to FIRST_TAG + 15.
      const int32_t first = FIRST_TAG + (aHandle - FIRST_TAG) / GROUP * GROUP;
      FFramers[aHandle - FIRST_TAG].Feed(static_cast<const uint8_t*>(aData), aLength,
                                         [&](const uint8_t* aPacket, size_t aSize) {
                                           for (int32_t to = first; to < first + GROUP; ++to)
                                             if (to != aHandle) FServer.SendData(to, aPacket, static_cast<uint32_t>(aSize));
                                         });
    };
    // Comes after the callbacks are set, so that the first connection already finds them.
    FServer.StartListening(std::to_string(aPort));
  }
  // The callbacks use FFramers and FConnections, which are destroyed before FServer; stopping here
  // lets any callback that still runs find them alive.
  ~TTransportRelay() override { FServer.StopListening(); }
  void Pass() override { FServer.UpdateStateIdle(); }
  uint64_t WriteCalls() const override { return FServer.WriteCalls(); }
  size_t Connections() const override { return FConnections; }

 private:
  TQZNetServerLNet FServer;
  std::vector<TFramer> FFramers;
  size_t FConnections = 0;
};

// The baseline: the same relay written straight on epoll, with nothing in between.
class TBareForwarder final : public TRelay {
 public:
  // The listening socket is registered with a null pointer, which tells it apart from connections,
  // whose events carry their TConn.
  explicit TBareForwarder(uint16_t aPort) : FListen(ListenSocket(aPort)), FEpoll(::epoll_create1(0)) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    ::epoll_ctl(FEpoll, EPOLL_CTL_ADD, FListen, &ev);
  }
  ~TBareForwarder() override {
    for (auto& c : FConns)
      if (c->Fd >= 0) ::close(c->Fd);
    ::close(FListen);
    ::close(FEpoll);
  }
  // Works in two phases: first every ready socket is read and its packets are queued, then each
  // connection with queued bytes gets one send. Writing inside the first phase would cost a system
  // call per packet instead of one per connection and pass.
  void Pass() override {
    epoll_event events[1024];
    const int n = ::epoll_wait(FEpoll, events, 1024, 1);
    for (int i = 0; i < n; ++i) {
      auto* c = static_cast<TConn*>(events[i].data.ptr);
      if (!c) {
        Accept();
        continue;
      }
      if (c->Fd < 0) continue;
      // There is room again, so the connection is marked dirty and the leftover goes out in the
      // second phase of this same pass, even if nothing new was queued for it.
      if (events[i].events & EPOLLOUT) {
        c->Blocked = false;
        MarkDirty(*c);
      }
      if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) Read(*c);
    }
    // Write never marks anything dirty, so the list does not grow while it is walked. A blocked
    // connection drops off the list with its bytes still in Out; EPOLLOUT brings it back.
    for (TConn* c : FDirty) {
      c->Dirty = false;
      if (c->Fd >= 0 && !c->Blocked) Write(*c);
    }
    FDirty.clear();
  }
  uint64_t WriteCalls() const override { return FWrites; }
  // Counts every connection ever accepted, closed ones included, as entries are not removed.
  size_t Connections() const override { return FConns.size(); }

 private:
  // Stays allocated after its socket closes, with Fd at -1, so that pointers held by epoll events
  // and FDirty remain valid and the indexes of later connections do not shift.
  struct TConn {
    int Fd = -1;
    size_t Index = 0;
    TFramer Framer;
    std::vector<uint8_t> Out;
    // Offset in Out of the first byte the kernel has not yet taken.
    size_t Head = 0;
    bool Dirty = false, Blocked = false, WatchOut = false;
  };

  void Accept() {
    // Takes everything waiting in the backlog; the listening socket is non-blocking, so accept4
    // fails when the backlog is empty and ends the loop.
    for (;;) {
      const int fd = ::accept4(FListen, nullptr, nullptr, SOCK_NONBLOCK);
      if (fd < 0) return;
      // Without TCP_NODELAY, Nagle's algorithm could hold small packets back until earlier ones
      // are acknowledged, which would show up as latency.
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto c = std::make_unique<TConn>();
      c->Fd = fd;
      // The position in FConns doubles as identity: it decides the group and is what the client
      // gets as its greeting.
      c->Index = FConns.size();
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = c.get();
      ::epoll_ctl(FEpoll, EPOLL_CTL_ADD, fd, &ev);
      const int32_t greeting = static_cast<int32_t>(c->Index);
      Append(*c, reinterpret_cast<const uint8_t*>(&greeting), 4);
      // Moving the unique_ptr leaves the TConn where it is, so the pointers already given to epoll
      // and FDirty stay good.
      FConns.push_back(std::move(c));
    }
  }
  void Read(TConn& c) {
    uint8_t block[READ_BLOCK];
    const ssize_t n = ::recv(c.Fd, block, sizeof block, 0);
    if (n <= 0) {
      // Zero is the peer's orderly end. EAGAIN and EINTR leave the connection open for a later
      // event; other errors close it, which also takes the descriptor out of epoll.
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        ::close(c.Fd);
        c.Fd = -1;
      }
      return;
    }
    const size_t first = c.Index / GROUP * GROUP;
    c.Framer.Feed(block, static_cast<size_t>(n), [&](const uint8_t* aPacket, size_t aSize) {
      // The second bound covers a last group that is not full yet; closed members are skipped.
      for (size_t to = first; to < first + GROUP && to < FConns.size(); ++to)
        if (to != c.Index && FConns[to]->Fd >= 0) Append(*FConns[to], aPacket, aSize);
    });
  }
  void Append(TConn& c, const uint8_t* aData, size_t aSize) {
    c.Out.insert(c.Out.end(), aData, aData + aSize);
    MarkDirty(c);
  }
  // The flag keeps a connection in FDirty at most once, however many packets are queued for it in
  // a pass.
  void MarkDirty(TConn& c) {
    if (!c.Dirty) FDirty.push_back(&c);
    c.Dirty = true;
  }
  void Write(TConn& c) {
    const size_t pending = c.Out.size() - c.Head;
    if (pending > 0) {
      // Counts attempts, so a send that finds the socket full is included.
      ++FWrites;
      const ssize_t n = ::send(c.Fd, c.Out.data() + c.Head, pending, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) c.Head += static_cast<size_t>(n);
    }
    // Bytes left over mean the socket is full. If 600 of 1000 pending bytes are taken, Head
    // becomes 600, the connection counts as blocked and later passes leave it alone until
    // EPOLLOUT.
    c.Blocked = c.Head < c.Out.size();
    if (!c.Blocked) {
      c.Out.clear();
      c.Head = 0;
    }
    // Changes the registration only when the state flips. EPOLLOUT must not stay on while there is
    // nothing to write, since level-triggered epoll would then report the socket in every pass.
    if (c.Blocked != c.WatchOut) {
      epoll_event ev{};
      ev.events = EPOLLIN | (c.Blocked ? uint32_t{EPOLLOUT} : 0u);
      ev.data.ptr = &c;
      ::epoll_ctl(FEpoll, EPOLL_CTL_MOD, c.Fd, &ev);
      c.WatchOut = c.Blocked;
    }
  }

  int FListen;
  int FEpoll;
  std::vector<std::unique_ptr<TConn>> FConns;
  std::vector<TConn*> FDirty;
  uint64_t FWrites = 0;
};

// Runs a relay's passes on a thread of its own, pinned to CPU 0.
class TServerThread {
 public:
  explicit TServerThread(std::function<std::unique_ptr<TRelay>()> aMake) {
    // The relay is made, run and destroyed on this thread, so it needs no locking. The constructor
    // returns only once the relay exists, so callers can connect right away.
    FThread = std::thread([this, aMake] {
      PinTo(0);
      auto relay = aMake();
      FReady = true;
      while (!FStop) {
        relay->Pass();
        // Published as atomics so that other threads never touch the relay. Relaxed order is
        // enough, as no other data is read on the strength of these numbers.
        FWrites.store(relay->WriteCalls(), std::memory_order_relaxed);
        FConnections.store(relay->Connections(), std::memory_order_relaxed);
      }
    });
    while (!FReady) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The CPU clock of this one thread, which leaves out the load threads in the same process. It
    // can be read only while the thread lives, so figures must be taken before destruction.
    pthread_getcpuclockid(FThread.native_handle(), &FClock);
  }
  ~TServerThread() {
    FStop = true;
    FThread.join();
  }
  uint64_t CpuNs() const {
    timespec ts{};
    clock_gettime(FClock, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
  }
  uint64_t Writes() const { return FWrites.load(std::memory_order_relaxed); }
  size_t Connections() const { return FConnections.load(std::memory_order_relaxed); }

 private:
  // Started in the constructor's body, when the flags and counters declared below it are already
  // initialised.
  std::thread FThread;
  std::atomic<bool> FReady{false}, FStop{false};
  std::atomic<uint64_t> FWrites{0};
  std::atomic<size_t> FConnections{0};
  clockid_t FClock{};
};

// A blocking connect returns after the handshake, so calling it in a row fixes the order in which
// the server accepts. A non-blocking one returns at once with EINPROGRESS, and readiness tells the
// rest. Any other failure ends the benchmark.
int ConnectClient(uint16_t aPort, bool aBlocking) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | (aBlocking ? 0 : SOCK_NONBLOCK), 0);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(aPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

// Checks about once per millisecond, and once more after the last sleep so that a late success
// still counts.
bool WaitFor(const std::function<bool()>& aDone, int aMs) {
  for (int i = 0; i < aMs; ++i) {
    if (aDone()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return aDone();
}

// A delivery is one packet reaching one receiver, so a packet in a full group of 8 makes 7 of
// them. Fewer than one write per delivery means that packets were gathered.
struct TLoadFigures {
  double DeliveriesPerSecond = 0;
  double P50Us = 0, P99Us = 0, P999Us = 0, MaxUs = 0;
  double CpuUsPerDelivery = 0;
  double WritesPerDelivery = 0;
};

// Clients in groups of GROUP, each keeping IN_FLIGHT packets to the rest of its group under way.
// A payload carries the sender's index and its send time.
TLoadFigures RunLoad(const std::function<std::unique_ptr<TRelay>(uint16_t)>& aMake, int aClients,
                     size_t aPayload, double aSeconds) {
  const uint16_t port = FreePort();
  TServerThread server([&] { return aMake(port); });
  std::vector<int> fds;
  for (int i = 0; i < aClients; ++i) fds.push_back(ConnectClient(port, true));  // accept order = index
  // Load may start only when every member is connected: a packet relayed to a missing member would
  // never be counted as delivered, and its sender's window would stay partly shut.
  if (!WaitFor([&] { return server.Connections() == static_cast<size_t>(aClients); }, 10000)) {
    std::fprintf(stderr, "the server accepted only %zu clients\n", server.Connections());
    std::exit(1);
  }
  // One divisor serves all senders, which fits when the client count is a multiple of GROUP, as
  // the default 1000 is with 125 groups.
  const int receivers = std::min(GROUP, aClients) - 1;
  // Indexed by sender but raised by whichever load thread receives the packet; this is how a
  // sender learns that its window has room.
  std::vector<std::atomic<uint64_t>> delivered(static_cast<size_t>(aClients));
  std::atomic<uint64_t> windowDeliveries{0};
  // One vector per load thread, so samples are added without a lock and merged after the join.
  std::vector<std::vector<uint32_t>> latencies(LOAD_THREADS);
  // The first 300 ms fill the windows and queues and are left out of the figures.
  const uint64_t warmEnd = NowNs() + 300000000u;
  const uint64_t end = warmEnd + static_cast<uint64_t>(aSeconds * 1e9);
  uint64_t cpuStart = 0, writesStart = 0;
  std::atomic<bool> windowOpen{false};

  auto load = [&](int aThread) {
    PinTo(2 + aThread);
    const int ep = ::epoll_create1(0);
    struct TOwn {
      int Index;
      TFramer Framer;
      std::vector<uint8_t> Out;
      size_t Head = 0;
      uint64_t Sent = 0;
    };
    std::vector<TOwn> own;
    // Thread 1 takes clients 1, 5, 9 and so on, which spreads each group of eight over all four
    // threads. own must not grow after this loop, because epoll keeps pointers to its elements.
    for (int i = aThread; i < aClients; i += LOAD_THREADS) own.push_back(TOwn{i, {}, {}, 0, 0});
    for (auto& o : own) {
      ::fcntl(fds[o.Index], F_SETFL, O_NONBLOCK);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = &o;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, fds[o.Index], &ev);
    }
    // The payload must have at least 12 bytes: the sender's index goes to offset 12 and the send
    // time to offsets 16 to 23.
    std::vector<uint8_t> packet(12 + aPayload, 0);
    uint8_t block[65536];
    auto& samples = latencies[aThread];
    // The greeting: 4 bytes that are no packet, skipped before framing starts.
    std::vector<int> greetingLeft(own.size(), 4);
    while (NowNs() < end) {
      for (auto& o : own) {
        // The division rounds down, so a partly delivered packet still counts as under way. With 7
        // receivers, 10 sent and 48 delivered give 10 - 6 = 4 and sending stops; the 49th delivery
        // makes it 3 and lets one more out.
        while (o.Sent - delivered[o.Index].load(std::memory_order_relaxed) / receivers < IN_FLIGHT) {
          // Both relays route by the connection a packet came in on, so the recipient field is
          // only carried along.
          const int32_t sender = o.Index, recipient = -1;
          const uint32_t length = static_cast<uint32_t>(aPayload);
          // Taken when the packet is queued, so the latency includes any time it waits in Out.
          const uint64_t now = NowNs();
          std::memcpy(packet.data(), &sender, 4);
          std::memcpy(packet.data() + 4, &recipient, 4);
          std::memcpy(packet.data() + 8, &length, 4);
          std::memcpy(packet.data() + 12, &sender, 4);
          std::memcpy(packet.data() + 16, &now, 8);
          o.Out.insert(o.Out.end(), packet.begin(), packet.end());
          ++o.Sent;
        }
        if (o.Out.size() > o.Head) {
          const ssize_t n = ::send(fds[o.Index], o.Out.data() + o.Head, o.Out.size() - o.Head, MSG_NOSIGNAL);
          // A full socket is no error here: the rest stays in Out and is tried again in the next
          // round, which comes after at most about a millisecond of waiting.
          if (n > 0) o.Head += static_cast<size_t>(n);
          if (o.Head == o.Out.size()) o.Out.clear(), o.Head = 0;
        }
      }
      epoll_event events[256];
      const int n = ::epoll_wait(ep, events, 256, 1);
      // Read once per round, so all packets of a round are treated alike.
      const bool counting = windowOpen.load(std::memory_order_relaxed);
      for (int i = 0; i < n; ++i) {
        auto& o = *static_cast<TOwn*>(events[i].data.ptr);
        const size_t slot = static_cast<size_t>(&o - own.data());
        // At most four reads per event keep one busy socket from holding up the others; epoll
        // reports what remains.
        for (int reads = 0; reads < 4; ++reads) {
          ssize_t got = ::recv(fds[o.Index], block, sizeof block, 0);
          if (got <= 0) break;
          const uint8_t* p = block;
          // The greeting may arrive torn: if 2 bytes come first, both are skipped and 2 remain to
          // skip. Passing them to the framer would shift every later header.
          const int skip = std::min<int>(greetingLeft[slot], static_cast<int>(got));
          greetingLeft[slot] -= skip;
          p += skip;
          got -= skip;
          // One time for everything in this read, so packets handled later in the block are not
          // charged for the handling of earlier ones.
          const uint64_t now = NowNs();
          o.Framer.Feed(p, static_cast<size_t>(got), [&](const uint8_t* aPacket, size_t) {
            int32_t from;
            uint64_t sentAt;
            std::memcpy(&from, aPacket + 12, 4);
            std::memcpy(&sentAt, aPacket + 16, 8);
            delivered[static_cast<size_t>(from)].fetch_add(1, std::memory_order_relaxed);
            if (counting) {
              windowDeliveries.fetch_add(1, std::memory_order_relaxed);
              samples.push_back(static_cast<uint32_t>((now - sentAt) / 1000));
            }
          });
        }
      }
    }
    ::close(ep);
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < LOAD_THREADS; ++t) threads.emplace_back(load, t);
  while (NowNs() < warmEnd) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The starting values are taken just before the window opens, so that CPU time, writes and
  // deliveries cover nearly the same span.
  cpuStart = server.CpuNs();
  writesStart = server.Writes();
  windowOpen = true;
  const uint64_t windowStart = NowNs();
  while (NowNs() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  windowOpen = false;
  // Divides by the time that really passed, since the sleeps can overshoot the planned end.
  const double window = static_cast<double>(NowNs() - windowStart) / 1e9;
  const uint64_t cpu = server.CpuNs() - cpuStart;
  const uint64_t writes = server.Writes() - writesStart;
  // The threads use the sockets and fill latencies, so they must be finished before the sockets
  // are closed and the samples merged.
  for (auto& t : threads) t.join();
  for (int fd : fds) ::close(fd);

  std::vector<uint32_t> all;
  for (auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  TLoadFigures f;
  const double count = static_cast<double>(windowDeliveries.load());
  f.DeliveriesPerSecond = count / window;
  // Picks the sample at rank q * n, rounded down and capped at the last: with 1000 samples the
  // median is all[500]. Needs the sorted order; no samples give 0.
  auto at = [&](double q) {
    return all.empty() ? 0.0 : static_cast<double>(all[std::min(all.size() - 1, static_cast<size_t>(q * all.size()))]);
  };
  f.P50Us = at(0.5);
  f.P99Us = at(0.99);
  f.P999Us = at(0.999);
  f.MaxUs = all.empty() ? 0.0 : all.back();
  f.CpuUsPerDelivery = count > 0 ? static_cast<double>(cpu) / 1000.0 / count : 0;
  f.WritesPerDelivery = count > 0 ? static_cast<double>(writes) / count : 0;
  return f;
}

// The column widths match those of the heading that main prints.
void PrintLoad(const char* aName, const TLoadFigures& f) {
  std::printf("  %-10s %12.0f %9.0f %9.0f %9.0f %9.0f %10.3f %10.3f\n", aName, f.DeliveriesPerSecond, f.P50Us,
              f.P99Us, f.P999Us, f.MaxUs, f.CpuUsPerDelivery, f.WritesPerDelivery);
}

// aCount clients connect at once; the time until the last one has its greeting. Then, with them
// idle: the server's memory per connection and its CPU time per second.
void RunStormAndIdle(int aCount) {
  const uint16_t port = FreePort();
  TServerThread server([&] { return std::make_unique<TTransportRelay>(port); });
  // Taken when the relay already exists, so the difference is mostly what the connections add. The
  // heap is that of the whole process, so the small fds and done vectors count too.
  const size_t heapBefore = HeapInUse();
  const uint64_t start = NowNs();
  std::vector<int> fds;
  // Non-blocking, so the handshakes overlap instead of running one after the other.
  for (int i = 0; i < aCount; ++i) fds.push_back(ConnectClient(port, false));
  const int ep = ::epoll_create1(0);
  for (size_t i = 0; i < fds.size(); ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev);
  }
  int greeted = 0;
  std::vector<char> done(fds.size(), 0);
  // Gives up after 20 seconds; the printed count then shows how many were greeted.
  while (greeted < aCount && NowNs() - start < 20000000000u) {
    epoll_event events[512];
    const int n = ::epoll_wait(ep, events, 512, 10);
    for (int i = 0; i < n; ++i) {
      const size_t k = events[i].data.u64;
      int32_t handle;
      // Only a full 4-byte greeting counts. The client is then taken out of epoll, as it has
      // nothing more to wait for.
      if (!done[k] && ::recv(fds[k], &handle, 4, 0) == 4) {
        done[k] = 1;
        ++greeted;
        ::epoll_ctl(ep, EPOLL_CTL_DEL, fds[k], nullptr);
      }
    }
  }
  const double stormMs = static_cast<double>(NowNs() - start) / 1e6;
  // Lets the server finish the work of the storm, so that it does not leak into the idle figures.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const size_t heapAfter = HeapInUse();
  const uint64_t cpu0 = server.CpuNs();
  // Exactly one second is asked for, so the CPU difference can be printed as time per second
  // without dividing.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const uint64_t cpu1 = server.CpuNs();
  std::printf("connection storm: %d of %d clients greeted in %.1f ms\n", greeted, aCount, stormMs);
  std::printf("idle: %d connections, %.0f bytes of heap per connection (the kernel's socket memory "
              "not included), server CPU %.1f ms per second\n",
              aCount, (static_cast<double>(heapAfter) - static_cast<double>(heapBefore)) / aCount,
              static_cast<double>(cpu1 - cpu0) / 1e6);
  ::close(ep);
  for (int fd : fds) ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  // The bare forwarder alone, as a process of its own on a given port, for benchmarks that
  // drive it from outside next to the server program (qz_program_bench --forwarder).
  if (argc > 2 && std::strcmp(argv[1], "--forward") == 0) {
    TBareForwarder forwarder(static_cast<uint16_t>(std::atoi(argv[2])));
    // Runs until the process is killed; each pass waits up to a millisecond in epoll, so an idle
    // forwarder does not spin.
    for (;;) forwarder.Pass();
  }
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 1000;
  std::printf("relay at saturation: %d clients in groups of %d, %d packets in flight each, to the "
              "other members; server pinned to CPU 0, %d load threads; %.1f s per workload\n",
              clients, GROUP, IN_FLIGHT, LOAD_THREADS, seconds);
  // Small packets bring out the cost per packet, larger ones add the cost of copying bytes.
  for (size_t payload : {size_t{64}, size_t{1024}}) {
    std::printf("payload %zu bytes:\n  %-10s %12s %9s %9s %9s %9s %10s %10s\n", payload, "server", "deliveries/s",
                "p50 us", "p99 us", "p99.9 us", "max us", "cpu us/dlv", "writes/dlv");
    // The two servers run one after the other, each with fresh clients, because both are pinned to
    // CPU 0 and would otherwise compete for it.
    const TLoadFigures bare = RunLoad([](uint16_t p) { return std::make_unique<TBareForwarder>(p); }, clients,
                                      payload, seconds);
    PrintLoad("forwarder", bare);
    const TLoadFigures ours = RunLoad([](uint16_t p) { return std::make_unique<TTransportRelay>(p); }, clients,
                                      payload, seconds);
    PrintLoad("transport", ours);
    // Deliveries above 1 favour the transport, and so does a p99 below 1.
    std::printf("  transport/forwarder: deliveries %.2f, p99 %.2f\n",
                bare.DeliveriesPerSecond > 0 ? ours.DeliveriesPerSecond / bare.DeliveriesPerSecond : 0.0,
                bare.P99Us > 0 ? ours.P99Us / bare.P99Us : 0.0);
  }
  RunStormAndIdle(2000);
  RunStormAndIdle(5000);
  return 0;
}
