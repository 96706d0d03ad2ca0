#!/usr/bin/env bash
# The bounded hardening runs of the test command: every fuzz target for a
# fixed number of runs over its seed corpus (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer), and the concurrency test under
# ThreadSanitizer. Longer fuzzing by hand: scripts/fuzz.sh.
# OVPOD_JOBS: parallel jobs for the builds (default: every core). Each step's
# result also goes to build/extra-logs/steps.txt for the summary of
# scripts/test.sh.
set -u
cd "$(dirname "$0")/.."
bash scripts/deps.sh fuzz
jobs=${OVPOD_JOBS:-$(nproc)}
passed=0
failed=0
steps=build/extra-logs/steps.txt
# Each step is quiet until it ends (its output goes to its log), so its
# start is told, and every 15 s that it still runs.
step() {
  local name=$1; shift
  local log="build/extra-logs/$name.log" start=$SECONDS ticker rc=0
  echo "..    $name: started (log: $log)"
  (trap 'kill "$s" 2>/dev/null; exit 0' TERM
    while sleep 15 & s=$!; wait "$s"; do echo "..    $name: running, $((SECONDS - start)) s"; done) &
  ticker=$!
  "$@" >"$log" 2>&1 || rc=$?
  kill "$ticker" 2>/dev/null
  wait "$ticker" 2>/dev/null
  if [ "$rc" -eq 0 ]; then
    passed=$((passed + 1)); echo "ok    $name ($((SECONDS - start)) s)"
    echo "ok $name $((SECONDS - start))" >>"$steps"
  else
    failed=$((failed + 1)); echo "FAIL  $name ($((SECONDS - start)) s, log: $log)"; tail -n 40 "$log"
    echo "FAIL $name $((SECONDS - start))" >>"$steps"
  fi
}
mkdir -p build/extra-logs
: >"$steps"

configure_fuzz() {
  cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DOVPOD_BUILD_FUZZ=ON \
    -DOVPOD_SANITIZE=ON -DOVPOD_BUILD_TESTS=OFF -DOVPOD_BUILD_HOST=OFF &&
    cmake --build build/fuzz -j "$jobs" --target fuzz_all
}
step fuzz-build configure_fuzz

# Runs per target: together well under three minutes on two cores.
declare -A runs=([fuzz_parse_feed]=150000 [fuzz_parse_diff]=150000 [fuzz_discover]=100000 [fuzz_ops]=8000 [fuzz_dates]=1000000)
fuzz_one() {
  local t=$1 work="build/fuzz/ci/$1"
  rm -rf "$work" && mkdir -p "$work/corpus"
  (cd "$work" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "../../fuzz/$t" -runs="${runs[$t]}" -seed=1 -max_len=8192 -timeout=20 \
      -dict=../../../../fuzz/xml.dict corpus ../../../../fuzz/corpus/"$t")
}
if [ -x build/fuzz/fuzz/fuzz_ops ]; then
  for t in fuzz_parse_feed fuzz_parse_diff fuzz_discover fuzz_ops fuzz_dates; do
    step "$t" fuzz_one "$t"
  done
fi

tsan() {
  cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVPOD_TSAN=ON \
    -DOVPOD_BUILD_HOST=OFF &&
    cmake --build build/tsan -j "$jobs" --target test_concurrency || return 1
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  local out
  out=$(build/tsan/tests/test_concurrency 2>&1) && { echo "$out"; return 0; }
  echo "$out"
  # Kernels with wide address randomisation break the sanitizer's memory
  # layout; without randomisation it runs.
  case $out in
    *"unexpected memory mapping"*) setarch "$(uname -m)" -R build/tsan/tests/test_concurrency ;;
    *) return 1 ;;
  esac
}
step tsan-concurrency tsan

# ovpod-host fetches on several threads (--jobs): the same under TSan.
tsan_host() {
  cmake -S . -B build/tsan-host -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVPOD_TSAN=ON \
    -DOVPOD_BUILD_TESTS=OFF &&
    cmake --build build/tsan-host -j "$jobs" --target ovpod-host || return 1
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  local run=()
  build/tsan-host/tools/ovpod-host --version >/dev/null 2>&1 || run=(setarch "$(uname -m)" -R)
  "${run[@]}" bash tools/tests/host_jobs.sh build/tsan-host/tools/ovpod-host \
    tools/tests/loopback_server.py
}
step tsan-host-jobs tsan_host

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
