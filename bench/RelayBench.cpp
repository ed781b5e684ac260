// The room server's relay path and ping round through the fake transport: no sockets, so the
// figures are the room server's own cost per packet and per client.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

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

// One rewrite of both status files, as every join and departure of a room member causes, with
// aRooms occupied rooms whose eight players and map carry non-ASCII names.
void BM_StatusFiles(benchmark::State& state) {
  const auto rooms = static_cast<int>(state.range(0));
  Room room(rooms * 8);
  TMPGameInfo g;
  g.GameState = TMPGameState::mgs_Game;
  g.PlayerCount = 8;
  g.Players = "J\xC3\xA9r\xC3\xB4me|Ann|Bob|\xC5\x81ukasz|Eve|Mallory|Trent|Zo\xC3\xAB";
  g.Map = "Fjord \xE2\x80\x93 North";
  g.GameTime = 0.25;
  const std::string set = Payload(TQZMessageKind::mk_SetGameInfo, 0, g.GetAsText());
  for (int i = 0; i < rooms; ++i) {
    const int32_t h = room.Handles[static_cast<size_t>(i) * 8];
    room.Net->Receive(h, Pkt(h, NET_ADDRESS_SERVER, set));  // no status file yet: nothing written
  }
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("qz_bench_status_" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(dir);
  room.Server->UpdateSettings(30, dir + "/status.html", "", "Bench");
  for (auto _ : state) room.Server->SaveHTMLStatus();
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(dir + "/status.html") +
                                                std::filesystem::file_size(dir + "/status.xml"));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StatusFiles)->Arg(1)->Arg(16)->Arg(256)->Unit(benchmark::kMicrosecond);
}  // namespace

BENCHMARK_MAIN();
