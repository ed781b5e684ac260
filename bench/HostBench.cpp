// The host's own cost: one idle pass of the dedicated-server object (ping timer included, the
// room server on the fake transport so no poll waits), the settings-file check that the
// program makes every 5 seconds, and a full settings load and save.
#include <benchmark/benchmark.h>

#include <memory>

#include "FakeTransport.h"
#include "Platform/FileUtils.h"
#include "Platform/IniFile.h"
#include "QZ_DedicatedServer.h"
#include "QZ_Defaults.h"
#include "QZ_Log.h"
#include "QZ_NetServer.h"
#include "QZ_Settings.h"
#include "TempDir.h"

namespace {
// aClients connections in no room; a ping round every 1000 passes.
void BM_IdlePass(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  auto net = std::make_unique<FakeTransport>();
  FakeTransport* transport = net.get();
  TQZDedicatedServer server(16, 20, 1000, 180, "http://master.invalid/", "", "", std::move(net));
  uint32_t clock = 1000000;
  server.FGetTickCount = [&] { return clock; };
  server.NetServer().FGetTickCount = [&] { return clock; };
  server.Start("Bench", "0", false);
  transport->Record = false;
  for (int i = 0; i < clients; ++i) transport->Connect();
  for (auto _ : state) {
    ++clock;  // one millisecond per pass, as the real poll paces it
    server.UpdateState();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IdlePass)->Arg(0)->Arg(64)->Arg(1024);

void BM_SettingsFileCheck(benchmark::State& state) {
  TempDir dir;
  const std::string path = dir.Write("Vesk_Morvik_Settings.ini", "[Server]\nMaxRooms=16\n");
  for (auto _ : state) benchmark::DoNotOptimize(FileAge(path));
}
BENCHMARK(BM_SettingsFileCheck);

void BM_SettingsReloadAndSave(benchmark::State& state) {
  TempDir dir;
  const std::string savedExeDir = ExeDir;
  ExeDir = dir.Dir();
  fLog = std::make_unique<TQZLog>(dir.File("bench.log"));
  {
    TGameSettings settings;
    settings.SaveSettings(true);
    for (auto _ : state) {
      settings.ReloadSettings();
      settings.SaveSettings(true);
    }
  }
  fLog.reset();
  ExeDir = savedExeDir;
}
BENCHMARK(BM_SettingsReloadAndSave);
}  // namespace

BENCHMARK_MAIN();
