#!/usr/bin/env bash
# Builds the benchmark program (Release, -O2) and runs it with repetitions;
# the summary after the table uses the medians. Extra arguments go to the
# program, e.g. --benchmark_filter=rss_2MB or --dump-feeds=DIR. BENCH_REPS,
# BENCH_MIN_TIME and BENCH_ROUNDS override the repetitions, the minimum time
# per repetition and the interleaved rounds of the paired ratios. Then the
# first call after dlopen is measured in fresh processes (BENCH_FIRST_SAMPLES
# of them per way of loading).
# Usage: scripts/bench.sh [program options]
set -eu
cd "$(dirname "$0")/.."
bash scripts/deps.sh bench
dir=build/bench
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DOVPOD_BUILD_BENCH=ON -DOVPOD_BUILD_TESTS=OFF -DOVPOD_BUILD_HOST=OFF -DOVPOD_BUILD_FUZZ=OFF >/dev/null
cmake --build "$dir" --target ovpod_bench ovpod_first_call
echo "cores: $(nproc)"
"$dir/bench/ovpod_bench" --benchmark_repetitions="${BENCH_REPS:-7}" \
  --benchmark_report_aggregates_only=true --benchmark_min_time="${BENCH_MIN_TIME:-0.3}" \
  --rounds="${BENCH_ROUNDS:-21}" "$@"
case " $* " in *" --dump-feeds="*) exit 0 ;; esac
exec "$dir/bench/ovpod_first_call" --samples="${BENCH_FIRST_SAMPLES:-21}"
