#!/usr/bin/env bash
# Builds and runs the whole test suite: a normal build (g++, libstdc++), the
# plug-in and unit tests with clang and libc++ (the Android NDK's C++
# library), then one under AddressSanitizer (with LeakSanitizer) and
# UndefinedBehaviorSanitizer, then scripts/test-extra.sh. Ends with a summary
# of every build and step; its last line counts every test and step
# ("N passed, N failed", read by CI) and the exit code is 1 on any failure.
# OVPOD_JOBS: parallel jobs for the builds and tests (default: every core).
set -eu
cd "$(dirname "$0")/.."
bash scripts/deps.sh test
jobs=${OVPOD_JOBS:-$(nproc)}
case $jobs in
  '' | *[!0-9]* | 0) echo "OVPOD_JOBS must be a positive number, not '$jobs'" >&2; exit 2 ;;
esac
export OVPOD_JOBS=$jobs
set +e
logs=build/test-logs
mkdir -p "$logs"
summary=()
passed=0
failed=0
note() { summary+=("$(printf '%-34s %s' "$1" "$2")"); }

# run NAME LABEL DIR CMAKE-ARGS...: one build and its ctest run.
run() {
  local name=$1 label=$2 dir=$3; shift 3
  local start=$SECONDS log="$logs/$name.log"
  echo "== $label: configure and build in $dir ($jobs jobs)"
  if ! cmake -S . -B "$dir" -G Ninja "$@" >/dev/null || ! cmake --build "$dir" -j "$jobs"; then
    failed=$((failed + 1)); note "$label" "build FAILED"; return
  fi
  echo "== $label: ctest"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]} tally
  # ctest's own tally: "100% tests passed, 0 tests failed out of 212".
  tally=$(sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\).*/\1 \2/p' \
          "$log" | tail -n 1)
  if [ -z "$tally" ]; then
    failed=$((failed + 1)); note "$label" "ctest FAILED without a tally (exit $rc, log: $log)"; return
  fi
  local nfail=${tally% *} ntests=${tally#* }
  # A non-zero exit with nothing failed in the tally is a failure still.
  if [ "$rc" -ne 0 ] && [ "$nfail" -eq 0 ]; then nfail=1; fi
  passed=$((passed + ntests - nfail)); failed=$((failed + nfail))
  note "$label" "$(printf '%-24s %4d s' "$ntests tests, $nfail failed" $((SECONDS - start)))"
}

# A decimal-comma locale for the locale test (skipped without it).
if ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo -n"
  if ! $SUDO localedef -i de_DE -f UTF-8 de_DE.UTF-8 >/dev/null 2>&1; then
    echo "could not make the de_DE.UTF-8 locale (package locales): the locale test is skipped"
    note "locale de_DE.UTF-8" "missing: the locale test is skipped"
  fi
fi
run release "release (g++, libstdc++)" build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The same suite once more with every wide path off: the plain walks alone.
OVPOD_SIMD=plain run plain "release, OVPOD_SIMD=plain" build/release \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
run libcxx "libcxx (clang, libc++)" build/libcxx -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS=-stdlib=libc++ \
  -DOVPOD_BUILD_HOST=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run asan "asan (ASan, LSan, UBSan)" build/asan -DCMAKE_BUILD_TYPE=Debug -DOVPOD_SANITIZE=ON

if [ -x scripts/test-extra.sh ]; then
  echo "== extra steps (scripts/test-extra.sh)"
  steps=build/extra-logs/steps.txt
  rm -f "$steps"
  scripts/test-extra.sh
  rc=$?
  # One line a step: "ok|FAIL NAME SECONDS".
  extra_failed=0
  if [ -f "$steps" ]; then
    while read -r result name secs; do
      if [ "$result" = ok ]; then passed=$((passed + 1)); else failed=$((failed + 1)); extra_failed=$((extra_failed + 1)); fi
      note "extra: $name" "$(printf '%-24s %4d s' "$result" "$secs")"
    done <"$steps"
  fi
  if [ "$rc" -ne 0 ] && [ "$extra_failed" -eq 0 ]; then
    failed=$((failed + 1)); note "extra: scripts/test-extra.sh" "FAILED (exit $rc)"
  fi
fi

echo
echo "== summary"
printf '%s\n' "${summary[@]}"
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
