// Soak with injected faults, connection storm and descriptor exhaustion, all against the real
// server program running in a temporary folder on a free loopback port.
//
//   qz_soak --server PATH [--seconds N] [--phases storm,joinstorm,fdlimit,soak] [--clients 300] [--rooms 40]
//           [--rate PACKETS_PER_CLIENT_PER_SECOND] [--storm 2000] [--seed N] [--memory-bound-kib N]
//
// Exits 0 when every phase held, 1 when one did not; prints a summary table per phase.
#include <sys/resource.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ServerProcess.h"
#include "Swarm.h"

using namespace qzbench;

namespace {

struct TOptions {
  std::string Server;
  int Seconds = 60;
  std::string Phases = "storm,joinstorm,fdlimit,soak";
  int Clients = 300;
  int Rooms = 40;
  double Rate = 10;
  int Storm = 2000;
  uint32_t Seed = 7;
  long MemoryBoundKiB = 64 * 1024;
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

}  // namespace

int main(int argc, char** argv) {
  TOptions o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--server") o.Server = v;
    else if (k == "--seconds") o.Seconds = std::stoi(v);
    else if (k == "--phases") o.Phases = v;
    else if (k == "--clients") o.Clients = std::stoi(v);
    else if (k == "--rooms") o.Rooms = std::stoi(v);
    else if (k == "--rate") o.Rate = std::stod(v);
    else if (k == "--storm") o.Storm = std::stoi(v);
    else if (k == "--seed") o.Seed = static_cast<uint32_t>(std::stoul(v));
    else if (k == "--memory-bound-kib") o.MemoryBoundKiB = std::stol(v);
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  if (o.Server.empty()) {
    std::fprintf(stderr, "usage: qz_soak --server PATH [--seconds N] [--phases storm,fdlimit,soak]\n");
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
    else {
      std::fprintf(stderr, "unknown phase %s\n", p.c_str());
      return 2;
    }
  }
  std::printf("\n%s\n", ok ? "ALL PHASES PASSED" : "SOME PHASES FAILED");
  return ok ? 0 : 1;
}
