#!/usr/bin/env bash
# Installs the Debian packages the project needs that are not there yet.
# Usage: scripts/deps.sh [test|bench|fuzz|host|all]...
set -eu
want="g++ cmake ninja-build rapidjson-dev libgtest-dev googletest"
for group in "$@"; do
  case $group in
    test) want="$want clang libclang-rt-14-dev libc++-dev libc++abi-dev locales libcurl4-openssl-dev libexpat1-dev libmicrohttpd-dev libsqlite3-dev python3 valgrind pkg-config openssl chromium chromium-driver python3-selenium" ;;
    bench) want="$want libbenchmark-dev libexpat1-dev libpugixml-dev librapidxml-dev libsimdjson-dev" ;;
    fuzz) want="$want clang libclang-rt-14-dev" ;;
    host) want="$want libcurl4-openssl-dev libexpat1-dev libmicrohttpd-dev libsqlite3-dev" ;;
  esac
done
missing=""
for p in $want; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "installing:$missing"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing >/dev/null
fi
