#!/usr/bin/env bash
# ovpod-host --jobs over the network: a cold root listing of 64 feeds from a
# loopback HTTP server that delays every answer by 100 ms, for --jobs 1, 4,
# 8 and 16, beside 8 feeds fetched one after another (the yardstick: --jobs 8
# should take at most 1.5 times as long). Each figure is the median of
# BENCH_RUNS (default 3) runs, each a new process, so the cache is cold.
# Then the state that lasts between runs, with 64 subscriptions: refresh
# with --jobs 8 (yardstick again: within 1.5 times), a warm "list N" within
# max-age (under 0.1 s, no request) and a cold one with the folder map (the
# stored cache removed: one request).
# Usage: bench/host_jobs.sh [path/to/ovpod-host]
set -eu
cd "$(dirname "$0")/.."
host=${1:-build/release/tools/ovpod-host}
[ -x "$host" ] || { echo "build ovpod-host first (or give its path)"; exit 2; }
runs=${BENCH_RUNS:-3}
tmp=$(mktemp -d /tmp/ovpod-host-bench.XXXXXX)
python3 -u tools/tests/loopback_server.py "$tmp/requests.log" --delay 100 --feeds 64 \
  >"$tmp/port" 2>/dev/null &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$tmp"' EXIT
for _ in $(seq 100); do grep -q port "$tmp/port" && break; sleep 0.1; done
read -r _ _ port _ <"$tmp/port"

urls() { for i in $(seq 0 $(($1 - 1))); do printf -- '--url\nhttp://127.0.0.1:%s/feed/%d.xml\n' "$port" "$i"; done; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
time_one() { # time_one FEEDS JOBS: seconds of one cold root listing
  local s e
  mapfile -t args < <(urls "$1")
  s=$(date +%s.%N)
  "$host" "${args[@]}" --jobs "$2" list >/dev/null
  e=$(date +%s.%N)
  echo "$e - $s" | bc
}
measure() { for _ in $(seq "$runs"); do time_one "$1" "$2"; done | median; }

base=$(measure 8 1)
printf '%-28s %8s %10s\n' "case" "seconds" "vs 8 seq"
printf '%-28s %8.3f %10s\n' "8 feeds, one after another" "$base" "1.00x"
for j in 1 4 8 16; do
  t=$(measure 64 "$j")
  printf '%-28s %8.3f %9.2fx\n' "64 feeds, --jobs $j" "$t" "$(echo "$t / $base" | bc -l)"
done

# State between runs: 64 subscriptions in a state directory of their own.
export XDG_DATA_HOME=$tmp/data XDG_CACHE_HOME=$tmp/cache
mapfile -t subs < <(for i in $(seq 0 63); do echo "http://127.0.0.1:$port/feed/$i.xml"; done)
"$host" subscribe "${subs[@]}" >/dev/null
requests() { wc -l <"$tmp/requests.log"; }
time_cmd() { # time_cmd ARGS...: seconds of one run
  local s e
  s=$(date +%s.%N)
  "$host" "$@" >/dev/null
  e=$(date +%s.%N)
  echo "$e - $s" | bc
}
refresh=$(for _ in $(seq "$runs"); do time_cmd --jobs 8 refresh; done | median)
: >"$tmp/requests.log"
warm=$(for _ in $(seq "$runs"); do time_cmd list 40; done | median)
warm_req=$(requests)
cold=0 cold_req=0
for _ in $(seq "$runs"); do
  rm -f "$tmp"/cache/ovpod-host/cache.db*
  : >"$tmp/requests.log"
  cold=$(time_cmd list 40)
  cold_req=$(requests)
done
printf '%-28s %8.3f %9.2fx\n' "refresh 64, --jobs 8" "$refresh" "$(echo "$refresh / $base" | bc -l)"
printf '%-28s %8.3f %10s\n' "warm list N (requests: $warm_req)" "$warm" "-"
printf '%-28s %8.3f %10s\n' "cold list N (requests: $((cold_req)))" "$cold" "-"
