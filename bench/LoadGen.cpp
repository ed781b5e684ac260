// Relay load generator against the real server program and, in the same run, against the bare
// epoll forwarder of the transport benchmark (groups of 8 in accept order, framing only, output
// gathered per pass). Both run as processes of their own, pinned to one CPU; the generator's
// threads are pinned to the other CPUs. It prints figures and asserts nothing.
//
//   qz_loadgen [--server PATH] [--forwarder PATH] [--clients 1000] [--room-size 8]
//              [--seconds 5] [--idle 10000] [--threads N] [--server-cpu 1] [--only program|forwarder]
//              [--ping-interval MS]   (the program's PingMeasurementInterval, default 1000)
//
// Relay workloads: every client sends to NET_ADDRESS_OTHERS, with 64-byte and 1 KiB payloads,
// at saturation (4 packets of each client in flight) and at fixed rates of 20 and 5 packets a
// second per client. Idle workload: many connections that joined no room, for the server's
// memory per connection and the duration of one ping round.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "QZ_NetworkTypes.h"
#include "ServerProcess.h"
#include "Swarm.h"  // NowNs

using namespace qzbench;

namespace {

constexpr int IN_FLIGHT = 4;
constexpr size_t READ_CHUNK = 65536;
constexpr int READS_PER_EVENT = 4;
constexpr int32_t RAW_FIRST_HANDLE = 15;  // what the forwarder's clients put in the sender field
constexpr uint64_t MS = 1000000ull;
constexpr uint64_t SEC = 1000000000ull;
// A relayed payload: kind byte, sender id, sequence number, send time, flags, then the fill.
constexpr size_t PAYLOAD_FIXED = 18;
constexpr uint8_t FLAG_IN_WINDOW = 1;

void Die(const std::string& aWhy) {
  std::fprintf(stderr, "qz_loadgen: %s\n", aWhy.c_str());
  std::exit(1);
}

void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint64_t Get64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// ---------------------------------------------------------------------------------------------
// CPUs: the server gets one, the generator's threads the others (never the server's siblings).

std::vector<int> ParseCpuList(const std::string& aText) {
  std::vector<int> out;
  std::stringstream in(aText);
  for (std::string part; std::getline(in, part, ',');) {
    const size_t dash = part.find('-');
    const int a = std::atoi(part.c_str());
    const int b = dash == std::string::npos ? a : std::atoi(part.c_str() + dash + 1);
    for (int c = a; c <= b; ++c) out.push_back(c);
  }
  return out;
}

struct TCpuPlan {
  int ServerCpu = -1;
  std::vector<int> LoadCpus;
};

TCpuPlan PlanCpus(int aServerCpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  std::vector<int> usable;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) usable.push_back(c);
  if (usable.size() < 3) Die("needs at least 3 CPUs");
  TCpuPlan plan;
  plan.ServerCpu = std::find(usable.begin(), usable.end(), aServerCpu) != usable.end() ? aServerCpu : usable[1];
  std::ifstream f("/sys/devices/system/cpu/cpu" + std::to_string(plan.ServerCpu) + "/topology/thread_siblings_list");
  std::string siblings;
  std::getline(f, siblings);
  std::vector<int> apart = ParseCpuList(siblings.empty() ? std::to_string(plan.ServerCpu) : siblings);
  apart.push_back(plan.ServerCpu);
  for (int c : usable)
    if (std::find(apart.begin(), apart.end(), c) == apart.end()) plan.LoadCpus.push_back(c);
  return plan;
}

void PinThread(int aCpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(aCpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

void PinProcess(pid_t aPid, int aCpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(aCpu, &set);
  if (sched_setaffinity(aPid, sizeof set, &set) != 0) Die("cannot pin the server");
}

// ---------------------------------------------------------------------------------------------
// What /proc tells of the server process.

// A port below the range handed out to outgoing connections that nothing listens on.
uint16_t FreeListenPort() {
  for (unsigned i = 0, p = 20000 + static_cast<unsigned>(getpid()) % 10000; i < 500; ++i, ++p) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(p));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free && p < 32768) return static_cast<uint16_t>(p);
    if (p >= 32767) p = 19999;
  }
  Die("no free port below 32768");
  return 0;
}

// The number of write system calls the process has made (syscw of /proc/PID/io).
uint64_t WriteCallsOf(pid_t aPid) {
  std::ifstream f("/proc/" + std::to_string(aPid) + "/io");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("syscw:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  return 0;
}

// The transport writes with send(), which syscw does not count (it counts the write family
// only), so its sends are counted by perf on the syscall tracepoints, enabled for the window.
class TSendCounter {
 public:
  explicit TSendCounter(pid_t aPid) {
    char tmpl[] = "/tmp/qz-loadgen-perf-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd >= 0) ::close(fd);
    FOutput = tmpl;
    int ctl[2], ack[2];
    if (::pipe(ctl) != 0 || ::pipe(ack) != 0) return;
    const std::string control = "fd:" + std::to_string(ctl[0]) + "," + std::to_string(ack[1]);
    const std::string pid = std::to_string(aPid);
    FPerf = ::fork();
    if (FPerf == 0) {
      ::close(ctl[1]);
      ::close(ack[0]);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execlp("perf", "perf", "stat", "-x,", "-o", FOutput.c_str(), "-D", "-1", "--control", control.c_str(), "-e",
               "syscalls:sys_enter_sendto,syscalls:sys_enter_sendmsg", "-p", pid.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(ctl[0]);
    ::close(ack[1]);
    FCtl = ctl[1];
    FAck = ack[0];
  }
  ~TSendCounter() {
    Finish();
    ::unlink(FOutput.c_str());
  }
  TSendCounter(const TSendCounter&) = delete;
  TSendCounter& operator=(const TSendCounter&) = delete;

  bool Enable() { return Command("enable\n"); }
  bool Disable() { return Command("disable\n"); }
  // Ends perf and returns the calls it counted, or -1 when it could not count.
  long long Finish() {
    if (FPerf > 0) {
      ::kill(FPerf, SIGINT);
      int status = 0;
      ::waitpid(FPerf, &status, 0);
      FPerf = -1;
      if (FOk) {
        std::ifstream f(FOutput);
        FCount = 0;
        for (std::string line; std::getline(f, line);)
          if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) FCount += std::atoll(line.c_str());
      }
    }
    if (FCtl >= 0) ::close(FCtl), ::close(FAck);
    FCtl = FAck = -1;
    return FCount;
  }

 private:
  bool Command(const char* aText) {
    if (FCtl < 0 || ::write(FCtl, aText, std::strlen(aText)) < 0) return FOk = false;
    pollfd p{FAck, POLLIN, 0};
    char ack[8];
    FOk = FOk && ::poll(&p, 1, 5000) == 1 && ::read(FAck, ack, sizeof ack) > 0;
    return FOk;
  }

  std::string FOutput;
  pid_t FPerf = -1;
  int FCtl = -1, FAck = -1;
  bool FOk = true;
  long long FCount = -1;
};

// ---------------------------------------------------------------------------------------------
// The server under test: the program, or the bare forwarder, in a temporary folder.

class TTarget {
 public:
  TTarget(const std::string& aBinary, bool aRaw, int aCpu, int aConnections, int aPingIntervalMs) : FProc(aBinary), FRaw(aRaw) {
    FPort = FreeListenPort();
    const uint64_t fdLimit = static_cast<uint64_t>(aConnections) + 512;
    if (aRaw) {
      FProc.Start(fdLimit, {"--forward", std::to_string(FPort)});
    } else {
      std::ofstream f(FProc.SettingsPath(), std::ios::binary | std::ios::trunc);
      f << "[Server]\nServerPort=" << FPort << "\nAnnounceDedicatedServer=0\nMaxRooms=1000\n"
        << "HTMLStatusFile=\nAutoKickTimeout=60\nPingMeasurementInterval=" << aPingIntervalMs << "\n"
        << "MasterServerAddressNew=http://127.0.0.1:9/\n";
      f.close();
      FProc.Start(fdLimit);
    }
    PinProcess(FProc.Pid(), aCpu);
  }
  bool Raw() const { return FRaw; }
  uint16_t Port() const { return FPort; }
  pid_t Pid() const { return FProc.Pid(); }
  bool Alive() { return FProc.Alive(); }
  double CpuSeconds() const { return FProc.CpuSeconds(); }
  long RssKiB() const { return FProc.VmRSSKiB(); }
  uint64_t WriteCalls() const { return WriteCallsOf(FProc.Pid()); }
  const char* Name() const { return FRaw ? "forwarder" : "program"; }

 private:
  TServerProcess FProc;
  bool FRaw;
  uint16_t FPort = 0;
};

// ---------------------------------------------------------------------------------------------
// Clients and the threads that drive them.

enum class TMode : uint8_t { Quiet, Saturate, Rate };

// What the main thread asks of the workers; a new epoch is a new request.
struct TShared {
  std::atomic<uint64_t> Epoch{0};
  std::atomic<TMode> Mode{TMode::Quiet};
  std::atomic<uint32_t> Payload{64};
  std::atomic<double> Rate{0};
  std::atomic<uint64_t> StartNs{0};
  std::atomic<bool> Window{false};
  std::atomic<bool> RecordPings{false};
  std::atomic<bool> Stop{false};
  std::vector<std::atomic<uint64_t>> Delivered;  // by sender id
  std::vector<int> Receivers;                    // by sender id: members of its group but itself
  std::vector<int> Slot;                         // by sender id: its place in its group
  explicit TShared(size_t aClients) : Delivered(aClients), Receivers(aClients, 0), Slot(aClients, 0) {}
};

struct TConn {
  uint32_t Id = 0;
  int Fd = -1;
  int32_t Handle = 0;  // from mk_IndexOnServer, or the forwarder's index
  int32_t Room = -1;   // the room joined, or the forwarder's group
  bool Greeted = false;
  bool Refused = false;
  int RawGreetingLeft = 4;
  uint8_t RawGreeting[4] = {0, 0, 0, 0};
  std::vector<uint8_t> In;
  std::vector<uint8_t> Out;
  size_t OutHead = 0;
  uint64_t Sent = 0;
  uint64_t NextSendNs = 0;
  uint32_t NextSeq[16] = {};  // receive side, by the sender's slot in the group
};

// Fill byte i of a payload is (seed + i) mod 256: a window into this repeating pattern.
struct TPattern {
  uint8_t Bytes[256 + 11000];
  TPattern() {
    for (size_t i = 0; i < sizeof Bytes; ++i) Bytes[i] = static_cast<uint8_t>(i);
  }
};
const TPattern PATTERN;

uint8_t SeedOf(uint32_t aId, uint32_t aSeq) { return static_cast<uint8_t>(aId * 7u + aSeq); }

struct TWorkerFigures {
  std::atomic<uint64_t> WindowSent{0};
  std::atomic<uint64_t> WindowDelivered{0};  // packets sent in the window, delivered
  std::atomic<uint64_t> ReceivedInWindow{0};
  std::atomic<uint64_t> Errors{0};  // out of order, lost, corrupt, misframed, refused
  std::vector<uint32_t> LatencyUs;
  std::vector<uint64_t> PingArrivals;
  std::string FirstError;
};

class TWorker {
 public:
  TWorker(TShared& aShared, bool aRaw) : FShared(aShared), FRaw(aRaw), FEpoll(::epoll_create1(EPOLL_CLOEXEC)) {}
  ~TWorker() { ::close(FEpoll); }
  TWorker(const TWorker&) = delete;
  TWorker& operator=(const TWorker&) = delete;

  void Add(TConn& c) {
    FConns.push_back(&c);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &c;
    ::epoll_ctl(FEpoll, EPOLL_CTL_ADD, c.Fd, &ev);
  }
  void Queue(TConn& c, const void* aData, size_t aLength) {
    const auto* p = static_cast<const uint8_t*>(aData);
    c.Out.insert(c.Out.end(), p, p + aLength);
  }
  void SendJoin(TConn& c, int32_t aRoom) {
    uint8_t b[17];
    Put32(b, static_cast<uint32_t>(c.Handle));
    Put32(b + 4, static_cast<uint32_t>(NET_ADDRESS_SERVER));
    Put32(b + 8, 5);
    b[12] = static_cast<uint8_t>(TQZMessageKind::mk_JoinRoom);
    Put32(b + 13, static_cast<uint32_t>(aRoom));
    Queue(c, b, sizeof b);
  }

  // One pass: generate what the current request asks for, write, wait at most aTimeoutMs, read.
  void Pass(int aTimeoutMs) {
    const uint64_t epoch = FShared.Epoch.load(std::memory_order_acquire);
    if (epoch != FEpoch) Begin(epoch);
    const uint64_t now = NowNs();
    if (FMode == TMode::Saturate) {
      for (TConn* c : FConns) {
        const uint64_t receivers = static_cast<uint64_t>(std::max(1, FShared.Receivers[c->Id]));
        while (c->Sent - FShared.Delivered[c->Id].load(std::memory_order_relaxed) / receivers < IN_FLIGHT)
          AppendRelay(*c, NowNs());
      }
    } else if (FMode == TMode::Rate) {
      for (TConn* c : FConns)
        while (c->NextSendNs <= now) {
          AppendRelay(*c, NowNs());
          c->NextSendNs += FInterval;
        }
    }
    for (TConn* c : FConns) Flush(*c);
    epoll_event events[512];
    const int n = ::epoll_wait(FEpoll, events, 512, aTimeoutMs);
    for (int i = 0; i < n; ++i) Read(*static_cast<TConn*>(events[i].data.ptr));
    Acked.store(FEpoch, std::memory_order_release);
  }

  TWorkerFigures Figures;
  std::atomic<uint64_t> Acked{0};

 private:
  void Begin(uint64_t aEpoch) {
    FEpoch = aEpoch;
    FMode = FShared.Mode.load();
    FPayload = FShared.Payload.load();
    FWindow = FShared.Window.load();
    FRecordPings = FShared.RecordPings.load();
    const double rate = FShared.Rate.load();
    if (FMode == TMode::Rate) {
      FInterval = static_cast<uint64_t>(1e9 / rate);
      const uint64_t start = FShared.StartNs.load();
      const double n = static_cast<double>(FShared.Delivered.size());
      // Every client at its own phase, so the offered load is smooth, not one burst a period.
      for (TConn* c : FConns)
        c->NextSendNs = start + static_cast<uint64_t>(static_cast<double>(c->Id) / n * static_cast<double>(FInterval));
    }
  }

  void Fail(const std::string& aWhat) {
    if (Figures.Errors.fetch_add(1) == 0) Figures.FirstError = aWhat;
  }

  void AppendRelay(TConn& c, uint64_t aNow) {
    const size_t at = c.Out.size();
    c.Out.resize(at + 12 + FPayload);
    uint8_t* p = c.Out.data() + at;
    const uint32_t seq = static_cast<uint32_t>(c.Sent);
    Put32(p, static_cast<uint32_t>(c.Handle));
    Put32(p + 4, static_cast<uint32_t>(NET_ADDRESS_OTHERS));
    Put32(p + 8, FPayload);
    p[12] = static_cast<uint8_t>(TQZMessageKind::mk_Commands);
    Put32(p + 13, c.Id);
    Put32(p + 17, seq);
    std::memcpy(p + 21, &aNow, 8);
    p[29] = FWindow ? FLAG_IN_WINDOW : 0;
    std::memcpy(p + 12 + PAYLOAD_FIXED, PATTERN.Bytes + SeedOf(c.Id, seq), FPayload - PAYLOAD_FIXED);
    ++c.Sent;
    if (FWindow) Figures.WindowSent.fetch_add(1, std::memory_order_relaxed);
  }

  void Flush(TConn& c) {
    if (c.OutHead >= c.Out.size()) return;
    const ssize_t n = ::send(c.Fd, c.Out.data() + c.OutHead, c.Out.size() - c.OutHead, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) c.OutHead += static_cast<size_t>(n);
    else if (n < 0 && errno != EAGAIN && errno != EINTR) Fail("send failed: " + std::string(std::strerror(errno)));
    if (c.OutHead == c.Out.size()) {
      c.Out.clear();
      c.OutHead = 0;
    }
  }

  void Read(TConn& c) {
    for (int r = 0; r < READS_PER_EVENT; ++r) {
      const ssize_t n = ::recv(c.Fd, FScratch.data(), READ_CHUNK, MSG_DONTWAIT);
      if (n == 0) {
        Fail("the server ended a connection");
        ::epoll_ctl(FEpoll, EPOLL_CTL_DEL, c.Fd, nullptr);
        return;
      }
      if (n < 0) break;
      // Whole packets are read straight from the block; only a torn one is kept.
      if (c.In.empty()) {
        const size_t used = Parse(c, FScratch.data(), static_cast<size_t>(n));
        c.In.assign(FScratch.data() + used, FScratch.data() + n);
      } else {
        c.In.insert(c.In.end(), FScratch.data(), FScratch.data() + n);
        const size_t used = Parse(c, c.In.data(), c.In.size());
        c.In.erase(c.In.begin(), c.In.begin() + static_cast<ptrdiff_t>(used));
      }
      if (static_cast<size_t>(n) < READ_CHUNK) break;
    }
  }

  // Returns the bytes used: the forwarder's greeting and every whole packet.
  size_t Parse(TConn& c, const uint8_t* aData, size_t aLength) {
    size_t pos = 0;
    if (FRaw && c.RawGreetingLeft > 0) {
      const size_t take = std::min<size_t>(aLength, static_cast<size_t>(c.RawGreetingLeft));
      std::memcpy(c.RawGreeting + 4 - c.RawGreetingLeft, aData, take);
      c.RawGreetingLeft -= static_cast<int>(take);
      pos += take;
      if (c.RawGreetingLeft == 0) {
        c.Handle = RAW_FIRST_HANDLE + static_cast<int32_t>(Get32(c.RawGreeting));
        c.Greeted = true;
      }
    }
    const uint64_t now = NowNs();
    while (aLength - pos >= 12) {
      const uint8_t* p = aData + pos;
      const int32_t sender = static_cast<int32_t>(Get32(p));
      const uint32_t length = Get32(p + 8);
      if (length > static_cast<uint32_t>(MAX_PACKET_SIZE)) {
        Fail("misframed stream");
        return aLength;
      }
      if (aLength - pos < 12 + size_t{length}) break;
      if (sender == NET_ADDRESS_SERVER) OnServerMessage(c, p + 12, length, now);
      else OnRelay(c, p + 12, length, now);
      pos += 12 + length;
    }
    return pos;
  }

  void OnServerMessage(TConn& c, const uint8_t* p, uint32_t aLength, uint64_t aNow) {
    if (aLength == 0) return;
    switch (static_cast<TQZMessageKind>(p[0])) {
      case TQZMessageKind::mk_IndexOnServer:
        if (aLength >= 5) c.Handle = static_cast<int32_t>(Get32(p + 1));
        c.Greeted = true;
        break;
      case TQZMessageKind::mk_ConnectedToRoom:
        if (aLength >= 5) c.Room = static_cast<int32_t>(Get32(p + 1));
        break;
      case TQZMessageKind::mk_Ping: {
        if (FRecordPings) Figures.PingArrivals.push_back(aNow);
        uint8_t b[13];
        Put32(b, static_cast<uint32_t>(c.Handle));
        Put32(b + 4, static_cast<uint32_t>(NET_ADDRESS_SERVER));
        Put32(b + 8, 1);
        b[12] = static_cast<uint8_t>(TQZMessageKind::mk_Pong);
        Queue(c, b, sizeof b);
        break;
      }
      case TQZMessageKind::mk_RefuseToJoin:
      case TQZMessageKind::mk_Kicked:
        c.Refused = true;
        Fail("the server refused or kicked client " + std::to_string(c.Id));
        break;
      default:
        break;  // the greeting's other messages, ping lists, hand-overs
    }
  }

  void OnRelay(TConn& c, const uint8_t* p, uint32_t aLength, uint64_t aNow) {
    if (aLength < PAYLOAD_FIXED) {
      Fail("short relayed packet");
      return;
    }
    const uint32_t from = Get32(p + 1), seq = Get32(p + 5);
    const uint64_t sentAt = Get64(p + 9);
    if (from >= FShared.Delivered.size()) {
      Fail("relayed packet from an unknown sender");
      return;
    }
    uint32_t& expected = c.NextSeq[FShared.Slot[from] & 15];
    if (seq != expected) Fail("packet " + std::to_string(seq) + " of client " + std::to_string(from) +
                              " arrived where " + std::to_string(expected) + " was due");
    expected = seq + 1;
    if (std::memcmp(p + PAYLOAD_FIXED, PATTERN.Bytes + SeedOf(from, seq), aLength - PAYLOAD_FIXED) != 0)
      Fail("corrupt relayed packet");
    FShared.Delivered[from].fetch_add(1, std::memory_order_relaxed);
    if (p[17] & FLAG_IN_WINDOW) Figures.WindowDelivered.fetch_add(1, std::memory_order_relaxed);
    if (FWindow) {
      Figures.ReceivedInWindow.fetch_add(1, std::memory_order_relaxed);
      Figures.LatencyUs.push_back(static_cast<uint32_t>((aNow - sentAt) / 1000));
    }
  }

  TShared& FShared;
  bool FRaw;
  int FEpoll;
  std::vector<TConn*> FConns;
  uint64_t FEpoch = 0;
  TMode FMode = TMode::Quiet;
  uint32_t FPayload = 64;
  bool FWindow = false;
  bool FRecordPings = false;
  uint64_t FInterval = SEC;
  std::vector<uint8_t> FScratch = std::vector<uint8_t>(READ_CHUNK);
};

// Connects without waiting for the handshake; a refused connection is retried while the target
// is still starting (it must not see a probe connection: the forwarder counts every accept).
int ConnectTo(uint16_t aPort) {
  const uint64_t until = NowNs() + 10 * SEC;
  for (;;) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(aPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
      return fd;
    }
    const int err = errno;
    ::close(fd);
    if (err != ECONNREFUSED || NowNs() > until) Die("connect: " + std::string(std::strerror(err)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Every client and the threads that serve them, against one target.
class TLoad {
 public:
  TLoad(TTarget& aTarget, int aClients, const TCpuPlan& aCpus, int aThreads)
      : FTarget(aTarget), FShared(static_cast<size_t>(aClients)), FCpus(aCpus), FThreads(aThreads) {
    for (int i = 0; i < aClients; ++i) {
      FConns.push_back(std::make_unique<TConn>());
      FConns.back()->Id = static_cast<uint32_t>(i);
    }
  }
  ~TLoad() {
    FShared.Stop = true;
    for (auto& t : FRunning) t.join();
    for (auto& c : FConns)
      if (c->Fd >= 0) ::close(c->Fd);
  }

  // Connects every client and puts it in its room (program) or learns its group (forwarder).
  // Done on the calling thread: rooms must be made one after the other.
  void Setup(int aRoomSize) {
    TWorker setup(FShared, FTarget.Raw());
    auto pollUntil = [&](auto&& aDone, const char* aWhat) {
      const uint64_t until = NowNs() + 60 * SEC;
      while (!aDone()) {
        setup.Pass(1);
        if (setup.Figures.Errors.load() || NowNs() > until || !FTarget.Alive())
          Die(std::string("setup failed while ") + aWhat + ": " + setup.Figures.FirstError);
      }
    };
    auto connect = [&](TConn& c) {
      c.Fd = ConnectTo(FTarget.Port());
      setup.Add(c);
    };
    const int n = static_cast<int>(FConns.size());
    if (FTarget.Raw() || aRoomSize <= 0) {
      // The forwarder's groups are fixed by accept order; its greeting tells each client its place.
      for (int i = 0; i < n; i += 256) {
        for (int k = i; k < std::min(n, i + 256); ++k) connect(*FConns[k]);
        pollUntil([&] {
          for (int k = i; k < std::min(n, i + 256); ++k)
            if (!FConns[k]->Greeted) return false;
          return true;
        }, "connecting");
      }
      if (aRoomSize > 0)
        for (auto& c : FConns) c->Room = (c->Handle - RAW_FIRST_HANDLE) / aRoomSize;
    } else {
      // Every accepted join sends a ping list to every connection, so clients connect just
      // before they join: the lists stay as short as the server is at that moment.
      const int rooms = (n + aRoomSize - 1) / aRoomSize;
      auto join = [&](int aFrom, int aTo) {
        for (int k = aFrom; k < aTo; ++k) connect(*Order(k, rooms, aRoomSize));
        pollUntil([&] {
          for (int k = aFrom; k < aTo; ++k)
            if (!Order(k, rooms, aRoomSize)->Greeted) return false;
          return true;
        }, "greeting");
        for (int k = aFrom; k < aTo; ++k) {
          TConn& c = *Order(k, rooms, aRoomSize);
          setup.SendJoin(c, static_cast<int32_t>(c.Id) / aRoomSize);
        }
        pollUntil([&] {
          for (int k = aFrom; k < aTo; ++k) {
            TConn& c = *Order(k, rooms, aRoomSize);
            if (c.Room != static_cast<int32_t>(c.Id) / aRoomSize) return false;
          }
          return true;
        }, "joining");
      };
      for (int r = 0; r < rooms; ++r) join(r, r + 1);  // a join to the room count makes the next room
      for (int k = rooms; k < n; k += 25) join(k, std::min(n, k + 25));
    }
    // Group sizes and places, for the in-flight count and the receivers' order checks.
    if (aRoomSize > 0) {
      std::vector<int> members;
      for (auto& c : FConns) {
        const size_t g = static_cast<size_t>(c->Room);
        if (members.size() <= g) members.resize(g + 1, 0);
        FShared.Slot[c->Id] = members[g]++;
      }
      for (auto& c : FConns) FShared.Receivers[c->Id] = members[static_cast<size_t>(c->Room)] - 1;
      for (int m : members)
        if (m != aRoomSize) Die("a group of " + std::to_string(m) + " clients, not " + std::to_string(aRoomSize));
    }
    // Drain what the setup left in flight before the threads take over.
    for (int i = 0; i < 50; ++i) setup.Pass(1);
    if (setup.Figures.Errors.load()) Die("setup failed: " + setup.Figures.FirstError);
  }

  // Hands the clients to the pinned threads, each with an epoll of its own.
  void StartThreads() {
    const int threads = std::min<int>(FThreads, static_cast<int>(FCpus.LoadCpus.size()));
    for (int t = 0; t < threads; ++t) FWorkers.push_back(std::make_unique<TWorker>(FShared, FTarget.Raw()));
    for (size_t i = 0; i < FConns.size(); ++i) FWorkers[i % FWorkers.size()]->Add(*FConns[i]);
    for (size_t t = 0; t < FWorkers.size(); ++t)
      FRunning.emplace_back([this, t] {
        PinThread(FCpus.LoadCpus[t % FCpus.LoadCpus.size()]);
        while (!FShared.Stop.load(std::memory_order_relaxed)) FWorkers[t]->Pass(1);
      });
  }

  // Publishes a new request and waits until every worker has made at least one pass under it.
  void Request(TMode aMode, uint32_t aPayload, double aRate, bool aWindow, bool aRecordPings) {
    FShared.Mode = aMode;
    FShared.Payload = aPayload;
    FShared.Rate = aRate;
    FShared.Window = aWindow;
    FShared.RecordPings = aRecordPings;
    FShared.StartNs = NowNs();
    const uint64_t epoch = FShared.Epoch.fetch_add(1) + 1;
    for (auto& w : FWorkers)
      while (w->Acked.load(std::memory_order_acquire) < epoch) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }

  uint64_t Delivered() const {
    uint64_t n = 0;
    for (auto& d : FShared.Delivered) n += d.load();
    return n;
  }
  // Read while the workers are quiet: their send counts no longer move.
  uint64_t Expected() const {
    uint64_t n = 0;
    for (auto& c : FConns) n += c->Sent * static_cast<uint64_t>(FShared.Receivers[c->Id]);
    return n;
  }
  // Waits until everything sent has arrived everywhere (bounded); false when some did not.
  bool Drain(int aTimeoutMs) {
    const uint64_t until = NowNs() + static_cast<uint64_t>(aTimeoutMs) * MS;
    while (NowNs() < until) {
      if (Delivered() >= Expected()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Delivered() >= Expected();
  }
  std::vector<std::unique_ptr<TWorker>>& Workers() { return FWorkers; }

 private:
  // Founders of every room first, then the rest room by room.
  TConn* Order(int k, int aRooms, int aRoomSize) {
    if (k < aRooms) return FConns[static_cast<size_t>(k * aRoomSize)].get();
    const int rest = k - aRooms, perRoom = aRoomSize - 1;
    return FConns[static_cast<size_t>(rest / perRoom * aRoomSize + 1 + rest % perRoom)].get();
  }

  TTarget& FTarget;
  TShared FShared;
  TCpuPlan FCpus;
  int FThreads;
  std::vector<std::unique_ptr<TConn>> FConns;
  std::vector<std::unique_ptr<TWorker>> FWorkers;
  std::vector<std::thread> FRunning;
};

// ---------------------------------------------------------------------------------------------
// Workloads and their figures.

struct TRelayFigures {
  double Offered = 0;  // deliveries per second asked for (fixed rates), 0 at saturation
  double DeliveriesPerSecond = 0;
  double P50 = 0, P99 = 0, P999 = 0, Max = 0;  // microseconds
  double CpuUsPerDelivery = 0;
  double WritesPerDelivery = 0;
  uint64_t WindowExpected = 0, WindowDelivered = 0;
  uint64_t Errors = 0;
  std::string FirstError;
};

struct TWorkload {
  const char* Name;
  TMode Mode;
  double Rate;
};
const TWorkload WORKLOADS[] = {{"saturation", TMode::Saturate, 0}, {"20/s", TMode::Rate, 20}, {"5/s", TMode::Rate, 5}};
const uint32_t PAYLOADS[] = {64, 1024};

double Quantile(const std::vector<uint32_t>& aSorted, double q) {
  if (aSorted.empty()) return 0;
  return aSorted[std::min(aSorted.size() - 1, static_cast<size_t>(q * static_cast<double>(aSorted.size())))];
}

TRelayFigures RunRelay(TLoad& aLoad, TTarget& aTarget, const TWorkload& w, uint32_t aPayload, double aSeconds,
                       int aClients) {
  // Warm up outside the window, then measure, then stop sending and let everything arrive.
  aLoad.Request(w.Mode, aPayload, w.Rate, false, false);
  TSendCounter sends(aTarget.Pid());
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  for (auto& wk : aLoad.Workers()) {
    wk->Figures.LatencyUs.clear();
    wk->Figures.WindowSent = 0;
    wk->Figures.WindowDelivered = 0;
    wk->Figures.ReceivedInWindow = 0;
  }
  // The workers only touch their figures inside a pass; clearing them between requests is safe
  // because the next request waits for a pass that has seen it.
  const double cpu0 = aTarget.CpuSeconds();
  const uint64_t writes0 = aTarget.WriteCalls();
  const bool counting = sends.Enable();
  const uint64_t t0 = NowNs();
  aLoad.Request(w.Mode, aPayload, w.Rate, true, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(aSeconds * 1000)));
  aLoad.Request(w.Mode, aPayload, w.Rate, false, false);
  const double window = static_cast<double>(NowNs() - t0) / 1e9;
  const double cpu = aTarget.CpuSeconds() - cpu0;
  const uint64_t fileWrites = aTarget.WriteCalls() - writes0;
  const long long socketWrites = counting && sends.Disable() ? sends.Finish() : -1;
  aLoad.Request(TMode::Quiet, aPayload, 0, false, false);
  const bool drained = aLoad.Drain(10000);

  TRelayFigures f;
  std::vector<uint32_t> all;
  uint64_t received = 0, windowSent = 0;
  for (auto& wk : aLoad.Workers()) {
    all.insert(all.end(), wk->Figures.LatencyUs.begin(), wk->Figures.LatencyUs.end());
    received += wk->Figures.ReceivedInWindow.load();
    windowSent += wk->Figures.WindowSent.load();
    f.WindowDelivered += wk->Figures.WindowDelivered.load();
    f.Errors += wk->Figures.Errors.load();
    if (f.FirstError.empty()) f.FirstError = wk->Figures.FirstError;
  }
  // Every sender's group has the same size when the clients fill their rooms.
  const int receivers = 7;
  f.WindowExpected = windowSent * static_cast<uint64_t>(receivers);
  if (!drained && f.Errors == 0) f.FirstError = "not everything sent arrived within 10 s";
  std::sort(all.begin(), all.end());
  f.Offered = w.Mode == TMode::Rate ? w.Rate * aClients * receivers : 0;
  f.DeliveriesPerSecond = static_cast<double>(received) / window;
  f.P50 = Quantile(all, 0.5);
  f.P99 = Quantile(all, 0.99);
  f.P999 = Quantile(all, 0.999);
  f.Max = all.empty() ? 0 : all.back();
  f.CpuUsPerDelivery = received ? cpu * 1e6 / static_cast<double>(received) : 0;
  f.WritesPerDelivery = received && socketWrites >= 0
                            ? static_cast<double>(fileWrites + static_cast<uint64_t>(socketWrites)) / static_cast<double>(received)
                            : -1;
  return f;
}

struct TIdleFigures {
  int Connections = 0;
  double BytesPerConnection = 0;
  std::vector<double> RoundSpreadMs;  // first to last mk_Ping arrival of each whole round
  double CpuMsPerSecond = 0;
};

TIdleFigures RunIdle(TTarget& aTarget, int aCount, const TCpuPlan& aCpus, int aThreads, double aSeconds) {
  TIdleFigures f;
  f.Connections = aCount;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  TLoad load(aTarget, aCount, aCpus, aThreads);
  // The first client waits for the target to listen; measure from a server that does.
  const long rss0 = aTarget.RssKiB();
  load.Setup(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  f.BytesPerConnection = static_cast<double>(aTarget.RssKiB() - rss0) * 1024.0 / aCount;
  if (aTarget.Raw()) return f;
  load.StartThreads();
  load.Request(TMode::Quiet, 64, 0, false, true);
  const double cpu0 = aTarget.CpuSeconds();
  const uint64_t t0 = NowNs();
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(aSeconds * 1000)));
  f.CpuMsPerSecond = (aTarget.CpuSeconds() - cpu0) * 1000 / (static_cast<double>(NowNs() - t0) / 1e9);
  load.Request(TMode::Quiet, 64, 0, false, false);
  std::vector<uint64_t> arrivals;
  for (auto& w : load.Workers())
    arrivals.insert(arrivals.end(), w->Figures.PingArrivals.begin(), w->Figures.PingArrivals.end());
  std::sort(arrivals.begin(), arrivals.end());
  // Rounds come a second apart; a gap of 200 ms separates them. Only whole rounds count.
  for (size_t i = 0; i < arrivals.size();) {
    size_t j = i + 1;
    while (j < arrivals.size() && arrivals[j] - arrivals[j - 1] < 200 * MS) ++j;
    if (static_cast<int>(j - i) == aCount) f.RoundSpreadMs.push_back(static_cast<double>(arrivals[j - 1] - arrivals[i]) / 1e6);
    i = j;
  }
  return f;
}

// The ratio, printed as "-" where the forwarder has no figure.
std::string Ratio(double aProgram, double aForwarder) {
  if (aForwarder <= 0) return "-";
  char b[32];
  std::snprintf(b, sizeof b, "%.2f", aProgram / aForwarder);
  return b;
}

struct TOptions {
  std::string Server, Forwarder, Only;
  int Clients = 1000;
  int RoomSize = 8;
  double Seconds = 5;
  int Idle = 10000;
  int Threads = 8;
  int ServerCpu = 1;
  int PingIntervalMs = 1000;  // the program's default
};

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const fs::path self = fs::read_symlink("/proc/self/exe").parent_path();
  TOptions o;
  o.Server = (self.parent_path() / "Vesk_DedicatedServer").string();
  o.Forwarder = (self / "qz_bench_transport").string();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--server") o.Server = v;
    else if (k == "--forwarder") o.Forwarder = v;
    else if (k == "--clients") o.Clients = std::stoi(v);
    else if (k == "--room-size") o.RoomSize = std::stoi(v);
    else if (k == "--seconds") o.Seconds = std::stod(v);
    else if (k == "--idle") o.Idle = std::stoi(v);
    else if (k == "--threads") o.Threads = std::stoi(v);
    else if (k == "--server-cpu") o.ServerCpu = std::stoi(v);
    else if (k == "--only") o.Only = v;
    else if (k == "--ping-interval") o.PingIntervalMs = std::stoi(v);
    else Die("unknown option " + k);
  }
  if (o.RoomSize != 8 || o.Clients % o.RoomSize != 0) Die("clients fill rooms of 8");
  if (RaiseDescriptorLimit() < static_cast<rlim_t>(o.Idle) + 256) Die("the descriptor limit is too low for the idle connections");

  const TCpuPlan cpus = PlanCpus(o.ServerCpu);
  // The main thread stays off the server's CPU too; the target gets its own after it starts.
  {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus.LoadCpus) CPU_SET(c, &set);
    sched_setaffinity(0, sizeof set, &set);
  }
  const int threads = std::min<int>(o.Threads, static_cast<int>(cpus.LoadCpus.size()));
  std::printf("server pinned to CPU %d; %d generator threads on CPUs", cpus.ServerCpu, threads);
  for (int t = 0; t < threads; ++t) std::printf(" %d", cpus.LoadCpus[static_cast<size_t>(t)]);
  std::printf("\n%d clients in rooms of %d sending to NET_ADDRESS_OTHERS; %.1f s per workload; program's ping "
              "interval %d ms\n", o.Clients, o.RoomSize, o.Seconds, o.PingIntervalMs);

  // [target][payload][workload]
  TRelayFigures relay[2][2][3];
  TIdleFigures idle[2];
  const bool runs[2] = {o.Only != "forwarder", o.Only != "program"};
  for (int t = 0; t < 2; ++t) {
    if (!runs[t]) continue;
    const bool raw = t == 1;
    {
      TTarget target(raw ? o.Forwarder : o.Server, raw, cpus.ServerCpu, o.Clients, o.PingIntervalMs);
      TLoad load(target, o.Clients, cpus, threads);
      load.Setup(o.RoomSize);
      load.StartThreads();
      for (int p = 0; p < 2; ++p)
        for (int w = 0; w < 3; ++w) {
          TRelayFigures& f = relay[t][p][w];
          f = RunRelay(load, target, WORKLOADS[w], PAYLOADS[p], o.Seconds, o.Clients);
          std::printf("%-9s %4u B %-10s %10.0f dlv/s  p50 %7.0f  p99 %7.0f  p99.9 %7.0f  max %7.0f us  "
                      "%6.3f cpu us/dlv  %6.4f writes/dlv  %s\n",
                      target.Name(), PAYLOADS[p], WORKLOADS[w].Name, f.DeliveriesPerSecond, f.P50, f.P99, f.P999,
                      f.Max, f.CpuUsPerDelivery, f.WritesPerDelivery,
                      f.Errors ? ("ERRORS " + std::to_string(f.Errors) + ": " + f.FirstError).c_str()
                      : f.WindowDelivered == f.WindowExpected ? "all delivered"
                      : ("delivered " + std::to_string(f.WindowDelivered) + " of " + std::to_string(f.WindowExpected)).c_str());
          std::fflush(stdout);
        }
    }
    TTarget target(raw ? o.Forwarder : o.Server, raw, cpus.ServerCpu, o.Idle, o.PingIntervalMs);
    idle[t] = RunIdle(target, o.Idle, cpus, threads, o.Seconds);
    std::printf("%-9s %d idle connections: %.0f bytes per connection", target.Name(), o.Idle,
                idle[t].BytesPerConnection);
    if (!raw) {
      std::printf(", server CPU %.1f ms per second, ping rounds (first to last mk_Ping) ms:", idle[t].CpuMsPerSecond);
      for (double s : idle[t].RoundSpreadMs) std::printf(" %.1f", s);
    }
    std::printf("\n");
    std::fflush(stdout);
  }

  // The table for the README: program, forwarder and their ratio side by side.
  std::printf("\n| payload | load | program dlv/s | forwarder dlv/s | ratio | program p50/p99/p99.9/max us |"
              " forwarder p50/p99/p99.9/max us | p99 ratio | cpu us/dlv program/forwarder |"
              " writes/dlv program/forwarder | all delivered |\n|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (int p = 0; p < 2; ++p)
    for (int w = 0; w < 3; ++w) {
      const TRelayFigures &a = relay[0][p][w], &b = relay[1][p][w];
      auto complete = [](const TRelayFigures& f) {
        return f.Errors == 0 && f.WindowDelivered == f.WindowExpected && f.WindowExpected > 0;
      };
      std::printf("| %u B | %s | %.0f | %.0f | %s | %.0f / %.0f / %.0f / %.0f | %.0f / %.0f / %.0f / %.0f | %s |"
                  " %.3f / %.3f | %.4f / %.4f | %s / %s |\n",
                  PAYLOADS[p], WORKLOADS[w].Name, a.DeliveriesPerSecond, b.DeliveriesPerSecond,
                  Ratio(a.DeliveriesPerSecond, b.DeliveriesPerSecond).c_str(), a.P50, a.P99, a.P999, a.Max, b.P50,
                  b.P99, b.P999, b.Max, Ratio(a.P99, b.P99).c_str(), a.CpuUsPerDelivery, b.CpuUsPerDelivery,
                  a.WritesPerDelivery, b.WritesPerDelivery, complete(a) ? "yes" : "NO", complete(b) ? "yes" : "NO");
    }
  std::printf("\n| %d idle connections | program | forwarder | ratio |\n|---|---|---|---|\n", o.Idle);
  std::printf("| memory per connection (VmRSS) | %.0f B | %.0f B | %s |\n", idle[0].BytesPerConnection,
              idle[1].BytesPerConnection, Ratio(idle[0].BytesPerConnection, idle[1].BytesPerConnection).c_str());
  std::string rounds;
  for (double s : idle[0].RoundSpreadMs) rounds += (rounds.empty() ? "" : ", ") + std::to_string(s).substr(0, 5);
  std::printf("| one ping round, first to last mk_Ping (ms) | %s | - | - |\n", rounds.c_str());
  std::printf("| server CPU, one round a second (ms per second) | %.1f | - | - |\n", idle[0].CpuMsPerSecond);

  // The targets: saturation at 0.8 of the forwarder; fixed rates complete, p99 within 1.5 times.
  if (runs[0] && runs[1]) {
    std::printf("\ntargets:\n");
    for (int p = 0; p < 2; ++p)
      for (int w = 0; w < 3; ++w) {
        const TRelayFigures &a = relay[0][p][w], &b = relay[1][p][w];
        const bool complete = a.Errors == 0 && a.WindowDelivered == a.WindowExpected;
        const bool met = WORKLOADS[w].Mode == TMode::Saturate
                             ? a.DeliveriesPerSecond >= 0.8 * b.DeliveriesPerSecond
                             : complete && a.P99 <= 1.5 * b.P99;
        std::printf("  %4u B %-10s %s\n", PAYLOADS[p], WORKLOADS[w].Name, met ? "met" : "MISSED");
      }
  }
  return 0;
}
