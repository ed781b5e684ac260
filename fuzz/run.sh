#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for SECONDS (default 20). The inputs kept
# under fuzz/corpus/<target>/ (crashers found earlier among them) run first as regression
# inputs; new inputs go to a scratch folder. Fails on any crash, leak or sanitizer report.
set -euo pipefail
SECONDS_EACH=${1:-20}
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
"$ROOT/scripts/deps.sh"
cmake -S "$ROOT/fuzz" -B "$BUILD" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
if ! cmake --build "$BUILD" -j"$(nproc)" >"$BUILD/build.log" 2>&1; then
  tail -n 60 "$BUILD/build.log"
  exit 1
fi
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
mkdir -p "$BUILD/artifacts"
status=0
for src in "$ROOT"/fuzz/*.cpp; do
  name="$(basename "$src" .cpp)"
  exe="$BUILD/$name"
  [ -x "$exe" ] || { echo "== $name: not built (its unit has not landed)"; continue; }
  seeds="$ROOT/fuzz/corpus/$name"
  scratch="$BUILD/corpus/$name"
  mkdir -p "$seeds" "$scratch"
  echo "== $name: ${SECONDS_EACH}s"
  if ! "$exe" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$BUILD/artifacts/$name-" "$scratch" "$seeds" >"$BUILD/$name.log" 2>&1; then
    echo "!! $name failed; its report follows, the input is in $BUILD/artifacts/"
    tail -n 60 "$BUILD/$name.log"
    status=1
  else
    grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb)" "$BUILD/$name.log" | tr '\n' ' '
    echo
  fi
done
exit $status
