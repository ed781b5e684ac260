// Relay benchmark against the real server program: idle cost, memory per idle connection,
// and relay throughput and latency at rising offered loads, with a plot of latency against load.
//
//   qz_program_bench --server PATH [--out DIR] [--clients 200] [--room-size 8]
//                  [--levels 1,5,10,25,50,100,200] [--seconds-per-level 3] [--idle 2000]
//                  [--forwarder PATH-OF-qz_bench_transport]
//
// Writes DIR/relay-latency.dat, DIR/relay-latency.png (gnuplot) and DIR/figures.md.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ServerProcess.h"
#include "Swarm.h"

using namespace qzbench;

namespace {

// Parsed command line, with the defaults of a run that names only --server. Levels holds relayed
// packets per client per second, run in the order given, and an empty Forwarder skips the
// comparison run.
struct TOptions {
  std::string Server;
  std::string Out = ".";
  int Clients = 200;
  int RoomSize = 8;
  std::vector<double> Levels = {1, 5, 10, 25, 50, 100, 200};
  double SecondsPerLevel = 3;
  int Idle = 2000;
  std::string Forwarder;  // qz_bench_transport, which runs the bare forwarder with --forward
};

// One row of the relay results. Offered and Delivered both count copies received by room members,
// not packets sent, so they can be compared directly. ServerCpu is a fraction, so 0.25 means a
// quarter of one core.
struct TLevel {
  double PerClient = 0;
  double Offered = 0;    // deliveries per second the clients asked for
  double Delivered = 0;  // deliveries per second that arrived
  double P50 = 0, P99 = 0, Max = 0;  // ms
  double ServerCpu = 0;  // CPU seconds per second
};

constexpr uint64_t SEC = 1000000000ull;

// Sorts the caller's samples in place and picks one by rank without interpolating: with 200
// samples and q = 0.99 the index is 0.99 * 199 = 197.01, cut to 197. q must lie between 0 and 1,
// where 1 gives the maximum. Samples are in microseconds and the result in milliseconds; no
// samples give 0.
double Pct(std::vector<uint32_t>& v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))] / 1000.0;
}

// The condition never holds, so this runs to its time limit. Unlike a plain sleep, it keeps the
// swarm's connections polled meanwhile.
void Wait(TSwarm& s, double aSeconds) {
  s.PollUntil([] { return false; }, static_cast<int>(aSeconds * 1000));
}

// Shared by the idle and relay runs, so their figures come from the same configuration. The
// default relay run needs 200 / 8 = 25 rooms.
TKeyValues Settings() { return {{"MaxRooms", "200"}, {"HTMLStatusFile", ""}}; }

// CPU of a server without clients, and what each idle connection costs it.
void IdleFigures(const TOptions& o, double& aIdleCpu, double& aIdleCpuConnected, double& aBytesPerConnection,
                 long& aBaseRss) {
  TServerProcess srv(o.Server);
  srv.WriteSettings(Settings());
  srv.Start(static_cast<uint64_t>(o.Idle) + 512);
  srv.WaitListening(10000);
  TSwarm s(srv.Port());
  s.KnownNames = {"Vesk Morvik Server"};
  // Lets start-up work finish, so that it does not count as idle CPU.
  Wait(s, 1);
  // CpuSeconds is a running total, so each figure is a difference over the five seconds waited:
  // 0.05 s used gives 0.01, which main prints as 10 ms per second.
  double c0 = srv.CpuSeconds();
  Wait(s, 5);
  aIdleCpu = (srv.CpuSeconds() - c0) / 5;
  // The baseline must be read before the first client connects, since the memory per connection is
  // the growth from here.
  aBaseRss = srv.VmRSSKiB();
  for (int i = 0; i < o.Idle; ++i) s.Connect(false);
  s.PollUntil([&] {
    for (auto& c : s.Clients()) if (c->State != TClientState::Idle) return false;
    return true;
  }, 10000);
  Wait(s, 2);
  long rss = srv.VmRSSKiB();
  // KiB to bytes, shared among the connections: a growth of 8000 KiB over 2000 clients is 4096
  // bytes each.
  aBytesPerConnection = static_cast<double>(rss - aBaseRss) * 1024.0 / o.Idle;
  c0 = srv.CpuSeconds();
  Wait(s, 5);
  aIdleCpuConnected = (srv.CpuSeconds() - c0) / 5;
}

// The relay at rising loads, through the program or, with aForwarder, the bare forwarder.
std::vector<TLevel> RelayLevels(const TOptions& o, bool aForwarder) {
  TServerProcess srv(aForwarder ? o.Forwarder : o.Server);
  srv.WriteSettings(Settings());
  // The forwarder takes its port on the command line, so it is given the one the swarm will
  // connect to.
  if (aForwarder) srv.Start(static_cast<uint64_t>(o.Clients) + 512, {"--forward", std::to_string(srv.Port())});
  else srv.Start(static_cast<uint64_t>(o.Clients) + 512);
  srv.WaitListening(10000);
  TSwarm s(srv.Port());
  s.KnownNames = {"Vesk Morvik Server"};
  s.Raw = aForwarder;
  // Integer division leaves out clients that would not fill a room: 100 clients in rooms of 8 make
  // 12 rooms and 96 clients.
  int rooms = o.Clients / o.RoomSize;
  if (aForwarder) {
    // Its groups of eight are rooms of eight by accept order.
    for (int i = 0; i < rooms * 8; ++i) s.Connect(true);
    s.PollUntil([&] {
      for (auto& c : s.Clients()) if (c->State != TClientState::Member) return false;
      return true;
    }, 10000);
  } else {
    // One founder per room joins before the others, so every room is occupied when the rest
    // arrive. With 25 rooms, clients 25 to 199 are dealt round by i % rooms, seven more to each
    // room.
    std::vector<std::pair<TClient*, int32_t>> founders, rest;
    for (int r = 0; r < rooms; ++r) founders.push_back({&s.Connect(true), r});
    s.JoinAll(founders, 1, 10000);
    for (int i = rooms; i < rooms * o.RoomSize; ++i) rest.push_back({&s.Connect(true), i % rooms});
    s.JoinAll(rest, 20, 10000);
  }
  // Each client starts at its own phase, so that the offered load is smooth, not one burst.
  for (size_t i = 0; i < s.Clients().size(); ++i)
    s.Clients()[i]->SendCredit = static_cast<double>(i) / static_cast<double>(s.Clients().size());
  std::vector<TLevel> out;
  for (double rate : o.Levels) {
    TLevel l;
    l.PerClient = rate;
    // Each packet goes to everyone in the room but its sender: 10 per second from 25 rooms of 8 is
    // 10 * 25 * 8 * 7 = 14000 deliveries per second.
    l.Offered = rate * rooms * o.RoomSize * (o.RoomSize - 1);
    s.Stats().LatencyUs.clear();
    // Thins the latency samples to roughly 20000 per second at high loads: 280000 offered gives
    // every 14th. Below 20000 the quotient is 0, and the maximum makes it 1.
    s.LatencySampleEvery = std::max<uint32_t>(1, static_cast<uint32_t>(l.Offered / 20000));
    uint64_t received = s.Stats().RelayReceived;
    double cpu = srv.CpuSeconds();
    uint64_t start = NowNs(), last = start, end = start + static_cast<uint64_t>(o.SecondsPerLevel * 1e9);
    while (NowNs() < end) {
      uint64_t now = NowNs();
      double dt = static_cast<double>(now - last) / 1e9;
      last = now;
      for (auto& c : s.Clients()) {
        // Credit grows with elapsed time and its fraction carries over, so the average rate holds
        // however long a pass takes. After a slow pass the inner loop sends the backlog at once,
        // so a slow server does not lower the offered load.
        c->SendCredit += rate * dt;
        while (c->SendCredit >= 1) {
          c->SendCredit -= 1;
          s.SendRelay(*c, TChannel::Others, nullptr, 100, true);
        }
      }
      s.Poll(1);
    }
    // Divides by the time really taken, since the last pass can run beyond the planned end.
    double secs = static_cast<double>(NowNs() - start) / 1e9;
    l.Delivered = static_cast<double>(s.Stats().RelayReceived - received) / secs;
    l.ServerCpu = (srv.CpuSeconds() - cpu) / secs;
    l.P50 = Pct(s.Stats().LatencyUs, 0.5);
    l.P99 = Pct(s.Stats().LatencyUs, 0.99);
    l.Max = Pct(s.Stats().LatencyUs, 1.0);
    std::printf("  %8.0f offered/s  %8.0f delivered/s  p50 %7.2f ms  p99 %7.2f ms  server CPU %5.1f%%\n", l.Offered,
                l.Delivered, l.P50, l.P99, l.ServerCpu * 100);
    std::fflush(stdout);
    out.push_back(l);
    // Let the queues empty before the next level.
    s.PollUntil([&] { return s.Stats().StrictArrived >= s.Stats().StrictExpected; }, 10000);
  }
  if (s.FailureCount()) {
    std::printf("  relay errors: %llu (first: %s)\n", static_cast<unsigned long long>(s.FailureCount()),
                s.Failures().front().c_str());
  }
  return out;
}

// Writes the figures of both servers side by side and plots latency against offered load.
void Plot(const TOptions& o, const std::vector<TLevel>& aProgram, const std::vector<TLevel>& aForwarder) {
  std::string dat = o.Out + "/relay-latency.dat", png = o.Out + "/relay-latency.png";
  {
    // The inner scope closes the file, so its contents are flushed before gnuplot reads it; the
    // script below is written the same way.
    std::ofstream f(dat);
    f << "# offered_per_s delivered_per_s p50_ms p99_ms max_ms server_cpu forwarder_p50_ms forwarder_p99_ms forwarder_cpu\n";
    for (size_t i = 0; i < aProgram.size(); ++i) {
      const TLevel& l = aProgram[i];
      f << l.Offered << " " << l.Delivered << " " << l.P50 << " " << l.P99 << " " << l.Max << " " << l.ServerCpu;
      // These become columns 7 to 9. Without a forwarder run the rows end at column 6, and the
      // script then leaves out the curves that use 7 and 8.
      if (i < aForwarder.size()) f << " " << aForwarder[i].P50 << " " << aForwarder[i].P99 << " " << aForwarder[i].ServerCpu;
      f << "\n";
    }
  }
  std::string script = o.Out + "/relay-latency.gp";
  {
    std::ofstream f(script);
    f << "set terminal png size 900,540\n"
      << "set output '" << png << "'\n"
      << "set title 'Relay latency against offered load (" << o.Clients << " clients, rooms of " << o.RoomSize << ")'\n"
      << "set xlabel 'offered load (relayed deliveries per second)'\n"
      << "set ylabel 'latency (ms)'\n"
      << "set logscale xy\n"
      << "set grid\n"
      << "set key top left\n"
      << "plot '" << dat << "' using 1:3 with linespoints title 'program p50', "
      << "'' using 1:4 with linespoints title 'program p99', '' using 1:5 with linespoints title 'program max'";
    if (!aForwarder.empty())
      f << ", '' using 1:7 with linespoints dt 2 title 'bare forwarder p50', "
        << "'' using 1:8 with linespoints dt 2 title 'bare forwarder p99'";
    f << "\n";
  }
  std::string cmd = "gnuplot '" + script + "'";
  if (std::system(cmd.c_str()) != 0) std::printf("  gnuplot failed; the figures are in %s\n", dat.c_str());
}

}  // namespace

// Measures the idle server first, then the relay, then the optional forwarder, one after another
// so that the runs do not compete for the processor. Bad usage returns 2; relay errors and a
// failed plot are only printed.
int main(int argc, char** argv) {
  TOptions o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--server") o.Server = v;
    else if (k == "--out") o.Out = v;
    else if (k == "--clients") o.Clients = std::stoi(v);
    else if (k == "--room-size") o.RoomSize = std::stoi(v);
    else if (k == "--seconds-per-level") o.SecondsPerLevel = std::stod(v);
    else if (k == "--idle") o.Idle = std::stoi(v);
    else if (k == "--forwarder") o.Forwarder = v;
    else if (k == "--levels") {
      // A given list replaces the defaults instead of adding to them: "5,50" runs just two levels.
      o.Levels.clear();
      std::stringstream in(v);
      for (std::string x; std::getline(in, x, ',');) o.Levels.push_back(std::stod(x));
    } else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  if (o.Server.empty()) {
    std::fprintf(stderr, "usage: qz_program_bench --server PATH [--out DIR]\n");
    return 2;
  }
  RaiseDescriptorLimit();

  double idleCpu = 0, idleCpuConnected = 0, perConnection = 0;
  long baseRss = 0;
  std::printf("idle server\n");
  IdleFigures(o, idleCpu, idleCpuConnected, perConnection, baseRss);
  std::printf("  CPU without clients         %.2f ms per second\n", idleCpu * 1000);
  std::printf("  CPU with %d idle clients  %.2f ms per second\n", o.Idle, idleCpuConnected * 1000);
  std::printf("  resident memory, no clients %ld KiB\n", baseRss);
  std::printf("  memory per idle connection  %.0f bytes\n", perConnection);
  std::printf("relay, %d clients in rooms of %d, each sending to the others of its room\n", o.Clients, o.RoomSize);
  auto levels = RelayLevels(o, false);
  std::vector<TLevel> bare;
  if (!o.Forwarder.empty()) {
    std::printf("the same load through the bare forwarder\n");
    // Uses the same levels in the same order, so entry i of both vectors describes the same load.
    bare = RelayLevels(o, true);
  }
  Plot(o, levels, bare);

  std::ofstream md(o.Out + "/figures.md");
  md << "| figure | value |\n|---|---|\n";
  md << "| CPU of an idle server, no clients | " << idleCpu * 1000 << " ms/s |\n";
  md << "| CPU of an idle server, " << o.Idle << " idle clients | " << idleCpuConnected * 1000 << " ms/s |\n";
  md << "| resident memory, no clients | " << baseRss << " KiB |\n";
  md << "| memory per idle connection | " << static_cast<long>(perConnection) << " bytes |\n\n";
  md << "| per client /s | offered deliveries /s | delivered /s | p50 ms | p99 ms | max ms | server CPU |"
     << " forwarder p99 ms | forwarder CPU | CPU ratio | p99 ratio |\n";
  md << "|---|---|---|---|---|---|---|---|---|---|---|\n";
  for (size_t i = 0; i < levels.size(); ++i) {
    const TLevel& l = levels[i];
    char b[512];
    int n = std::snprintf(b, sizeof b, "| %.0f | %.0f | %.0f | %.2f | %.2f | %.2f | %.0f%% |", l.PerClient, l.Offered,
                          l.Delivered, l.P50, l.P99, l.Max, l.ServerCpu * 100);
    // The ratios need non-zero divisors, and either figure can be 0, P99 for instance when no
    // latency was sampled. Program CPU of 0.30 against 0.10 gives a ratio of 3.0. The other branch
    // writes four empty cells, keeping the row at eleven columns.
    if (i < bare.size() && bare[i].ServerCpu > 0 && bare[i].P99 > 0)
      std::snprintf(b + n, sizeof b - static_cast<size_t>(n), " %.2f | %.0f%% | %.1f | %.1f |\n", bare[i].P99,
                    bare[i].ServerCpu * 100, l.ServerCpu / bare[i].ServerCpu, l.P99 / bare[i].P99);
    else
      std::snprintf(b + n, sizeof b - static_cast<size_t>(n), " | | | |\n");
    md << b;
  }
  std::printf("figures written to %s/figures.md, plot to %s/relay-latency.png\n", o.Out.c_str(), o.Out.c_str());
  return 0;
}
