// The room server's relay path and ping round through the fake transport: no sockets, so the
// figures are the room server's own cost per packet and per client.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "FakeTransport.h"
#include "Payload.h"
#include "QZ_NetServer.h"

namespace {
struct Room {
  FakeTransport* Net;
  std::unique_ptr<TQZNetServer> Server;
  std::vector<int32_t> Handles;

  // aClients connections, in rooms of 8, with the fake transport only counting.
  explicit Room(int aClients) {
    auto net = std::make_unique<FakeTransport>();
    Net = net.get();
    Server = std::make_unique<TQZNetServer>(65535, 30, "", "", std::move(net));
    Server->FGetTickCount = [] { return 1000u; };
    Server->StartListening("0", "Bench");
    Net->Record = false;
    for (int i = 0; i < aClients; ++i) Handles.push_back(Net->Connect());
    for (int i = 0; i < aClients; ++i) {
      const int32_t h = Handles[static_cast<size_t>(i)];
      Net->Receive(h, Pkt(h, NET_ADDRESS_SERVER, Payload(TQZMessageKind::mk_JoinRoom, i / 8, "")));
    }
  }
};

// One chunk of aPerChunk whole packets to NET_ADDRESS_OTHERS from a member of a room of 8;
// every packet is cut straight from the chunk.
void BM_RelayOthers(benchmark::State& state) {
  const auto payloadSize = static_cast<size_t>(state.range(0));
  const int perChunk = static_cast<int>(state.range(1));
  Room room(8);
  const int32_t sender = room.Handles[0];
  const std::string one = Pkt(sender, NET_ADDRESS_OTHERS, Payload(TQZMessageKind::mk_Commands, 0, std::string(payloadSize - 3, 'c')));
  std::string chunk;
  for (int i = 0; i < perChunk; ++i) chunk += one;
  for (auto _ : state) room.Net->Receive(sender, chunk);
  const auto deliveries = static_cast<int64_t>(state.iterations()) * perChunk * 7;
  state.SetItemsProcessed(deliveries);
  state.counters["deliveries/s"] = benchmark::Counter(static_cast<double>(deliveries), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RelayOthers)->Args({64, 1})->Args({64, 16})->Args({1024, 1})->Args({1024, 8});

// Packets that straddle chunk borders, so every one passes through the connection's buffer.
void BM_RelaySplit(benchmark::State& state) {
  Room room(8);
  const int32_t sender = room.Handles[0];
  const std::string one = Pkt(sender, NET_ADDRESS_OTHERS, Payload(TQZMessageKind::mk_Commands, 0, std::string(61, 'c')));
  const std::string a = one.substr(0, 30), b = one.substr(30);
  for (auto _ : state) {
    room.Net->Receive(sender, a);
    room.Net->Receive(sender, b);
  }
  const auto deliveries = static_cast<int64_t>(state.iterations()) * 7;
  state.counters["deliveries/s"] = benchmark::Counter(static_cast<double>(deliveries), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RelaySplit);

// One ping round over aClients connections that all answer at once, so every round pings all.
void BM_PingRound(benchmark::State& state) {
  Room room(static_cast<int>(state.range(0)));
  const std::string pong = Payload(TQZMessageKind::mk_Pong, 0, "");
  std::vector<std::string> pongs;
  for (int32_t h : room.Handles) pongs.push_back(Pkt(h, NET_ADDRESS_SERVER, pong));
  for (auto _ : state) {
    room.Server->MeasurePings();
    state.PauseTiming();
    for (size_t i = 0; i < pongs.size(); ++i) room.Net->Receive(room.Handles[i], pongs[i]);
    state.ResumeTiming();
  }
  state.counters["clients"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_PingRound)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();
