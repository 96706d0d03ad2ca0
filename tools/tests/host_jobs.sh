#!/usr/bin/env bash
# ovpod-host --jobs against the loopback HTTP server: the answer is byte for
# byte that of --jobs 1, and each address is requested once.
# Usage: host_jobs.sh HOST SERVER
set -u
host=$1 server=$2
tmp=$(mktemp -d /tmp/ovpod-host-jobs.XXXXXX)
python3 -u "$server" "$tmp/requests.log" --feeds 24 >"$tmp/port" 2>/dev/null &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$tmp"' EXIT
for _ in $(seq 100); do grep -q port "$tmp/port" && break; sleep 0.1; done
read -r _ _ a b <"$tmp/port"
failed=0
check() { local what=$1; shift; if ! "$@"; then echo "FAIL: $what"; failed=1; fi; }

args=()
for i in $(seq 0 23); do args+=(--url "http://127.0.0.1:$a/feed/$i.xml"); done
args+=(--url "http://127.0.0.1:$a/jump.xml" --url "http://127.0.0.2:$b/good.xml")
for mode in --json ""; do
  : >"$tmp/requests.log"
  # shellcheck disable=SC2086
  "$host" "${args[@]}" --jobs 8 $mode list >"$tmp/jobs8" 2>"$tmp/err8"; rc8=$?
  paths=$(python3 -c "import json,sys; print('\n'.join(sorted(j['host'] + j['path'] for j in map(json.loads, open(sys.argv[1])))))" "$tmp/requests.log")
  check "jobs 8 $mode succeeds quietly" eval '[ $rc8 -eq 0 ] && [ ! -s "$tmp/err8" ]'
  check "jobs 8 $mode: each address requested once" test "$(wc -l <<<"$paths")" -eq 27
  check "jobs 8 $mode: no address twice" test -z "$(uniq -d <<<"$paths")"
  # shellcheck disable=SC2086
  "$host" "${args[@]}" --jobs 1 $mode list >"$tmp/jobs1" 2>/dev/null
  check "jobs 8 $mode: byte for byte the answer of --jobs 1" cmp -s "$tmp/jobs1" "$tmp/jobs8"
done
check "26 folders" grep -q "^26 folders" "$tmp/jobs8"
[ $failed -eq 0 ] && echo "1 passed, 0 failed" || { echo "0 passed, 1 failed"; exit 1; }
