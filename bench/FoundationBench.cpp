// Costs of the foundation on the server's paths: building a payload, a game description's
// text form, the number and date-time formats, and one log entry (open, append, close).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "Platform/Format.h"
#include "QZ_CommonClasses.h"
#include "QZ_Log.h"
#include "QZ_Utils.h"

static void BM_TextPayload(benchmark::State& state) {
  // Built once before the loop, so filling the string isn't timed.
  const std::string text(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    // A fresh stream each pass keeps the payload from growing, and puts its construction and
    // destruction inside the timing.
    TQZMemoryStream s;
    s.Write(TQZMessageKind::mk_Text);
    s.Write(text);
    benchmark::DoNotOptimize(s.ReadAsText());
  }
  // The 3 covers what precedes the characters, kind byte included: the 10237 case counts 10240
  // bytes a pass.
  state.SetBytesProcessed(state.iterations() * (state.range(0) + 3));
}
BENCHMARK(BM_TextPayload)->Arg(16)->Arg(1024)->Arg(10237);

static void BM_GameInfoRoundTrip(benchmark::State& state) {
  TMPGameInfo g;
  g.GameState = TMPGameState::mgs_Game;
  g.PlayerCount = 8;
  g.Players = "Ann|Bob|Cid|Dee|Eve|Fay|Gus|Hal";
  g.Map = "Isle of the Long Winter";
  g.GameTime = 0.125;
  const std::string text = g.GetAsText();
  for (auto _ : state) {
    // A new object each pass, so no field carries over from the previous parse.
    TMPGameInfo back;
    back.LoadFromText(text);
    benchmark::DoNotOptimize(back.GetAsText());
  }
}
BENCHMARK(BM_GameInfoRoundTrip);

static void BM_FloatToStrGeneral(benchmark::State& state) {
  long double v = 0.001L;
  for (auto _ : state) {
    benchmark::DoNotOptimize(FloatToStrGeneral(v));
    // Gives every pass a different number to format: 0.001, 1.501, 3.001 and so on.
    v += 1.5L;
  }
}
BENCHMARK(BM_FloatToStrGeneral);

static void BM_FormatDateTime(benchmark::State& state) {
  // Read once outside the loop, so only the formatting is timed.
  const TDateTime now = NowLocal();
  for (auto _ : state) benchmark::DoNotOptimize(FormatDateTime("yyyy-mm-dd hh-nn-ss ", now));
}
BENCHMARK(BM_FormatDateTime);

static void BM_Clock(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(FakeGetTickCount());
}
BENCHMARK(BM_Clock);

static void BM_LogEntry(benchmark::State& state) {
  // mkdtemp overwrites the six X's in place, so this must be a writable string; afterwards it
  // holds the real folder name.
  std::string dir = (std::filesystem::temp_directory_path() / "qz_bench_XXXXXX").string();
  if (!::mkdtemp(dir.data())) {
    state.SkipWithError("no temporary folder");
    return;
  }
  {
    TQZLog log(dir + "/Logs/Vesk_Server_bench.log");
    const std::string text = "Server: Client 15 has connected to room 0";
    for (auto _ : state) log.AddLine(text);
  }
  // Runs after the inner scope has destroyed the log, so nothing of it outlives its folder.
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LogEntry);

BENCHMARK_MAIN();
