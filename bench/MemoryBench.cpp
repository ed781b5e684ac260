// What room members that never read cost the real program: one member relays a burst to the
// others of its room while most of them read nothing (they answer pings blindly, so no time-out
// ends them), beside a few members that read and check every byte. It prints the server's
// resident memory and the kernel's TCP memory before, at the peak, while the non-readers stay,
// and after they have gone. It prints figures and asserts nothing.
//
//   qz_bench_memory --server PATH [--members 250] [--burst 3400000] [--hold-ms 3000]
//
// The allocator of the server can be tried with other settings through the environment (for
// example GLIBC_TUNABLES=glibc.malloc.mmap_threshold=131072); the server inherits it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ServerProcess.h"
#include "Swarm.h"

using namespace qzbench;

namespace {

constexpr uint64_t MS = 1000000ull;
constexpr uint16_t FILL = 10000;  // the relayed payload stays under the packet limit
constexpr int HONEST = 3;         // readers beside the sender

// The "mem" figure of the TCP line of /proc/net/sockstat: pages of every TCP socket of the host.
long TcpMemKiB() {
  std::ifstream in("/proc/net/sockstat");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("TCP:", 0) != 0) continue;
    const size_t at = line.find(" mem ");
    if (at == std::string::npos) return -1;
    return std::atol(line.c_str() + at + 5) * (sysconf(_SC_PAGESIZE) / 1024);
  }
  return -1;
}

struct TSample {
  long RssKiB = 0;
  long TcpKiB = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string server;
  int members = 250;
  size_t burst = 3400000;
  int holdMs = 3000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--server") server = argv[i + 1];
    else if (key == "--members") members = std::atoi(argv[i + 1]);
    else if (key == "--burst") burst = static_cast<size_t>(std::atoll(argv[i + 1]));
    else if (key == "--hold-ms") holdMs = std::atoi(argv[i + 1]);
  }
  if (server.empty()) {
    std::fprintf(stderr, "usage: qz_bench_memory --server PATH [--members N] [--burst BYTES] [--hold-ms MS]\n");
    return 2;
  }
  RaiseDescriptorLimit();
  TServerProcess proc(server);
  proc.WriteSettings({{"HTMLStatusFile", ""}, {"AutoKickTimeout", "60"}});
  proc.Start();
  if (!proc.WaitListening(5000)) {
    std::fprintf(stderr, "the server did not listen\n");
    return 1;
  }
  // The non-readers have a tool loop of their own, looked at only now and then, so that the
  // honest members are read as promptly as clients on machines of their own would be.
  TSwarm swarm(proc.Port()), quiet(proc.Port());
  for (TSwarm* s : {&swarm, &quiet}) {
    s->KnownNames = {"Vesk Morvik Server"};
    s->KnownWelcomes = {""};
  }
  const TSample start{proc.VmRSSKiB(), TcpMemKiB()};

  std::vector<TClient*> honest, silent;
  std::vector<std::pair<TClient*, int32_t>> batch;
  for (int i = 0; i < 1 + HONEST; ++i) honest.push_back(&swarm.Connect(true));
  for (TClient* c : honest) batch.emplace_back(c, 0);
  if (!swarm.JoinAll(batch, 1, 30000)) {
    std::fprintf(stderr, "the honest members did not all join\n");
    return 1;
  }
  batch.clear();
  for (int i = 0; i < members; ++i) silent.push_back(&quiet.Connect(false));
  for (TClient* c : silent) batch.emplace_back(c, 0);
  bool joined = false;
  swarm.PollUntil([&] { return joined = quiet.JoinAll(batch, 1, 30000), true; }, 1000);
  if (!joined) {
    std::fprintf(stderr, "the non-readers did not all join\n");
    return 1;
  }
  for (TClient* c : silent) quiet.Stall(*c, 3600 * 1000 * MS);
  swarm.PollUntil([] { return false; }, 200);
  const TSample joinedAll{proc.VmRSSKiB(), TcpMemKiB()};

  // The burst, a packet per pass of the tool, while the honest members read it all.
  TSample peak = joinedAll;
  auto sample = [&] {
    peak.RssKiB = std::max(peak.RssKiB, proc.VmRSSKiB());
    peak.TcpKiB = std::max(peak.TcpKiB, TcpMemKiB());
  };
  uint64_t nextQuiet = 0;
  auto pollQuiet = [&] {
    if (NowNs() < nextQuiet) return;
    nextQuiet = NowNs() + 100 * MS;
    quiet.Poll(0);
    sample();
  };
  TClient& sender = *honest[0];
  const size_t packets = (burst + FILL - 1) / FILL;
  const uint64_t burstStart = NowNs();
  for (size_t i = 0; i < packets; ++i) {
    swarm.SendRelay(sender, TChannel::Others, nullptr, FILL, true);
    swarm.Poll(0);
    pollQuiet();
  }
  const auto& stats = swarm.Stats();
  swarm.PollUntil([&] { return pollQuiet(), stats.StrictArrived >= stats.StrictExpected; }, 20000);
  const double burstMs = static_cast<double>(NowNs() - burstStart) / 1e6;

  // The non-readers stay and keep answering pings without reading.
  const uint64_t holdEnd = NowNs() + static_cast<uint64_t>(holdMs) * MS;
  while (NowNs() < holdEnd) {
    for (TClient* c : silent) quiet.SendServerMessage(*c, TQZMessageKind::mk_Pong, 0, "");
    quiet.Poll(0);
    swarm.PollUntil([&] { return sample(), false; }, 500);
  }
  const TSample held{proc.VmRSSKiB(), TcpMemKiB()};
  // Every member that left so far was dropped by the server. The departure lines count them: the
  // "Failed to send packet" lines before them are limited like every repeated warning.
  const int droppedByServer = CountOf(proc.Log(), " has disconnected");

  for (TClient* c : silent) quiet.Reset(*c);
  swarm.PollUntil([] { return false; }, 3000);
  const TSample after{proc.VmRSSKiB(), TcpMemKiB()};
  const long hwm = proc.VmHWMKiB();
  proc.Stop();

  std::printf("%d members that never read, %zu bytes relayed to the room in %zu packets (%.0f ms)\n", members,
              packets * FILL, packets, burstMs);
  std::printf("honest members: %llu of %llu checked packets arrived, %llu gaps, %llu byte errors, %zu failures\n",
              static_cast<unsigned long long>(stats.StrictArrived),
              static_cast<unsigned long long>(stats.StrictExpected), static_cast<unsigned long long>(stats.Gaps),
              static_cast<unsigned long long>(stats.ByteErrors), swarm.Failures().size());
  for (size_t i = 0; i < swarm.Failures().size() && i < 5; ++i)
    std::printf("  %s\n", swarm.Failures()[i].c_str());
  std::printf("members dropped by the server at an output bound: %d\n", droppedByServer);
  std::printf("| moment | server RSS MiB | host TCP memory MiB |\n|---|---|---|\n");
  auto row = [](const char* aName, const TSample& s) {
    std::printf("| %s | %.1f | %.1f |\n", aName, s.RssKiB / 1024.0, s.TcpKiB / 1024.0);
  };
  row("started", start);
  row("members joined", joinedAll);
  row("peak during the burst", peak);
  row("non-readers still there", held);
  row("non-readers gone", after);
  std::printf("server peak resident (VmHWM): %.1f MiB\n", hwm / 1024.0);
  return 0;
}
