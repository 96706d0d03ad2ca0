#!/usr/bin/env bash
# The plug-in exports exactly the functions of its version script, each as
# name@@OVPOD_1.0, and needs nothing but libc (and the loader) at run time,
# none of it newer than the oldest platform it is built for.
set -eu
so=$1 map=$2
want=$(sed -n 's/^ *\(o[a-z_]*\);$/\1/p' "$map" | sort)
got=$(nm -D --defined-only --with-symbol-versions "$so" | awk '$2 ~ /^[TtWwDdBbRr]$/ {print $3}' \
      | grep -v '^OVPOD_1\.0@@OVPOD_1\.0$' | sort)
expect=$(printf '%s\n' $want | sed 's/$/@@OVPOD_1.0/' | sort)
if [ "$got" != "$expect" ]; then
  echo "exported symbols differ:"; diff <(echo "$expect") <(echo "$got") || true; exit 1
fi
n=$(echo "$got" | wc -l)
[ "$n" -eq 23 ] || { echo "expected 23 exports, found $n"; exit 1; }
needed=$(readelf -d "$so" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p')
for lib in $needed; do
  case $lib in
    libc.so.*|libm.so.*|ld-linux*|libpthread.so.*|libdl.so.*) ;;
    *) if [ -z "${OVPOD_SANITIZED:-}" ]; then echo "unexpected dependency: $lib"; exit 1; fi ;;
  esac
done
# Functions the plug-in must not need: newer than Android's bionic at API 24
# (getentropy, getrandom and aligned_alloc came with API 28, reallocarray and
# timespec_get with 29), missing from older glibc or musl (arc4random), or
# missing from bionic (gettext). A C++ runtime linked in pulls them in
# through parts the library should not use (floating-point from_chars,
# std::random_device, std::pmr).
newer="getentropy getrandom aligned_alloc reallocarray timespec_get arc4random arc4random_buf
       arc4random_uniform gettext"
undef=$(nm -D --undefined-only "$so" | awk '{print $NF}' | sed 's/@.*//')
for f in $newer; do
  if echo "$undef" | grep -qx "$f"; then echo "needs $f: not in bionic at API 24, or in older glibc or musl"; exit 1; fi
done
echo "1 passed, 0 failed"
