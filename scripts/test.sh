#!/usr/bin/env bash
# Builds and runs the whole test suite: a normal build (g++, libstdc++), the
# plug-in and unit tests with clang and libc++ (the Android NDK's C++
# library), then one under AddressSanitizer (with LeakSanitizer) and
# UndefinedBehaviorSanitizer.
set -eu
cd "$(dirname "$0")/.."
bash scripts/deps.sh test
jobs=$(nproc)
run() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure
}
# A decimal-comma locale for the locale test (skipped without it).
if ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo -n"
  $SUDO localedef -i de_DE -f UTF-8 de_DE.UTF-8 >/dev/null 2>&1 ||
    echo "could not make the de_DE.UTF-8 locale (package locales): the locale test is skipped"
fi
run build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The same suite once more with every wide path off: the plain walks alone.
OVPOD_SIMD=plain ctest --test-dir build/release -j "$jobs" --output-on-failure
run build/libcxx -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_CXX_FLAGS=-stdlib=libc++ -DOVPOD_BUILD_HOST=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run build/asan -DCMAKE_BUILD_TYPE=Debug -DOVPOD_SANITIZE=ON
if [ -x scripts/test-extra.sh ]; then scripts/test-extra.sh; fi
