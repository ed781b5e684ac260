// What the master-server link costs the main loop, which polls it on every pass (about a
// thousand times a second): an idle poll of its three clients, and a poll while an
// announcement waits for a master server that does not answer.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <string>

#include "QZ_MasterServer.h"

static void IdlePollOfThreeClients(benchmark::State& state) {
  TQZMasterServer master("http://127.0.0.1/");
  for (auto _ : state) master.UpdateStateIdle();
}
BENCHMARK(IdlePollOfThreeClients);

static void PollWhileAnAnnouncementWaits(benchmark::State& state) {
  // A listener that accepts nothing keeps the request waiting for its reply.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 4);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  TQZMasterServer master("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/");
  master.AnnounceServer("Bench", "56789", 0, 200);
  for (int i = 0; i < 100; ++i) master.UpdateStateIdle();  // connected and the request sent
  for (auto _ : state) master.UpdateStateIdle();
  ::close(listener);
}
BENCHMARK(PollWhileAnAnnouncementWaits);

BENCHMARK_MAIN();
