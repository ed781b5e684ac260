// Costs of the shared code base's helpers that the game calls often: a step of the seeded
// generator, appending to and refilling a point list, saving and loading it, the nearest-point
// search, the tag sort (an exchange sort, quadratic by design) and the cursor direction.
#include <benchmark/benchmark.h>

#include "QZ_CommonClasses.h"
#include "QZ_Utils.h"

static void BM_VeskRandomStep(benchmark::State& state) {
  SetVeskSeed(1);
  for (auto _ : state) benchmark::DoNotOptimize(VeskRandom(1000));
}
BENCHMARK(BM_VeskRandomStep);

static void FillList(TQZPointList& aList, int64_t aCount) {
  aList.Clear();
  SetVeskSeed(7);
  for (int64_t i = 0; i < aCount; ++i)
    aList.AddEntry({static_cast<uint16_t>(VeskRandom(256)), static_cast<uint16_t>(VeskRandom(256))});
}

// A fresh list each time: the storage grows 32 entries at a time.
static void BM_PointListAppendFresh(benchmark::State& state) {
  for (auto _ : state) {
    TQZPointList l;
    for (int64_t i = 0; i < state.range(0); ++i) l.AddEntry({static_cast<uint16_t>(i), 1});
    benchmark::DoNotOptimize(l.Count());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PointListAppendFresh)->Arg(32)->Arg(1024)->Arg(16384);

// Clear keeps the storage, so a refill allocates nothing.
static void BM_PointListRefill(benchmark::State& state) {
  TQZPointList l;
  for (auto _ : state) {
    l.Clear();
    for (int64_t i = 0; i < state.range(0); ++i) l.AddEntry({static_cast<uint16_t>(i), 1});
    benchmark::DoNotOptimize(l.Count());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PointListRefill)->Arg(32)->Arg(1024)->Arg(16384);

static void BM_TagListSaveLoad(benchmark::State& state) {
  TQZPointTagList l;
  for (int64_t i = 0; i < state.range(0); ++i) l.AddEntry({static_cast<uint16_t>(i), 2}, uint32_t(i), uint32_t(i));
  for (auto _ : state) {
    TQZMemoryStream s;
    l.SaveToStream(s);
    s.SetPosition(0);
    TQZPointTagList back;
    back.LoadFromStream(s);
    benchmark::DoNotOptimize(back.Count());
  }
  state.SetBytesProcessed(state.iterations() * (4 + 12 * state.range(0)));
}
BENCHMARK(BM_TagListSaveLoad)->Arg(1024)->Arg(65536);

static void BM_GetClosest(benchmark::State& state) {
  TQZPointList l;
  FillList(l, state.range(0));
  TQZPoint p;
  for (auto _ : state) benchmark::DoNotOptimize(l.GetClosest({128, 128}, p));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GetClosest)->Arg(64)->Arg(4096);

static void BM_SortByTag(benchmark::State& state) {
  TQZPointTagList source;
  SetVeskSeed(3);
  for (int64_t i = 0; i < state.range(0); ++i) source.AddEntry({1, 1}, uint32_t(VeskRandom(1000000)), 0);
  for (auto _ : state) {
    TQZPointTagList l = source;
    l.SortByTag();
    benchmark::DoNotOptimize(l.Tag.data());
  }
}
BENCHMARK(BM_SortByTag)->Arg(64)->Arg(1024);

static void BM_CursorDirection(benchmark::State& state) {
  int32_t x = -200;
  for (auto _ : state) {
    benchmark::DoNotOptimize(QZGetCursorDirection(x, 37));
    x = x > 200 ? -200 : x + 1;
  }
}
BENCHMARK(BM_CursorDirection);

BENCHMARK_MAIN();
