// Soak with injected faults, connection storm, descriptor exhaustion and hostile clients, all
// against the real server program running in a temporary folder on a free loopback port.
//
//   qz_soak --server PATH [--seconds N] [--phases storm,joinstorm,fdlimit,soak,hostile] [--clients 300]
//           [--rooms 40] [--rate PACKETS_PER_CLIENT_PER_SECOND] [--storm 2000] [--seed N]
//           [--memory-bound-kib N] [--attacks abcdefghi] [--join-loop-rate LOOPS_PER_SECOND]
//
// Exits 0 when every phase held, 1 when one did not; prints a summary table per phase.
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ServerProcess.h"
#include "Swarm.h"

using namespace qzbench;

namespace {

struct TOptions {
  std::string Server;
  int Seconds = 60;
  std::string Phases = "storm,joinstorm,fdlimit,soak,hostile";
  std::string Attacks = "abcdefghi";
  int Clients = 300;
  int Rooms = 40;
  double Rate = 10;
  int Storm = 2000;
  uint32_t Seed = 7;
  long MemoryBoundKiB = 64 * 1024;
  // Attack d's loops a second; 0 runs each loop as soon as the last has ended, as fast as the
  // server answers.
  double JoinLoopRate = 0;
};

constexpr uint64_t MS = 1000000ull;
constexpr uint64_t SEC = 1000000000ull;

void Row(const char* aName, const std::string& aValue) { std::printf("  %-34s %s\n", aName, aValue.c_str()); }
void Row(const char* aName, uint64_t aValue) { Row(aName, std::to_string(aValue)); }

bool Report(const char* aPhase, TSwarm& aSwarm, std::vector<std::string> aFailures) {
  for (const auto& f : aSwarm.Failures()) aFailures.push_back(f);
  if (aSwarm.FailureCount() > aSwarm.Failures().size())
    aFailures.push_back("... " + std::to_string(aSwarm.FailureCount() - aSwarm.Failures().size()) + " more");
  std::printf("  %-34s %s\n", "result", aFailures.empty() ? "PASS" : "FAIL");
  for (const auto& f : aFailures) std::printf("    %s: %s\n", aPhase, f.c_str());
  std::fflush(stdout);
  return aFailures.empty();
}

std::string Ms(double aMs) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f ms", aMs);
  return b;
}

// ---------------------------------------------------------------------------------------------
// A restarted server's clients all come back at once: every one of them must be greeted
// without waiting for TCP's retransmissions of a refused handshake.
// The crowd that joins at once: below 1703 connections, so that every join's ping list still
// fits a packet and is sent to every connection.
constexpr int CROWD = 1500;

bool RunStorm(const TOptions& o, bool aJoin) {
  const int count = aJoin ? CROWD : o.Storm;
  TServerProcess srv(o.Server);
  srv.WriteSettings({{"HTMLStatusFile", ""}});
  srv.Start(static_cast<uint64_t>(count) + 512);
  std::vector<std::string> failures;
  if (!srv.WaitListening(10000)) failures.push_back("the server did not listen");
  TSwarm swarm(srv.Port());
  swarm.KnownNames = {"Vesk Morvik Server"};
  uint64_t greeted = 0, worst = 0;
  swarm.OnGreeted = [&](TClient& c) {
    ++greeted;
    worst = std::max(worst, c.GreetedNs - c.ConnectNs);
  };
  uint64_t t0 = NowNs();
  for (int i = 0; i < count && failures.empty(); ++i) swarm.Connect(false);
  uint64_t connected = NowNs();
  swarm.PollUntil([&] { return greeted == static_cast<uint64_t>(count); }, 10000);
  uint64_t all = NowNs() - t0;
  uint64_t dropped = 0;
  long joinPeak = 0;
  if (aJoin) {
    // Then every one of them asks for the same room at once, as a restarted server's players do.
    for (auto& c : swarm.Clients()) swarm.Join(*c, 0);
    swarm.PollUntil([&] {
      for (auto& c : swarm.Clients())
        if (c->State != TClientState::Member && c->Fd >= 0) return false;
      return true;
    }, 30000);
    for (auto& c : swarm.Clients()) dropped += c->Fd < 0 ? 1 : 0;
    joinPeak = srv.VmHWMKiB();
  }
  // Keep them a moment so a ping round runs over all of them, then let them go.
  swarm.PollUntil([] { return false; }, 1500);
  for (auto& c : swarm.Clients()) swarm.Close(*c);
  swarm.PollUntil([&] {
    for (auto& c : swarm.Clients()) if (c->Fd >= 0) return false;
    return true;
  }, 5000);
  bool alive = srv.Alive();
  int restarts = srv.Restarts();
  std::printf("\nconnection storm: %d clients connecting at once%s\n", count,
              aJoin ? ", then all joining one room" : "");
  Row("connect calls issued in", Ms(static_cast<double>(connected - t0) / 1e6));
  Row("clients greeted", greeted);
  Row("all greeted after", Ms(static_cast<double>(all) / 1e6));
  Row("slowest single greeting", Ms(static_cast<double>(worst) / 1e6));
  if (aJoin) {
    Row("clients dropped after joining", dropped);
    Row("peak memory (VmHWM)", std::to_string(joinPeak) + " KiB");
  }
  Row("restarts", static_cast<uint64_t>(restarts));
  if (dropped) failures.push_back(std::to_string(dropped) + " clients lost their connection while joining");
  if (greeted != static_cast<uint64_t>(count)) failures.push_back("not every client was greeted");
  if (all > SEC) failures.push_back("greeting every client took longer than one second");
  if (!alive) failures.push_back("the server died");
  if (restarts) failures.push_back("the server restarted");
  return Report("storm", swarm, failures);
}

// ---------------------------------------------------------------------------------------------
// With few descriptors, connections beyond the limit must neither crash the server, nor flood
// its log, nor disturb the clients it already serves; once descriptors are free it accepts again.
bool RunFdLimit(const TOptions& o) {
  constexpr int LIMIT = 64, HEALTHY = 20, EXTRA = 300;
  TServerProcess srv(o.Server);
  srv.WriteSettings({{"HTMLStatusFile", ""}});
  srv.Start(LIMIT);
  std::vector<std::string> failures;
  if (!srv.WaitListening(10000)) failures.push_back("the server did not listen");
  TSwarm swarm(srv.Port());
  swarm.KnownNames = {"Vesk Morvik Server"};
  std::vector<std::pair<TClient*, int32_t>> batch;
  for (int i = 0; i < HEALTHY; ++i) batch.push_back({&swarm.Connect(true), 0});
  if (!swarm.JoinAll(batch, 20, 5000)) failures.push_back("the served clients could not join");
  swarm.ObserverId = 0;
  auto traffic = [&](int aRounds) {
    for (int r = 0; r < aRounds; ++r) {
      for (auto& c : swarm.Clients())
        if (c->Stable && c->Fd >= 0) {
          swarm.SendRelay(*c, TChannel::All, nullptr, 64, true);
          swarm.SendRelay(*c, TChannel::Direct, swarm.Clients()[(c->Id + 1) % HEALTHY].get(), 32, true);
        }
      swarm.Poll(5);
    }
    swarm.PollUntil([&] { return swarm.Stats().StrictArrived >= swarm.Stats().StrictExpected; }, 5000);
  };
  traffic(10);
  size_t logBefore = srv.Log().size();
  int linesBefore = CountOf(srv.Log(), "\n");

  // Far more connection attempts than descriptors left.
  std::vector<int> extra;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(srv.Port());
  for (int i = 0; i < EXTRA; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) break;
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    extra.push_back(fd);
  }
  // The served clients go on meanwhile and must lose nothing.
  uint64_t until = NowNs() + 3 * SEC;
  while (NowNs() < until) traffic(5);
  long fdsInUse = 0;
  {
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(srv.Pid()) + "/fd", ec);
         it != std::filesystem::directory_iterator(); ++it)
      ++fdsInUse;
  }
  std::string during = srv.Log().substr(logBefore);
  int linesDuring = CountOf(srv.Log(), "\n") - linesBefore;
  for (int fd : extra) close(fd);

  // Descriptors are free again: a new client must be served.
  bool again = false;
  swarm.OnGreeted = [&](TClient&) { again = true; };
  uint64_t t0 = NowNs();
  swarm.Connect(false);
  swarm.PollUntil([&] { return again; }, 10000);
  double againMs = static_cast<double>(NowNs() - t0) / 1e6;
  traffic(5);
  bool alive = srv.Alive();
  int restarts = srv.Restarts();
  uint64_t lost = swarm.Stats().StrictExpected - std::min(swarm.Stats().StrictExpected, swarm.Stats().StrictArrived);

  std::printf("\ndescriptor exhaustion: descriptor limit %d, %d clients served, %d more connection attempts\n",
              LIMIT, HEALTHY, EXTRA);
  Row("descriptors in use at the limit", static_cast<uint64_t>(fdsInUse));
  Row("log lines during the episode", static_cast<uint64_t>(linesDuring));
  Row("served clients' packets", swarm.Stats().StrictArrived);
  Row("losses", lost);
  Row("new client greeted after", Ms(againMs));
  Row("restarts", static_cast<uint64_t>(restarts));
  if (linesDuring > 10) failures.push_back("the log grew by " + std::to_string(linesDuring) + " lines:\n" + during.substr(0, 2000));
  if (lost) failures.push_back(std::to_string(lost) + " packets of served clients lost");
  if (!again) failures.push_back("no new client was accepted once descriptors were free");
  if (!alive) failures.push_back("the server died");
  if (restarts) failures.push_back("the server restarted");
  for (auto& c : swarm.Clients())
    if (c->Stable && c->Fd < 0) failures.push_back("served client " + std::to_string(c->Handle) + " was dropped");
  return Report("fdlimit", swarm, failures);
}

// ---------------------------------------------------------------------------------------------
// The soak: rooms full of clients relaying checked traffic while others misbehave.
struct TFaults {
  uint64_t Resets = 0, Leaves = 0, Kicks = 0, BogusKicks = 0, Stalls = 0, Corrupt = 0, Refused = 0, AnyRoom = 0,
           Handovers = 0, Rewrites = 0, GameInfos = 0, BadGameInfos = 0, InfoQueries = 0, Joins = 0;
};

class TSoak {
 public:
  explicit TSoak(const TOptions& o) : O(o), Srv(o.Server), Rng(o.Seed) {}

  bool Run() {
    Srv.WriteSettings(Settings());
    Srv.Start(8192);
    std::vector<std::string> failures;
    if (!Srv.WaitListening(10000)) {
      std::printf("soak: the server did not listen\n");
      return false;
    }
    Swarm = std::make_unique<TSwarm>(Srv.Port());
    TSwarm& s = *Swarm;
    s.KnownNames = {Name()};
    s.KnownWelcomes = {Welcome()};
    s.LatencySampleEvery = 8;
    s.OnEnded = [&](TClient& c) {
      if (Running && !c.Stable && c.Room >= 0) Pending.push_back(NowNs() + 200 * MS);
    };
    if (!Bootstrap()) failures.push_back("the rooms could not be filled");
    uint64_t start = NowNs(), end = start + static_cast<uint64_t>(O.Seconds) * SEC;
    uint64_t lastTick = start, nextFault = start, nextSample = start, nextRewrite = start + 7 * SEC;
    std::vector<uint64_t> handoverAt;
    for (size_t i = 0; i < HandoverRooms.size(); ++i)
      handoverAt.push_back(start + (end - start) * (2 + i) / (HandoverRooms.size() + 4));
    Running = true;
    while (NowNs() < end && Srv.Alive()) {
      uint64_t now = NowNs();
      double dt = static_cast<double>(now - lastTick) / 1e9;
      lastTick = now;
      Traffic(dt);
      if (now >= nextFault) {
        Faults();
        nextFault = now + 100 * MS;
      }
      for (size_t i = 0; i < handoverAt.size(); ++i)
        if (handoverAt[i] && now >= handoverAt[i]) {
          Handover(HandoverRooms[i]);
          handoverAt[i] = 0;
        }
      if (now >= nextRewrite && now + 9 * SEC < end) {
        Rewrite();
        nextRewrite = now + 7 * SEC;
      }
      while (!Pending.empty() && Pending.front() <= now) {
        Pending.erase(Pending.begin());
        Replace();
      }
      if (now >= nextSample) {
        Sample();
        nextSample = now + SEC;
      }
      s.Poll(2);
    }
    Running = false;
    bool alive = Srv.Alive();
    // Drain: nothing more is sent; everything strict must arrive.
    bool drained = s.PollUntil([&] { return s.Stats().StrictArrived >= s.Stats().StrictExpected; }, 20000);
    s.PollUntil([] { return false; }, 1000);
    Sample();
    Verify(failures, alive, drained);
    Print(start, end);
    return Report("soak", s, failures);
  }

 private:
  TKeyValues Settings() const {
    // Each rewrite also moves the timers and the status files, which a reload applies at once.
    const bool odd = Generation % 2 != 0;
    return {{"MaxRooms", std::to_string(O.Rooms + 8)},
            {"AutoKickTimeout", odd ? "25" : "20"},
            {"PingMeasurementInterval", odd ? "700" : "1000"},
            {"HTMLStatusFile", odd ? "status-b.html" : "status.html"},
            {"ServerName", Name()},
            {"WelcomeMessage", Welcome()}};
  }
  std::string Name() const { return "Soak Server " + std::to_string(Generation); }
  std::string Welcome() const { return "Welcome to soak " + std::to_string(Generation); }

  template <class T>
  T& Pick(std::vector<T>& v) { return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(Rng)]; }
  double Uniform() { return std::uniform_real_distribution<double>(0, 1)(Rng); }
  int Between(int a, int b) { return std::uniform_int_distribution<int>(a, b)(Rng); }

  bool Bootstrap() {
    TSwarm& s = *Swarm;
    // Per room: its founder (the first member and so its host), stable members, churn members.
    // Founders connect first, stable members next, churn last, so handles rise in that order and
    // a host's successor is always the room's earliest stable member.
    std::vector<std::pair<TClient*, int32_t>> batch;
    for (int r = 0; r < O.Rooms; ++r) {
      bool handover = r % 7 == 3;
      if (handover) HandoverRooms.push_back(r);
      batch.push_back({&s.Connect(!handover), r});
    }
    if (!s.JoinAll(batch, 1, 10000)) return false;
    constexpr int STABLE_PER_ROOM = 4;
    int founders = O.Rooms - static_cast<int>(HandoverRooms.size());
    int stable = O.Rooms * STABLE_PER_ROOM - founders;
    int churn = O.Clients - O.Rooms - stable;
    for (int k = 0; k < 2; ++k) {
      batch.clear();
      for (int i = 0; i < (k == 0 ? stable : churn); ++i) {
        int room = i % O.Rooms;
        TClient& c = s.Connect(k == 0);
        if (k == 0 && room % 4 == 1 && i / O.Rooms == 1) Corrupters.push_back(c.Id);
        batch.push_back({&c, room});
      }
      if (!s.JoinAll(batch, 20, 10000)) return false;
    }
    for (auto& c : s.Clients())
      if (c->Stable) {
        s.ObserverId = c->Id;
        break;
      }
    // Each client starts at its own phase, so that the load is smooth, not one burst a period.
    for (auto& c : s.Clients()) c->SendCredit = Uniform();
    s.OnGreeted = [&](TClient& c) {
      ++Faults_.Joins;
      s.Join(c, c.WantedRoom);
    };
    return true;
  }

  TClient* RandomMember(bool aStable, bool aChurn) {
    auto& all = Swarm->Clients();
    for (int tries = 0; tries < 50; ++tries) {
      TClient& c = *Pick(all);
      if (c.Fd < 0 || c.State != TClientState::Member || !c.ExpectedEnd.empty() || c.Paused) continue;
      if ((c.Stable && aStable) || (!c.Stable && aChurn && !IsHandoverFounder(c))) return &c;
    }
    return nullptr;
  }
  bool IsHandoverFounder(const TClient& c) const {
    return c.Id < O.Rooms && std::find(HandoverRooms.begin(), HandoverRooms.end(), c.Id) != HandoverRooms.end();
  }
  bool StrictHost(int32_t aRoom) {
    auto& view = Swarm->HostView();
    auto it = view.find(aRoom);
    if (it == view.end()) return false;
    TClient* h = Swarm->ByHandle(it->second);
    return h && h->Stable && h->Fd >= 0;
  }

  void Traffic(double dt) {
    TSwarm& s = *Swarm;
    auto& all = s.Clients();
    for (auto& cp : all) {
      TClient& c = *cp;
      if (c.Fd < 0 || c.State != TClientState::Member) continue;
      c.SendCredit += O.Rate * dt;
      while (c.SendCredit >= 1) {
        c.SendCredit -= 1;
        double x = Uniform();
        uint16_t fill = static_cast<uint16_t>(Uniform() < 0.01 ? Between(2000, 10000) : Between(0, 400));
        if (x < 0.4) s.SendRelay(c, TChannel::All, nullptr, fill, true);
        else if (x < 0.6) s.SendRelay(c, TChannel::Others, nullptr, fill, true);
        else if (x < 0.75) s.SendRelay(c, TChannel::Host, nullptr, fill, StrictHost(c.Room));
        else {
          TClient* to = RandomMember(Uniform() < 0.8, true);
          if (to) s.SendRelay(c, TChannel::Direct, to, fill, true);
        }
      }
    }
  }

  // One fault draw per 100 ms; the odds give each kind roughly its rate per second.
  void Faults() {
    TSwarm& s = *Swarm;
    auto chance = [&](double perSecond) { return Uniform() < perSecond / 10; };
    if (chance(1.0))
      if (TClient* c = RandomMember(false, true)) {
        s.Reset(*c);
        ++Faults_.Resets;
        Pending.push_back(NowNs() + 200 * MS);
      }
    if (chance(1.0))
      if (TClient* c = RandomMember(false, true)) {
        s.Close(*c);
        ++Faults_.Leaves;
      }
    if (chance(0.7)) {
      // A host throws out a churn member of its room.
      if (TClient* c = RandomMember(false, true)) {
        TClient* host = s.ByHandle(s.HostView()[c->Room]);
        if (host && host->Stable && host->Fd >= 0 && host->Room == c->Room) {
          c->ExpectedEnd = "You were kicked by the host";
          s.SendServerMessage(*host, TQZMessageKind::mk_KickPlayer, c->Handle, "");
          ++Faults_.Kicks;
        }
      }
    }
    if (chance(0.5)) {
      // Kicks that must change nothing: by a member that is not host, or of another room's client.
      TClient* a = RandomMember(true, false);
      TClient* b = RandomMember(true, false);
      if (a && b && a != b) {
        bool aHosts = s.HostView()[a->Room] == a->Handle;
        if (!aHosts || a->Room != b->Room) {
          s.SendServerMessage(*a, TQZMessageKind::mk_KickPlayer, b->Handle, "");
          ++Faults_.BogusKicks;
        }
      }
    }
    if (chance(0.5))
      if (TClient* c = RandomMember(Uniform() < 0.7, true)) {
        s.Stall(*c, static_cast<uint64_t>(Between(2000, 4000)) * MS);
        ++Faults_.Stalls;
      }
    if (chance(0.5)) {
      TClient* c = nullptr;
      if (Uniform() < 0.5 && !Corrupters.empty()) {
        TClient& k = *s.Clients()[Pick(Corrupters)];
        if (k.Fd >= 0 && k.State == TClientState::Member && k.QuietUntil < NowNs()) c = &k;
      } else {
        c = RandomMember(false, true);
      }
      if (c) Corrupt(*c);
    }
    if (chance(0.3)) {
      // Joins the server must refuse: a room that does not exist.
      TClient& c = s.Connect(false);
      c.WantedRoom = Uniform() < 0.5 ? -2 : 1000 + Between(0, 1000);
      c.ExpectedEnd = "Invalid room number";
      ++Faults_.Refused;
    }
    if (chance(0.2)) {
      // Any free room: a new one while the limit allows, then "Server is full".
      TClient& c = s.Connect(false);
      c.WantedRoom = -1;
      ++Faults_.AnyRoom;
    }
    if (chance(0.5))
      if (TClient* c = RandomMember(true, true)) {
        std::string info;
        bool good = Uniform() < 0.7;
        if (good) {
          std::string players = "Ann|Bob|" + std::to_string(c->Handle), map = "Isle";
          info.push_back(1);
          info.push_back(3);
          info.push_back(static_cast<char>(players.size()));
          info.push_back(0);
          info += players;
          info.push_back(static_cast<char>(map.size()));
          info.push_back(0);
          info += map;
          double t = 0.25;
          info.append(reinterpret_cast<const char*>(&t), 8);
          ++Faults_.GameInfos;
        } else {
          // Cut short or with lengths that point past its end.
          int n = Between(0, 13);
          for (int i = 0; i < n; ++i) info.push_back(static_cast<char>(Between(0, 255)));
          ++Faults_.BadGameInfos;
        }
        s.SendServerMessage(*c, TQZMessageKind::mk_SetGameInfo, 0, info);
      }
    if (chance(0.5))
      if (TClient* c = RandomMember(true, true)) {
        s.SendServerMessage(*c, TQZMessageKind::mk_GetServerInfo, 0, "");
        ++Faults_.InfoQueries;
      }
  }

  void Corrupt(TClient& c) {
    // A header the server must refuse: it drops what it held and keeps the client.
    int32_t h[3] = {c.Handle, NET_ADDRESS_ALL, 8};
    switch (Between(0, 4)) {
      case 0: h[1] = 0; break;
      case 1: h[1] = 14; break;
      case 2: h[0] = c.Handle + 1; break;
      case 3: h[2] = 10241; break;
      case 4: h[2] = -1; break;
    }
    c.Tainted = true;
    Swarm->SendRaw(c, h, sizeof h);
    // Nothing more for a while, so the refused header arrives alone and no pong is lost with it.
    Swarm->Quiet(c, 500 * MS);
    ++Faults_.Corrupt;
  }

  void Handover(int32_t aRoom) {
    TClient& founder = *Swarm->Clients()[aRoom];
    if (founder.Fd < 0 || founder.Room != aRoom) return;
    if (Uniform() < 0.5) Swarm->Reset(founder);
    else Swarm->Close(founder);
    ++Faults_.Handovers;
  }

  void Replace() {
    TClient& c = Swarm->Connect(false);
    c.WantedRoom = Between(0, O.Rooms - 1);
  }

  void Rewrite() {
    ++Generation;
    Swarm->KnownNames.push_back(Name());
    Swarm->KnownWelcomes.push_back(Welcome());
    Srv.WriteSettings(Settings());
    ++Faults_.Rewrites;
  }

  void Sample() {
    long hwm = Srv.VmHWMKiB(), rss = Srv.VmRSSKiB();
    PeakHWM = std::max(PeakHWM, hwm);
    PeakRSS = std::max(PeakRSS, rss);
  }

  void Verify(std::vector<std::string>& f, bool alive, bool drained) {
    TSwarm& s = *Swarm;
    auto& st = s.Stats();
    if (!alive) f.push_back("the server died");
    int restarts = Srv.Restarts();
    if (restarts) f.push_back("the server restarted " + std::to_string(restarts) + " times");
    if (!drained || st.StrictArrived != st.StrictExpected)
      f.push_back(std::to_string(st.StrictExpected) + " strict deliveries expected, " + std::to_string(st.StrictArrived) + " arrived");
    if (st.Duplicates) f.push_back(std::to_string(st.Duplicates) + " duplicated or reordered packets");
    if (st.Gaps) f.push_back(std::to_string(st.Gaps) + " packets missing inside strict streams");
    if (st.ByteErrors || st.FramingErrors || st.ProtocolErrors) f.push_back("corrupt or misframed streams");
    if (PeakHWM > O.MemoryBoundKiB)
      f.push_back("peak memory " + std::to_string(PeakHWM) + " KiB above the bound of " + std::to_string(O.MemoryBoundKiB) + " KiB");
    std::map<int32_t, std::vector<TClient*>> members;
    for (auto& c : s.Clients()) {
      if (c->Stable && c->Fd < 0) f.push_back("stable client " + std::to_string(c->Handle) + " is gone");
      if (c->Fd >= 0 && c->State == TClientState::Member) members[c->Room].push_back(c.get());
      if (c->Stable && c->Fd >= 0 && c->ServerName != Name())
        f.push_back("client " + std::to_string(c->Handle) + " still knows the name '" + c->ServerName + "'");
    }
    // Hosting rights end with a member of the room.
    for (auto& [room, list] : members) {
      int32_t host = s.HostView()[room];
      bool ok = std::any_of(list.begin(), list.end(), [&](TClient* c) { return c->Handle == host; });
      if (!ok) f.push_back("room " + std::to_string(room) + " is hosted by " + std::to_string(host) + ", not a member");
      else ++RoomsChecked;
    }
  }

  void Print(uint64_t start, uint64_t end) {
    auto& st = Swarm->Stats();
    auto lat = st.LatencyUs;
    std::sort(lat.begin(), lat.end());
    auto pct = [&](double q) { return lat.empty() ? 0.0 : lat[static_cast<size_t>(q * static_cast<double>(lat.size() - 1))] / 1000.0; };
    double secs = static_cast<double>(end - start) / 1e9;
    std::printf("\nsoak: %d s, %d clients over %d rooms, %.0f packets per client per second\n", O.Seconds, O.Clients,
                O.Rooms, O.Rate);
    Row("relayed packets sent", st.RelaySent);
    Row("relayed packets received", st.RelayReceived);
    Row("relayed bytes received", st.RelayBytesReceived);
    Row("relay throughput", std::to_string(static_cast<uint64_t>(static_cast<double>(st.RelayReceived) / secs)) + " packets/s");
    Row("relay latency p50 / p99", Ms(pct(0.5)) + " / " + Ms(pct(0.99)));
    Row("strict deliveries expected", st.StrictExpected);
    Row("strict deliveries arrived", st.StrictArrived);
    Row("losses", st.StrictExpected - std::min(st.StrictExpected, st.StrictArrived) + st.Gaps);
    Row("duplicates or reordered", st.Duplicates);
    Row("corrupt or misframed packets", st.ByteErrors + st.FramingErrors + st.ProtocolErrors);
    Row("faults: resets (vanished)", Faults_.Resets);
    Row("faults: clean leaves", Faults_.Leaves);
    Row("faults: host kicks", Faults_.Kicks);
    Row("faults: kicks that must fail", Faults_.BogusKicks);
    Row("faults: stalled readers", Faults_.Stalls);
    Row("faults: corrupt headers", Faults_.Corrupt);
    Row("faults: refused joins", Faults_.Refused);
    Row("faults: joins to any room", Faults_.AnyRoom);
    Row("faults: host departures", Faults_.Handovers);
    Row("faults: game infos good / cut", std::to_string(Faults_.GameInfos) + " / " + std::to_string(Faults_.BadGameInfos));
    Row("faults: server info queries", Faults_.InfoQueries);
    Row("faults: settings rewrites", Faults_.Rewrites);
    Row("rejoins", Faults_.Joins);
    Row("kicked/refused ending cleanly", st.CleanEnds);
    Row("hosting rights reassigned", st.Reassigns);
    Row("server info answers checked", st.ServerInfos);
    Row("ping lists checked", st.PingInfos);
    Row("rooms whose host is a member", RoomsChecked);
    Row("restarts", static_cast<uint64_t>(Srv.Restarts()));
    Row("peak memory (VmHWM)", std::to_string(PeakHWM) + " KiB (bound " + std::to_string(O.MemoryBoundKiB) + " KiB)");
    Row("peak VmRSS", std::to_string(PeakRSS) + " KiB");
  }

  const TOptions& O;
  TServerProcess Srv;
  std::unique_ptr<TSwarm> Swarm;
  std::mt19937 Rng;
  std::vector<int32_t> HandoverRooms;
  std::vector<int> Corrupters;
  std::vector<uint64_t> Pending;
  TFaults Faults_;
  int Generation = 0;
  bool Running = false;
  long PeakHWM = 0, PeakRSS = 0;
  uint64_t RoomsChecked = 0;
};

// ---------------------------------------------------------------------------------------------
// Hostile clients. Each attack runs against a fresh server beside honest clients that relay
// checked traffic; what is asserted is what arrived and what the server wrote, never time.

// Each attack's window: several ping rounds and status-file windows long.
constexpr double HOSTILE_WINDOW_S = 4;
// Log and console growth count from this long into the window: a client with an occasional
// fault may have a burst of its lines written as they come.
constexpr double HOSTILE_SETTLE_S = 1;
// Growth of the log per second and attacking connection once its burst is spent, and of
// standard output likewise: about a hundred lines, where a flood held to a line a second per
// client and kind costs two.
constexpr double LOG_BYTES_PER_ATTACKER_S = 10000;
// Rewrites of the status-file pair per second under the rewrite flood, in count and in bytes
// (the pair's size times this): a dirty window of about 250 ms gives four, with room for a
// somewhat shorter window and for the window's edges.
constexpr double STATUS_REWRITES_PER_S = 6;
// Ping traffic that each connected client may receive per second under the join loop, per
// connection of the server: the ping lists of ten rounds a second (0.06 MB/s at 1000).
constexpr double PING_BYTES_PER_CONNECTION_S = 60;
// Peak resident memory (VmHWM) while the non-reading members hold the burst: the program
// idles at about 12 MiB, so this leaves the user-space output bound its share and no more.
constexpr long NON_READER_PEAK_KIB = 128 * 1024;
// The kernel's share meanwhile: the server's send queues over those connections, on average
// per connection. With its unsent part bounded the kernel holds about 0.17 MB for each; left to
// autotuning alone, each send buffer grows to several MiB and takes nearly the whole burst.
constexpr uint64_t NON_READER_KERNEL_QUEUE_PER_CONNECTION = 1000000;
// How far above its start the resident memory may stay once the non-readers are gone: the
// heap the allocator keeps for itself, a small part of the burst's share.
constexpr long RETURN_SLACK_KIB = 16 * 1024;
// Resident memory growth per connection, from all connected and idle to after each sent one
// packet of the largest size: an idle connection costs about 450 bytes, a receive buffer kept
// at its largest size at least 10 KiB.
constexpr long LARGEST_PACKET_GROWTH_PER_CONNECTION = 2048;

// The honest clients: rooms of 8 relaying checked traffic to all, to the others and to single
// handles.
constexpr int HONEST_ROOMS = 2, HONEST_PER_ROOM = 8;
constexpr double HONEST_RATE = 20;  // packets per honest client per second
// The attacks, as the faults were found: a header in a write of its own at about 1.2 MB/s;
// server-information queries kept queued, so they arrive back to back; game descriptions
// that make the answer pass the packet limit, and the status files 1.15 MB; 100 game infos a
// second; the join loop beside 1000 connections; 250 members that never read and a burst of
// 340 packets of 10 KB; 5000 connections with one packet of the largest size each.
constexpr double CORRUPT_HEADERS_PER_S = 100000;
constexpr size_t INFO_QUERIES_QUEUED = 2500;
constexpr int INFO_ROOMS = 2;
constexpr size_t INFO_PLAYERS_BYTES = 5200;
constexpr int STATUS_ROOMS = 13;
constexpr size_t STATUS_PLAYERS_BYTES = 10000;
constexpr double GAME_INFOS_PER_S = 100;
constexpr int JOIN_LOOP_CROWD = 1000;
constexpr int NON_READERS = 250;
constexpr int BURST_PACKETS = 340;
constexpr uint16_t BURST_FILL = 10000;
constexpr int LARGEST_CROWD = 5000;
constexpr uint16_t LARGEST_FILL = 10210;  // a relayed payload of exactly 10240 bytes
// A member that reads, at a fixed rate slower than its host's unpaced burst of 2000 packets of
// about 1.9 KB, beside a member that never reads: the reader must get every packet.
constexpr int SLOW_BURST_PACKETS = 2000;
constexpr uint16_t SLOW_BURST_FILL = 1860;
constexpr double SLOW_READER_BYTES_PER_S = 5e6;

const char* const HOSTILE_NAME = "Hostile soak";
const char* const HOSTILE_WELCOME = "Welcome to the hostile soak";

std::string Bytes(double aBytes) {
  char b[32];
  if (aBytes < 10000) std::snprintf(b, sizeof b, "%.0f B", aBytes);
  else if (aBytes < 1e6) std::snprintf(b, sizeof b, "%.1f KB", aBytes / 1e3);
  else std::snprintf(b, sizeof b, "%.1f MB", aBytes / 1e6);
  return b;
}
std::string Seconds(double aSeconds) {
  char b[32];
  std::snprintf(b, sizeof b, "%g s", aSeconds);
  return b;
}
std::string MiB(long aKiB) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f MiB", static_cast<double>(aKiB) / 1024);
  return b;
}

// A game description's text form with aPlayers bytes of player names (of two and three
// letters, so that the XML status file holds a few thousand player elements per room).
std::string GameDescription(size_t aPlayers, const std::string& aMap, double aTime) {
  std::string players;
  for (int i = 0; players.size() < aPlayers; ++i) {
    if (i) players.push_back('|');
    players.push_back(static_cast<char>('a' + i % 26));
    players.push_back(static_cast<char>('a' + i / 26 % 26));
    if (i % 2) players.push_back(static_cast<char>('0' + i % 10));
  }
  players.resize(aPlayers);
  std::string t;
  t.push_back(1);  // mgs_Lobby
  t.push_back(8);
  t.push_back(static_cast<char>(players.size()));
  t.push_back(static_cast<char>(players.size() >> 8));
  t += players;
  t.push_back(static_cast<char>(aMap.size()));
  t.push_back(0);
  t += aMap;
  t.append(reinterpret_cast<const char*>(&aTime), 8);
  return t;
}

// Reads the two status files over and over on a thread of its own and counts the reads that
// find one empty or cut; counts, through inotify, every close of a file written in the status
// folder (one per file rewritten, whether in place or as a copy moved into place).
class TStatusWatch {
 public:
  TStatusWatch(const std::string& aDir, const std::string& aHtml, const std::string& aXml)
      : FHtml(aDir + "/" + aHtml), FXml(aDir + "/" + aXml) {
    FInotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (FInotify >= 0) inotify_add_watch(FInotify, aDir.c_str(), IN_CLOSE_WRITE);
    FThread = std::thread([this] { Loop(); });
  }
  ~TStatusWatch() {
    FStop = true;
    FThread.join();
    if (FInotify >= 0) close(FInotify);
  }
  TStatusWatch(const TStatusWatch&) = delete;
  TStatusWatch& operator=(const TStatusWatch&) = delete;

  uint64_t Closes() const { return FCloses; }
  uint64_t Reads() const { return FReads; }
  uint64_t Cut() const { return FCut; }
  std::string FirstCut() {
    std::lock_guard<std::mutex> l(FMutex);
    return FFirstCut;
  }
  bool Watching() const { return FInotify >= 0; }

 private:
  void Loop() {
    std::string text;
    while (!FStop) {
      DrainEvents();
      Check(FHtml, "<!DOCTYPE", "</HTML>", text);
      Check(FXml, "<?xml", "</server>", text);
      usleep(200);
    }
    DrainEvents();
  }
  void DrainEvents() {
    if (FInotify < 0) return;
    alignas(inotify_event) char buf[16384];
    for (;;) {
      ssize_t n = read(FInotify, buf, sizeof buf);
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        auto* e = reinterpret_cast<inotify_event*>(buf + at);
        if (e->mask & IN_CLOSE_WRITE) ++FCloses;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }
  void Check(const std::string& aPath, const char* aHead, const char* aTail, std::string& aText) {
    int fd = open(aPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;  // not written yet
    aText.clear();
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) aText.append(buf, static_cast<size_t>(n));
    close(fd);
    ++FReads;
    const std::string tail = aTail;
    bool whole = aText.compare(0, std::strlen(aHead), aHead) == 0 && aText.size() >= tail.size() &&
                 aText.compare(aText.size() - tail.size(), tail.size(), tail) == 0;
    if (whole) return;
    if (FCut++ == 0) {
      std::lock_guard<std::mutex> l(FMutex);
      FFirstCut = std::filesystem::path(aPath).filename().string() + " with " + std::to_string(aText.size()) +
                  " bytes" + (aText.empty() ? " (empty)" : "");
    }
  }

  std::string FHtml, FXml;
  int FInotify = -1;
  std::atomic<bool> FStop{false};
  std::atomic<uint64_t> FCloses{0}, FReads{0}, FCut{0};
  std::mutex FMutex;
  std::string FFirstCut;
  std::thread FThread;
};

// What the server had written and spent at one moment.
struct THostileMark {
  uint64_t Ns = 0, Log = 0, Console = 0, Written = 0, Closes = 0, AttackerSent = 0;
  double Cpu = 0;
};

struct THostileRow {
  std::string Attack;
  uint64_t AttackerBytes = 0, LogBytes = 0, StatusBytes = 0;
  double LogRate = 0, ConsoleRate = 0, Rewrites = 0, Cpu = 0, P50 = 0, P99 = 0;
  long PeakKiB = 0;
  bool Pass = false;
};

// One attack's run: a fresh server, the honest clients, the status-file watch, the window's
// marks and the verdict.
class THostile {
 public:
  THostile(const TOptions& o, std::string aName, std::string aTitle, uint64_t aFdLimit = 4096)
      : Srv(o.Server), FName(std::move(aName)), FTitle(std::move(aTitle)), FFdLimit(aFdLimit), FRng(o.Seed) {
    Swarm = std::make_unique<TSwarm>(Srv.Port());
    Swarm->KnownNames = {HOSTILE_NAME};
    Swarm->KnownWelcomes = {HOSTILE_WELCOME};
  }

  // Starts the server and admits the honest clients; false when it could not.
  bool Begin() {
    std::filesystem::create_directory(Srv.Dir() + "/status");
    Srv.WriteSettings({{"MaxRooms", "64"},
                       {"HTMLStatusFile", "status/status.html"},
                       {"ServerName", HOSTILE_NAME},
                       {"WelcomeMessage", HOSTILE_WELCOME}});
    Srv.Start(FFdLimit);
    if (!Srv.WaitListening(10000)) return Fail("the server did not listen");
    std::vector<std::pair<TClient*, int32_t>> founders, rest;
    for (int r = 0; r < HONEST_ROOMS; ++r)
      for (int i = 0; i < HONEST_PER_ROOM; ++i) {
        TClient& c = Swarm->Connect(true);
        c.SendCredit = Uniform();
        FHonest.push_back(&c);
        (i == 0 ? founders : rest).push_back({&c, r});
      }
    if (!Swarm->JoinAll(founders, 1, 10000) || !Swarm->JoinAll(rest, 20, 10000))
      return Fail("the honest clients could not join");
    Swarm->ObserverId = FHonest.front()->Id;
    Watch = std::make_unique<TStatusWatch>(Srv.Dir() + "/status", "status.html", "status.xml");
    FLast = NowNs();
    return true;
  }

  // One hostile client, greeted, and in a room of its own when asked.
  TClient& Attacker(bool aOwnRoom) {
    TClient& c = Swarm->Connect(false);
    c.Attacker = true;
    if (aOwnRoom) {
      if (!Swarm->JoinAll({{&c, FNextRoom++}}, 1, 5000)) Fail("a hostile client could not join a room of its own");
    } else if (!Until([&] { return c.State != TClientState::Greeting; }, 5000)) {
      Fail("a hostile client was not greeted");
    }
    return c;
  }

  // A room of its own for clients that the attack joins itself.
  int32_t NewRoom() { return FNextRoom++; }

  // Rooms of one hostile member each, whose game descriptions hold aPlayers bytes of names.
  void DescribedRooms(int aRooms, size_t aPlayers) {
    for (int i = 0; i < aRooms; ++i)
      Swarm->SendServerMessage(Attacker(true), TQZMessageKind::mk_SetGameInfo, 0, GameDescription(aPlayers, "Isle", 0.25));
  }

  // One pass: honest traffic, then the swarm's poll.
  void Tick() {
    uint64_t now = NowNs();
    double dt = static_cast<double>(now - FLast) / 1e9;
    FLast = now;
    if (FHonestRunning) Honest(dt);
    Swarm->Poll(1);
    if (now >= FNextPeak) {
      SamplePeak();
      FNextPeak = now + 100 * MS;
    }
  }
  // VmHWM is the peak since the start; sampled, so that a server that died keeps its last.
  void SamplePeak() { FPeakKiB = std::max(FPeakKiB, Srv.VmHWMKiB()); }
  bool Until(const std::function<bool()>& aDone, int aTimeoutMs) {
    uint64_t end = NowNs() + static_cast<uint64_t>(aTimeoutMs) * MS;
    while (!aDone()) {
      if (NowNs() >= end || !Srv.Alive()) return false;
      Tick();
    }
    return true;
  }
  void Hold(double aSeconds) {
    uint64_t end = NowNs() + static_cast<uint64_t>(aSeconds * 1e9);
    while (NowNs() < end && Srv.Alive()) Tick();
  }

  // The attack's window: aStep on every pass, with the time since the last, beside the honest
  // traffic; marks its start, the end of the settling time and its end.
  void Window(const std::function<void(double)>& aStep) {
    Swarm->Stats().LatencyUs.clear();
    FStart = Mark();
    FSettled = FStart;
    uint64_t settle = FStart.Ns + static_cast<uint64_t>(HOSTILE_SETTLE_S * 1e9);
    uint64_t end = FStart.Ns + static_cast<uint64_t>(HOSTILE_WINDOW_S * 1e9);
    bool settled = false;
    uint64_t last = FStart.Ns;
    for (uint64_t now = NowNs(); now < end; now = NowNs()) {
      if (!settled && now >= settle) {
        FSettled = Mark();
        settled = true;
      }
      if (!Srv.Alive()) break;
      aStep(static_cast<double>(now - last) / 1e9);
      last = now;
      Tick();
    }
    FEnd = Mark();
    if (!settled) FSettled = FEnd;
    FLatency = Swarm->Stats().LatencyUs;
    SamplePeak();
  }

  double WindowSeconds() const { return static_cast<double>(FEnd.Ns - FStart.Ns) / 1e9; }
  double Rate(uint64_t aFrom, uint64_t aTo, uint64_t aFromNs, uint64_t aToNs) const {
    double s = static_cast<double>(aToNs - aFromNs) / 1e9;
    return s > 0 && aTo > aFrom ? static_cast<double>(aTo - aFrom) / s : 0;
  }
  // Per second after the settling time.
  double LogRate() const { return Rate(FSettled.Log, FEnd.Log, FSettled.Ns, FEnd.Ns); }
  double ConsoleRate() const { return Rate(FSettled.Console, FEnd.Console, FSettled.Ns, FEnd.Ns); }
  // Whatever the program wrote to files in the window that is not log or console went to the
  // status files: nothing else is written while it runs.
  uint64_t StatusBytes() const {
    uint64_t other = (FEnd.Log - FStart.Log) + (FEnd.Console - FStart.Console);
    uint64_t all = FEnd.Written - std::min(FEnd.Written, FStart.Written);
    return all > other ? all - other : 0;
  }
  double Rewrites() const { return static_cast<double>(FEnd.Closes - FStart.Closes) / 2 / WindowSeconds(); }
  uint64_t StatusSize() const {
    std::error_code e1, e2;
    uint64_t h = std::filesystem::file_size(Srv.Dir() + "/status/status.html", e1);
    uint64_t x = std::filesystem::file_size(Srv.Dir() + "/status/status.xml", e2);
    return (e1 ? 0 : h) + (e2 ? 0 : x);
  }
  uint64_t AttackerBytes() const { return FEnd.AttackerSent - FStart.AttackerSent; }

  void Extra(const std::string& aName, const std::string& aValue) { FExtra.push_back({aName, aValue}); }
  bool Fail(const std::string& aWhat) {
    Failures.push_back(aWhat);
    return false;
  }
  // The floods of repeated lines: log and console within their bound per attacking connection.
  void BoundLog(int aAttackers) {
    double bound = LOG_BYTES_PER_ATTACKER_S * aAttackers;
    if (LogRate() > bound)
      Fail("the log grew by " + Bytes(LogRate()) + " a second after the attack's first " + Seconds(HOSTILE_SETTLE_S) +
           ", bound " + Bytes(bound) + " a second");
    if (ConsoleRate() > bound)
      Fail("standard output grew by " + Bytes(ConsoleRate()) + " a second after the attack's first " +
           Seconds(HOSTILE_SETTLE_S) + ", bound " + Bytes(bound) + " a second");
  }

  // Drains the honest traffic, checks it and the server, prints the attack's figures.
  bool Finish(std::vector<THostileRow>& aRows) {
    FHonestRunning = false;
    TSwarm& s = *Swarm;
    auto& st = s.Stats();
    bool drained = Until([&] {
      return st.StrictArrived >= st.StrictExpected ||
             std::all_of(FHonest.begin(), FHonest.end(), [](TClient* c) { return c->Fd < 0; });
    }, 8000);
    Hold(0.2);
    uint64_t reads = Watch ? Watch->Reads() : 0, cut = Watch ? Watch->Cut() : 0;
    std::string firstCut = Watch ? Watch->FirstCut() : "";
    bool watching = Watch && Watch->Watching();
    Watch.reset();
    bool alive = Srv.Alive();
    int restarts = Srv.Restarts();
    if (!alive) Fail("the server ended: " + Srv.EndedHow());
    if (restarts) Fail("the server restarted " + std::to_string(restarts) + " times (\"EXCEPTION: \" in its log or console)");
    if (!drained || st.StrictArrived != st.StrictExpected)
      Fail("honest deliveries: " + std::to_string(st.StrictExpected) + " expected, " + std::to_string(st.StrictArrived) +
           " arrived");
    if (st.Duplicates) Fail(std::to_string(st.Duplicates) + " honest packets duplicated or reordered");
    if (st.Gaps) Fail(std::to_string(st.Gaps) + " honest packets missing inside their streams");
    if (st.ByteErrors || st.FramingErrors || st.ProtocolErrors)
      Fail("corrupt or misframed streams: " + std::to_string(st.ByteErrors) + " packets with wrong bytes, " +
           std::to_string(st.FramingErrors) + " framing and " + std::to_string(st.ProtocolErrors) + " protocol errors");
    std::string lost;
    for (TClient* c : FHonest)
      if (c->Fd < 0) lost += (lost.empty() ? "" : ", ") + std::to_string(c->Handle);
    if (!lost.empty()) Fail("honest clients lost their connection: " + lost);
    if (cut) Fail(std::to_string(cut) + " of " + std::to_string(reads) + " reads found a status file empty or cut (first: " + firstCut + ")");
    if (!watching) Fail("the status folder could not be watched (inotify)");

    auto lat = FLatency;
    std::sort(lat.begin(), lat.end());
    auto pct = [&](double q) { return lat.empty() ? 0.0 : lat[static_cast<size_t>(q * static_cast<double>(lat.size() - 1))] / 1000.0; };
    THostileRow row;
    row.Attack = FName;
    row.AttackerBytes = AttackerBytes();
    row.LogBytes = FEnd.Log - FStart.Log;
    row.LogRate = LogRate();
    row.ConsoleRate = ConsoleRate();
    row.StatusBytes = StatusBytes();
    row.Rewrites = FEnd.Ns > FStart.Ns ? Rewrites() : 0;
    row.Cpu = FEnd.Ns > FStart.Ns ? 100 * (FEnd.Cpu - FStart.Cpu) / WindowSeconds() : 0;
    row.PeakKiB = FPeakKiB;
    row.P50 = pct(0.5);
    row.P99 = pct(0.99);

    std::printf("\nhostile %s\n", FTitle.c_str());
    Row("window", Ms(WindowSeconds() * 1000) + ", beside " + std::to_string(FHonest.size()) + " honest clients in " +
                      std::to_string(HONEST_ROOMS) + " rooms");
    Row("attacker bytes", Bytes(static_cast<double>(row.AttackerBytes)));
    for (const auto& [k, v] : FExtra) Row(k.c_str(), v);
    Row("log bytes in the window", Bytes(static_cast<double>(row.LogBytes)));
    Row("log growth after settling", Bytes(row.LogRate) + "/s");
    Row("console growth after settling", Bytes(row.ConsoleRate) + "/s");
    Row("status bytes written", Bytes(static_cast<double>(row.StatusBytes)) + " (" +
                                    Bytes(static_cast<double>(row.StatusBytes) / std::max(WindowSeconds(), 1e-9)) + "/s)");
    char rw[64];
    std::snprintf(rw, sizeof rw, "%.1f a second", row.Rewrites);
    Row("status-file rewrites", rw);
    Row("status files now", Bytes(static_cast<double>(StatusSize())));
    Row("status reads / empty or cut", std::to_string(reads) + " / " + std::to_string(cut));
    Row("server CPU", std::to_string(static_cast<int>(row.Cpu + 0.5)) + "%");
    Row("peak memory (VmHWM)", MiB(row.PeakKiB));
    Row("honest relay p50 / p99", Ms(row.P50) + " / " + Ms(row.P99));
    Row("honest deliveries expected", st.StrictExpected);
    Row("honest deliveries arrived", st.StrictArrived);
    Row("duplicates or reordered", st.Duplicates);
    Row("hostile connections ended", st.AttackerEnds);
    Row("restarts", static_cast<uint64_t>(restarts));
    // A server that ended or restarted drops every client: what each of them saw adds nothing.
    if (!alive || restarts) {
      if (s.FailureCount()) Failures.push_back("and " + std::to_string(s.FailureCount()) + " failures of single clients that follow");
      row.Pass = false;
      std::printf("  %-34s FAIL\n", "result");
      for (const auto& f : Failures) std::printf("    hostile %s: %s\n", FName.c_str(), f.c_str());
    } else {
      row.Pass = Report(("hostile " + FName).c_str(), s, Failures);
    }
    aRows.push_back(row);
    return row.Pass;
  }

  TServerProcess Srv;
  std::unique_ptr<TSwarm> Swarm;
  std::unique_ptr<TStatusWatch> Watch;
  std::vector<std::string> Failures;

 private:
  double Uniform() { return std::uniform_real_distribution<double>(0, 1)(FRng); }
  int Between(int a, int b) { return std::uniform_int_distribution<int>(a, b)(FRng); }

  void Honest(double dt) {
    for (TClient* c : FHonest) {
      if (c->Fd < 0 || c->State != TClientState::Member) continue;
      // A stalled pass must not turn into a burst.
      c->SendCredit = std::min(c->SendCredit + HONEST_RATE * dt, 5.0);
      while (c->SendCredit >= 1) {
        c->SendCredit -= 1;
        uint16_t fill = static_cast<uint16_t>(Between(16, 256));
        double x = Uniform();
        if (x < 0.4) Swarm->SendRelay(*c, TChannel::All, nullptr, fill, true);
        else if (x < 0.7) Swarm->SendRelay(*c, TChannel::Others, nullptr, fill, true);
        else Swarm->SendRelay(*c, TChannel::Direct, FHonest[static_cast<size_t>(Between(0, static_cast<int>(FHonest.size()) - 1))], fill, true);
      }
    }
  }

  THostileMark Mark() {
    THostileMark m;
    m.Log = Srv.LogBytes();
    m.Console = Srv.ConsoleBytes();
    m.Written = Srv.WrittenBytes();
    m.Cpu = Srv.CpuSeconds();
    // A server that is gone keeps the figures it had when last seen.
    if (m.Cpu < 0) {
      m.Cpu = FLastCpu;
      m.Written = FLastWritten;
    }
    FLastCpu = m.Cpu;
    FLastWritten = m.Written;
    m.Closes = Watch ? Watch->Closes() : 0;
    for (auto& c : Swarm->Clients())
      if (c->Attacker) m.AttackerSent += c->BytesSent;
    m.Ns = NowNs();
    return m;
  }

  std::string FName, FTitle;
  uint64_t FFdLimit;
  std::mt19937 FRng;
  std::vector<TClient*> FHonest;
  bool FHonestRunning = true;
  int32_t FNextRoom = HONEST_ROOMS;
  uint64_t FLast = 0;
  THostileMark FStart, FSettled, FEnd;
  std::vector<uint32_t> FLatency;
  long FPeakKiB = 0;
  uint64_t FNextPeak = 0, FLastWritten = 0;
  double FLastCpu = 0;
  std::vector<std::pair<std::string, std::string>> FExtra;
};

// a. Headers whose sender is not the connection's own handle, each in a write of its own.
bool HostileCorruptHeaders(const TOptions& o, std::vector<THostileRow>& aRows) {
  THostile h(o, "a. corrupt headers", "a: one connection sends 12-byte headers whose sender is not its own handle");
  if (h.Begin()) {
    TClient& a = h.Attacker(false);
    const int32_t header[3] = {a.Handle + 1, NET_ADDRESS_ALL, 0};
    double credit = 0;
    uint64_t headers = 0;
    h.Window([&](double dt) {
      credit = std::min(credit + CORRUPT_HEADERS_PER_S * dt, CORRUPT_HEADERS_PER_S / 100);
      size_t n = h.Swarm->Trickle(a, header, sizeof header, static_cast<size_t>(credit));
      credit -= static_cast<double>(n);
      headers += n;
    });
    h.Swarm->Reset(a);
    h.Extra("headers sent, one write each", std::to_string(headers));
    h.Extra("corrupt-data warnings logged", std::to_string(CountOf(h.Srv.Log(), "Warning: Corrupt data received from client")));
    h.BoundLog(1);
  }
  return h.Finish(aRows);
}

// b. Two rooms whose descriptions make the server information pass the packet limit, then
// queries back to back from one connection.
bool HostileServerInfo(const TOptions& o, std::vector<THostileRow>& aRows) {
  THostile h(o, "b. server information", "b: two rooms with 5.2 KB descriptions, then mk_GetServerInfo back to back");
  if (h.Begin()) {
    h.DescribedRooms(INFO_ROOMS, INFO_PLAYERS_BYTES);
    h.Hold(0.5);
    TClient& a = h.Attacker(false);
    std::vector<uint8_t> block;
    const auto query = BuildServerPacket(a.Handle, TQZMessageKind::mk_GetServerInfo, 0, "");
    for (size_t i = 0; i < INFO_QUERIES_QUEUED; ++i) block.insert(block.end(), query.begin(), query.end());
    h.Window([&](double) {
      if (a.Fd >= 0 && a.Out.size() - a.OutStart < block.size()) h.Swarm->SendRaw(a, block.data(), block.size());
    });
    h.Swarm->Reset(a);
    h.Extra("queries sent", std::to_string(h.AttackerBytes() / query.size()));
    h.Extra("answers received", std::to_string(h.Swarm->Stats().ServerInfos));
    h.Extra("\"Packet over size limit\" logged", std::to_string(CountOf(h.Srv.Log(), "Error: Packet over size limit")));
    h.BoundLog(1);
  }
  return h.Finish(aRows);
}

// c. Thirteen rooms with large descriptions, then a flood of minimal game descriptions from
// one member, while the status files are read over and over.
bool HostileStatusFiles(const TOptions& o, std::vector<THostileRow>& aRows) {
  THostile h(o, "c. status-file rewrites", "c: 13 rooms with 10 KB descriptions, then 100 minimal mk_SetGameInfo a second from one member");
  if (h.Begin()) {
    h.DescribedRooms(STATUS_ROOMS, STATUS_PLAYERS_BYTES);
    TClient& a = h.Attacker(true);
    h.Hold(0.5);
    double credit = 0;
    uint64_t infos = 0;
    h.Window([&](double dt) {
      credit = std::min(credit + GAME_INFOS_PER_S * dt, 10.0);
      for (; credit >= 1; credit -= 1)
        h.Swarm->SendServerMessage(a, TQZMessageKind::mk_SetGameInfo, 0,
                                   GameDescription(0, "", static_cast<double>(++infos) / 86400));
    });
    uint64_t size = h.StatusSize();
    double bytesPerS = static_cast<double>(h.StatusBytes()) / h.WindowSeconds();
    h.Extra("game descriptions sent", std::to_string(infos));
    h.Extra("status files (html + xml)", Bytes(static_cast<double>(size)));
    char ratio[64];
    std::snprintf(ratio, sizeof ratio, "%.0f", h.AttackerBytes() ? static_cast<double>(h.StatusBytes()) / static_cast<double>(h.AttackerBytes()) : 0.0);
    h.Extra("status bytes per attacker byte", ratio);
    if (h.Rewrites() > STATUS_REWRITES_PER_S) {
      char b[128];
      std::snprintf(b, sizeof b, "the status files were rewritten %.1f times a second, bound %.0f", h.Rewrites(), STATUS_REWRITES_PER_S);
      h.Fail(b);
    }
    if (bytesPerS > STATUS_REWRITES_PER_S * static_cast<double>(size))
      h.Fail("the status files took " + Bytes(bytesPerS) + " a second, bound " +
             Bytes(STATUS_REWRITES_PER_S * static_cast<double>(size)) + " (" +
             std::to_string(static_cast<int>(STATUS_REWRITES_PER_S)) + " times their size)");
    h.BoundLog(1);
  }
  return h.Finish(aRows);
}

// d. Many connected clients, and one attacker that connects, joins any room and closes, over
// and over: the ping traffic that reaches each connected client.
bool HostileJoinLoop(const TOptions& o, std::vector<THostileRow>& aRows) {
  THostile h(o, "d. join loop", "d: " + std::to_string(JOIN_LOOP_CROWD) + " clients connected, a loop of connect / join -1 / close from one attacker");
  if (h.Begin()) {
    TSwarm& s = *h.Swarm;
    std::vector<TClient*> crowd;
    for (int i = 0; i < JOIN_LOOP_CROWD; ++i) crowd.push_back(&s.Connect(false));
    if (!h.Until([&] { return std::all_of(crowd.begin(), crowd.end(), [](TClient* c) { return c->State == TClientState::Idle || c->Fd < 0; }); }, 15000))
      h.Fail("the crowd was not greeted");
    h.Hold(1.2);
    uint64_t bytes0 = 0, lists0 = 0, loops = 0;
    for (TClient* c : crowd) bytes0 += c->PingBytes, lists0 += c->PingLists;
    s.OnGreeted = [&](TClient& c) {
      if (c.Attacker) s.Join(c, -1);
    };
    TClient* current = nullptr;
    uint64_t nextLoop = 0;
    h.Window([&](double) {
      if (!current || current->State == TClientState::Ending || current->State == TClientState::Gone) {
        if (o.JoinLoopRate > 0) {
          const uint64_t now = NowNs();
          if (now < nextLoop) return;
          nextLoop = std::max(nextLoop, now) + static_cast<uint64_t>(1e9 / o.JoinLoopRate);
        }
        current = &s.Connect(false);
        current->Attacker = true;
      } else if (current->State == TClientState::Member) {
        ++loops;
        s.Close(*current);
      }
    });
    s.OnGreeted = nullptr;
    if (current) s.Reset(*current);
    uint64_t bytes = 0, lists = 0;
    for (TClient* c : crowd) bytes += c->PingBytes, lists += c->PingLists;
    double n = static_cast<double>(crowd.size()), secs = h.WindowSeconds();
    double perClient = static_cast<double>(bytes - bytes0) / n / secs;
    double connections = n + HONEST_ROOMS * HONEST_PER_ROOM + 1;
    char r[64];
    std::snprintf(r, sizeof r, "%.1f", static_cast<double>(lists - lists0) / n / secs);
    h.Extra("joins admitted", std::to_string(loops) + " (" + std::to_string(static_cast<int>(static_cast<double>(loops) / secs)) + " a second)");
    h.Extra("ping traffic per connected client", Bytes(perClient) + "/s");
    h.Extra("ping lists per connected client", std::string(r) + " a second");
    if (perClient > PING_BYTES_PER_CONNECTION_S * connections)
      h.Fail("each connected client received " + Bytes(perClient) + " of ping traffic a second, bound " +
             Bytes(PING_BYTES_PER_CONNECTION_S * connections) + " (" +
             std::to_string(static_cast<int>(PING_BYTES_PER_CONNECTION_S)) + " bytes per connection)");
    for (TClient* c : crowd) c->Attacker = true;  // their ends from here on are ours
    for (TClient* c : crowd) s.Reset(*c);
  }
  return h.Finish(aRows);
}

// e. A room of members that never read but answer pings blindly, and one burst relayed to
// them; then they vanish.
bool HostileNonReaders(const TOptions& o, std::vector<THostileRow>& aRows) {
  THostile h(o, "e. non-readers", "e: " + std::to_string(NON_READERS) + " room members that never read (pings answered blindly), one relayed burst of 3.4 MB");
  if (h.Begin()) {
    TSwarm& s = *h.Swarm;
    long start = h.Srv.VmRSSKiB();
    TClient& sender = h.Attacker(true);
    std::vector<std::pair<TClient*, int32_t>> batch;
    for (int i = 0; i < NON_READERS; ++i) {
      TClient& c = s.Connect(false);
      c.Attacker = true;
      batch.push_back({&c, sender.Room});
    }
    if (!s.JoinAll(batch, 25, 15000)) h.Fail("the non-readers could not join");
    for (auto& [c, room] : batch) s.Stall(*c, 3600 * SEC);
    bool burst = false;
    uint64_t nextPong = 0, nextSample = 0, queuePeak = 0;
    h.Window([&](double) {
      uint64_t now = NowNs();
      if (!burst) {
        for (int i = 0; i < BURST_PACKETS; ++i) s.SendRelay(sender, TChannel::Others, nullptr, BURST_FILL, false);
        burst = true;
      }
      if (now >= nextPong) {
        for (auto& [c, room] : batch) s.SendServerMessage(*c, TQZMessageKind::mk_Pong, 0, "");
        nextPong = now + 500 * MS;
      }
      if (now >= nextSample) {
        queuePeak = std::max(queuePeak, h.Srv.KernelSendQueueBytes());
        nextSample = now + 250 * MS;
      }
    });
    long held = h.Srv.VmRSSKiB(), peak = h.Srv.VmHWMKiB();
    uint64_t dropped = 0;
    for (auto& [c, room] : batch) dropped += c->Fd < 0 ? 1 : 0;
    for (auto& [c, room] : batch) s.Reset(*c);
    s.Reset(sender);
    h.Hold(2.0);
    long after = h.Srv.VmRSSKiB();
    h.Extra("resident memory at the start", MiB(start));
    h.Extra("resident memory at the window's end", MiB(held));
    h.Extra("kernel send queues of the server", Bytes(static_cast<double>(queuePeak)) + " at most");
    h.Extra("non-readers dropped by the server", std::to_string(dropped));
    h.Extra("resident memory 2 s after they left", MiB(after));
    if (peak > NON_READER_PEAK_KIB)
      h.Fail("peak memory " + MiB(peak) + " while the non-readers held the burst, bound " + MiB(NON_READER_PEAK_KIB));
    if (queuePeak > NON_READER_KERNEL_QUEUE_PER_CONNECTION * NON_READERS)
      h.Fail("the server's kernel send queues held " + Bytes(static_cast<double>(queuePeak)) + ", bound " +
             Bytes(static_cast<double>(NON_READER_KERNEL_QUEUE_PER_CONNECTION * NON_READERS)) + " (" +
             Bytes(static_cast<double>(NON_READER_KERNEL_QUEUE_PER_CONNECTION)) + " per non-reader)");
    if (after > start + RETURN_SLACK_KIB)
      h.Fail("resident memory " + MiB(after) + " after the non-readers left, bound " + MiB(start + RETURN_SLACK_KIB) +
             " (the start and " + MiB(RETURN_SLACK_KIB) + ")");
  }
  return h.Finish(aRows);
}

// f. Many connections, each sending one packet of the largest size (to itself, so its return
// shows the server has read it); resident memory once they are idle again.
bool HostileLargest(const TOptions& o, std::vector<THostileRow>& aRows) {
  // As many as the descriptor limits allow, up to the number the fault was found with.
  const int count = static_cast<int>(std::min<rlim_t>(LARGEST_CROWD, RaiseDescriptorLimit() - 600));
  THostile h(o, "f. largest packets", "f: " + std::to_string(count) + " connections each send one packet of the largest size",
             static_cast<uint64_t>(count) + 512);
  if (h.Begin()) {
    TSwarm& s = *h.Swarm;
    std::vector<TClient*> crowd;
    long start = h.Srv.VmRSSKiB();
    for (int at = 0; at < count; at += 1000) {
      size_t from = crowd.size();
      for (int i = at; i < std::min(count, at + 1000); ++i) {
        crowd.push_back(&s.Connect(false));
        crowd.back()->Attacker = true;
      }
      if (!h.Until([&] { return std::all_of(crowd.begin() + static_cast<long>(from), crowd.end(), [](TClient* c) { return c->State != TClientState::Greeting; }); }, 15000)) {
        h.Fail("the connections were not greeted");
        break;
      }
    }
    h.Hold(1.2);
    long idle = h.Srv.VmRSSKiB();
    bool sent = false;
    h.Window([&](double) {
      if (sent) return;
      for (TClient* c : crowd) {
        if (c->Fd < 0) continue;
        auto p = BuildRelayPacket(c->Handle, c->Handle, static_cast<uint32_t>(c->Id), TChannel::Direct, false, 0, NowNs(), LARGEST_FILL);
        s.SendRaw(*c, p.data(), p.size());
      }
      sent = true;
    });
    long loaded = h.Srv.VmRSSKiB();
    const uint32_t key = static_cast<uint32_t>(TChannel::Direct);
    int back = 0;
    for (TClient* c : crowd) {
      auto it = c->NextSeq.find(static_cast<uint32_t>(c->Id) * 4 + key);
      back += it != c->NextSeq.end() && it->second == 1 ? 1 : 0;
    }
    for (TClient* c : crowd) s.Close(*c);
    h.Until([&] { return std::all_of(crowd.begin(), crowd.end(), [](TClient* c) { return c->Fd < 0; }); }, 10000);
    h.Hold(1.0);
    long after = h.Srv.VmRSSKiB();
    long perConnection = (loaded - idle) * 1024 / std::max(count, 1);
    h.Extra("packets that came back", std::to_string(back) + " of " + std::to_string(count));
    h.Extra("resident memory before connecting", MiB(start));
    h.Extra("resident memory, all connected", MiB(idle));
    h.Extra("resident memory after the packets", MiB(loaded) + " (" + std::to_string(perConnection) + " bytes per connection more)");
    h.Extra("resident memory after they left", MiB(after));
    if (back != count) h.Fail(std::to_string(count - back) + " of the largest packets did not come back to their sender");
    if (perConnection > LARGEST_PACKET_GROWTH_PER_CONNECTION)
      h.Fail("resident memory grew by " + std::to_string(perConnection) + " bytes per connection after the largest packets, bound " +
             std::to_string(LARGEST_PACKET_GROWTH_PER_CONNECTION));
  }
  return h.Finish(aRows);
}

// g. Not an attack: a host bursts to its room, unpaced, while one member reads at a fixed rate
// slower than the burst and another never reads. The reader must keep its place and get every
// packet; the server may drop the non-reader only at its bounds.
bool HostileSlowReader(const TOptions& o, std::vector<THostileRow>& aRows) {
  const double burstBytes = static_cast<double>(SLOW_BURST_PACKETS) * (SLOW_BURST_FILL + 42);
  THostile h(o, "g. slow reader", "g: a member reading at " + Bytes(SLOW_READER_BYTES_PER_S) +
                                      "/s and one that never reads, a relayed burst of " + Bytes(burstBytes));
  if (h.Begin()) {
    TSwarm& s = *h.Swarm;
    const int32_t room = h.NewRoom();
    TClient& sender = s.Connect(true);
    TClient& reader = s.Connect(true);
    TClient& silent = s.Connect(false);
    silent.Attacker = true;
    if (!s.JoinAll({{&sender, room}, {&reader, room}, {&silent, room}}, 1, 5000)) h.Fail("the room could not be joined");
    s.Stall(silent, 3600 * SEC);
    bool burst = false;
    uint64_t seen = reader.BytesReceived, burstNs = 0, doneNs = 0;
    double credit = 0;
    const uint32_t key = static_cast<uint32_t>(sender.Id) * 4 + static_cast<uint32_t>(TChannel::Others);
    auto got = [&] {
      auto it = reader.NextSeq.find(key);
      return it == reader.NextSeq.end() ? 0u : it->second;
    };
    h.Window([&](double dt) {
      if (!burst) {
        for (int i = 0; i < SLOW_BURST_PACKETS; ++i) s.SendRelay(sender, TChannel::Others, nullptr, SLOW_BURST_FILL, true);
        burstNs = NowNs();
        burst = true;
      }
      if (!doneNs && got() >= static_cast<uint32_t>(SLOW_BURST_PACKETS)) doneNs = NowNs();
      // The reader's rate: what it read beyond its credit is paid for by not reading meanwhile.
      credit = std::min(credit + SLOW_READER_BYTES_PER_S * dt, SLOW_READER_BYTES_PER_S * 0.01);
      credit -= static_cast<double>(reader.BytesReceived - seen);
      seen = reader.BytesReceived;
      if (credit < 0 && !reader.Paused && reader.Fd >= 0)
        s.Stall(reader, static_cast<uint64_t>(-credit / SLOW_READER_BYTES_PER_S * 1e9));
    });
    const uint32_t arrived = got();
    h.Extra("burst packets the reader got", std::to_string(arrived) + " of " + std::to_string(SLOW_BURST_PACKETS) +
                                                (doneNs ? " in " + Ms(static_cast<double>(doneNs - burstNs) / 1e6) : ""));
    h.Extra("the reader's connection", reader.Fd >= 0 ? "kept" : "ended by the server");
    h.Extra("the non-reader's connection", silent.Fd >= 0 ? "kept" : "ended by the server");
    if (reader.Fd < 0) h.Fail("the server dropped the member that reads");
    if (arrived != static_cast<uint32_t>(SLOW_BURST_PACKETS))
      h.Fail("the member that reads got " + std::to_string(arrived) + " of " + std::to_string(SLOW_BURST_PACKETS) +
             " packets of the burst within the window");
    s.Reset(silent);
  }
  return h.Finish(aRows);
}

// h and i. Short connections from one address, RECONNECTS_IN_FLIGHT of them at a time, each
// ended as soon as it has done its part: every new connection came with a fresh allowance of
// repeated lines. aGreeted does a connection's part and ends it; the loop counts them.
constexpr int RECONNECTS_IN_FLIGHT = 4;
constexpr int INFO_QUERIES_PER_CONNECTION = 10;

uint64_t ReconnectLoop(THostile& h, const std::function<void(TClient&)>& aGreeted) {
  TSwarm& s = *h.Swarm;
  std::vector<TClient*> current(RECONNECTS_IN_FLIGHT, nullptr), greeted;
  uint64_t loops = 0;
  // Ended outside the swarm's reading of the greeting, which still holds the client's buffer.
  s.OnGreeted = [&](TClient& c) {
    if (c.Attacker) greeted.push_back(&c);
  };
  h.Window([&](double) {
    for (TClient* c : greeted) {
      ++loops;
      aGreeted(*c);
    }
    greeted.clear();
    for (TClient*& c : current)
      if (!c || c->State == TClientState::Gone) {
        c = &s.Connect(false);
        c->Attacker = true;
      }
  });
  s.OnGreeted = nullptr;
  for (TClient* c : current)
    if (c) s.Reset(*c);
  return loops;
}

void ReconnectFigures(THostile& h, uint64_t aLoops, const char* aLine) {
  h.Extra("connections", std::to_string(aLoops) + " (" + std::to_string(static_cast<int>(static_cast<double>(aLoops) / h.WindowSeconds())) + " a second)");
  h.Extra(std::string("\"") + aLine + "\" logged", std::to_string(CountOf(h.Srv.Log(), aLine)));
  h.BoundLog(1);
}

// h. A room whose description makes the server information pass the packet limit; a loop of
// connections that each ask for it ten times and close.
bool HostileReconnectServerInfo(const TOptions& o, std::vector<THostileRow>& aRows) {
  THostile h(o, "h. reconnecting queries", "h: two rooms with 5.2 KB descriptions, then a loop of connect / 10 mk_GetServerInfo / close, 4 at a time");
  if (h.Begin()) {
    h.DescribedRooms(INFO_ROOMS, INFO_PLAYERS_BYTES);
    h.Hold(0.5);
    const uint64_t loops = ReconnectLoop(h, [&](TClient& c) {
      for (int i = 0; i < INFO_QUERIES_PER_CONNECTION; ++i)
        h.Swarm->SendServerMessage(c, TQZMessageKind::mk_GetServerInfo, 0, "");
      h.Swarm->Close(c);
    });
    ReconnectFigures(h, loops, "Error: Packet over size limit");
  }
  return h.Finish(aRows);
}

// i. A loop of connections that read the greeting and vanish with a reset.
bool HostileReconnectReset(const TOptions& o, std::vector<THostileRow>& aRows) {
  THostile h(o, "i. reconnecting resets", "i: a loop of connect / greeting / reset, 4 at a time");
  if (h.Begin()) {
    const uint64_t loops = ReconnectLoop(h, [&](TClient& c) { h.Swarm->Reset(c); });
    ReconnectFigures(h, loops, "was already disconnected");
  }
  return h.Finish(aRows);
}

bool RunHostile(const TOptions& o) {
  uint64_t t0 = NowNs();
  std::vector<THostileRow> rows;
  bool ok = true;
  for (char a : o.Attacks) {
    // A tool of ours that fails (no socket, no port left) ends the attack, not the phase.
    try {
      switch (a) {
        case 'a': ok &= HostileCorruptHeaders(o, rows); break;
        case 'b': ok &= HostileServerInfo(o, rows); break;
        case 'c': ok &= HostileStatusFiles(o, rows); break;
        case 'd': ok &= HostileJoinLoop(o, rows); break;
        case 'e': ok &= HostileNonReaders(o, rows); break;
        case 'f': ok &= HostileLargest(o, rows); break;
        case 'g': ok &= HostileSlowReader(o, rows); break;
        case 'h': ok &= HostileReconnectServerInfo(o, rows); break;
        case 'i': ok &= HostileReconnectReset(o, rows); break;
        default: std::printf("hostile: unknown attack %c\n", a); ok = false;
      }
    } catch (const std::exception& e) {
      std::printf("    hostile %c: the attack could not go on: %s\n", a, e.what());
      rows.push_back({std::string(1, a) + ". (did not finish)"});
      ok = false;
    }
  }
  std::printf("\nhostile clients: %.0f s in all\n\n", static_cast<double>(NowNs() - t0) / 1e9);
  std::printf("| attack | attacker bytes | log bytes | log /s after %.0f s | console /s after %.0f s | status bytes written | rewrites /s | server CPU | peak RSS | honest p50 / p99 ms | result |\n",
              HOSTILE_SETTLE_S, HOSTILE_SETTLE_S);
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const auto& r : rows)
    std::printf("| %s | %s | %s | %s | %s | %s | %.1f | %.0f%% | %s | %.2f / %.2f | %s |\n", r.Attack.c_str(),
                Bytes(static_cast<double>(r.AttackerBytes)).c_str(), Bytes(static_cast<double>(r.LogBytes)).c_str(),
                Bytes(r.LogRate).c_str(), Bytes(r.ConsoleRate).c_str(), Bytes(static_cast<double>(r.StatusBytes)).c_str(),
                r.Rewrites, r.Cpu, MiB(r.PeakKiB).c_str(), r.P50, r.P99, r.Pass ? "PASS" : "FAIL");
  std::fflush(stdout);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  TOptions o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--server") o.Server = v;
    else if (k == "--seconds") o.Seconds = std::stoi(v);
    else if (k == "--phases") o.Phases = v;
    else if (k == "--attacks") o.Attacks = v;
    else if (k == "--clients") o.Clients = std::stoi(v);
    else if (k == "--rooms") o.Rooms = std::stoi(v);
    else if (k == "--rate") o.Rate = std::stod(v);
    else if (k == "--storm") o.Storm = std::stoi(v);
    else if (k == "--seed") o.Seed = static_cast<uint32_t>(std::stoul(v));
    else if (k == "--memory-bound-kib") o.MemoryBoundKiB = std::stol(v);
    else if (k == "--join-loop-rate") o.JoinLoopRate = std::stod(v);
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  if (o.Server.empty()) {
    std::fprintf(stderr, "usage: qz_soak --server PATH [--seconds N] [--phases storm,joinstorm,fdlimit,soak,hostile] [--attacks abcdefghi]\n");
    return 2;
  }
  RaiseDescriptorLimit();
  bool ok = true;
  std::stringstream phases(o.Phases);
  for (std::string p; std::getline(phases, p, ',');) {
    if (p == "storm") ok &= RunStorm(o, false);
    else if (p == "joinstorm") ok &= RunStorm(o, true);
    else if (p == "fdlimit") ok &= RunFdLimit(o);
    else if (p == "soak") ok &= TSoak(o).Run();
    else if (p == "hostile") ok &= RunHostile(o);
    else {
      std::fprintf(stderr, "unknown phase %s\n", p.c_str());
      return 2;
    }
  }
  std::printf("\n%s\n", ok ? "ALL PHASES PASSED" : "SOME PHASES FAILED");
  return ok ? 0 : 1;
}
