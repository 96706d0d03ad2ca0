#!/usr/bin/env bash
# Longer fuzzing by hand: every target (or the ones named) at once, each for
# the given time, with its corpus kept in build/fuzz/long/<target>.
# Usage: scripts/fuzz.sh SECONDS [target...]
set -eu
cd "$(dirname "$0")/.."
secs=${1:?usage: scripts/fuzz.sh SECONDS [target...]}
shift
targets=${*:-fuzz_parse_feed fuzz_parse_diff fuzz_discover fuzz_ops fuzz_dates}
bash scripts/deps.sh fuzz
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DOVPOD_BUILD_FUZZ=ON \
  -DOVPOD_SANITIZE=ON -DOVPOD_BUILD_TESTS=OFF -DOVPOD_BUILD_HOST=OFF >/dev/null
cmake --build build/fuzz --target fuzz_all
root=$PWD
pids=()
for t in $targets; do
  work=build/fuzz/long/$t
  mkdir -p "$work/corpus"
  (cd "$work" && exec "$root/build/fuzz/fuzz/$t" -max_total_time="$secs" -print_final_stats=1 \
    -timeout=20 -dict="$root/fuzz/xml.dict" corpus "$root/fuzz/corpus/$t" >log 2>&1) &
  pids+=($!)
done
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done
for t in $targets; do
  log=build/fuzz/long/$t/log
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  crash=$(ls build/fuzz/long/$t/crash-* build/fuzz/long/$t/leak-* build/fuzz/long/$t/timeout-* 2>/dev/null | wc -l)
  echo "$t: ${runs:-?} runs, ${rate:-?} per second, $crash findings"
done
exit $status
