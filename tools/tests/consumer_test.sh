#!/usr/bin/env bash
# Installs the build into a fresh prefix, then builds and runs a tiny
# consumer against it: once with find_package, once with pkg-config.
# Usage: consumer_test.sh BUILD_DIR CONSUMER_SRC WORK_DIR C_COMPILER [FLAGS]
set -eu
build=$1 src=$2 work=$3 cc=$4 flags=${5:-}
rm -rf "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" --component ovpod_runtime >/dev/null
cmake --install "$build" --prefix "$prefix" --component ovpod_dev >/dev/null
for f in include/ovpod.h include/ovrch.h include/telvane-io.h lib/cmake/ovpod/ovpodConfig.cmake \
         lib/pkgconfig/ovpod.pc lib/libtelvane-orvandic-podcast-rss-source-client.so; do
  [ -f "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done

CFLAGS="$flags" LDFLAGS="$flags" cmake -S "$src" -B "$work/cmake" -G Ninja \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
"$work/cmake/consumer"

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
plugin=$(pkg-config --variable=plugin ovpod)
# shellcheck disable=SC2046,SC2086
"$cc" $flags -o "$work/consumer-pc" "$src/consumer.c" $(pkg-config --cflags --libs ovpod) -ldl \
  -DOVPOD_PLUGIN="\"$plugin\"" -Wl,-rpath,"$(pkg-config --variable=libdir ovpod)"
"$work/consumer-pc"
echo "1 passed, 0 failed"
