#!/usr/bin/env bash
# ovpod-host end to end over the offline examples.
# Usage: host_e2e.sh HOST EXAMPLES CASE
set -u
host=$1 ex=$2 case=$3
run() { "$host" --offline "$ex" --settings "$ex/settings.json" "$@"; }
failed=0
check() { # check DESCRIPTION COMMAND...
  local what=$1; shift
  if ! "$@"; then echo "FAIL: $what"; failed=1; fi
}
has() { grep -qF -- "$2" <<<"$1"; }
json() { python3 -c "import json,sys; d=json.loads(sys.argv[1]); $2" "$1"; }

hl=http://harbourlight.example/feed.rss
gz=https://gezeiten.example/atom.xml
case $case in
root)
  out=$(run list); rc=$?
  check "root listing succeeds" test $rc -eq 0
  check "four folders" has "$out" "4 folders"
  # The feeds in settings order, then the two that the web page advertises.
  names=$(grep -E '^ *[0-9]+  ' <<<"$out" | sed -E 's/^ *[0-9]+  //; s/  +[^ ]+$//; s/ +$//')
  check "folder names in order" test "$names" = "$(printf '%s\n' 'Harbour Light Radio' \
    'Gezeiten – Notizen vom Deich' 'Owl Hours' 'Kitchen Physics & Other Experiments')"
  check "discovered feed resolved against the page" has "$out" \
    "https://nightdesk.example/shows/kitchen-physics.atom"
  out=$(run validate)
  check "validate completes the settings" eval \
    'has "$out" "RuntimeType  PODCASTS" && has "$out" "ID           ovpod-demo"'
  j=$(run --json list)
  check "--json gives the library's array" json "$j" \
    "assert [e['id'] for e in d][:2] == ['$hl', '$gz'] and all(e['folder'] for e in d)"
  ;;
folder)
  out=$(run list "$hl"); rc=$?
  check "folder listing succeeds" test $rc -eq 0
  check "episode count" has "$out" "13 episodes in $hl"
  row1=$(grep -E '^ *1  ' <<<"$out")
  check "newest first, with date, duration and size" has "$row1" \
    "2024-05-07 05:30  1:02:03  59.6 MB  Fog Signals ∕ Part Two"
  check "a date without zone name set, read in its own zone" has "$out" "2024-04-16 05:30"
  check "undated episode last" has "$(grep -E '^ *13  ' <<<"$out")" "Bell buoys"
  check "text post and re-run left out" eval '! has "$out" "Programme note" && ! has "$out" "(repeat)"'
  check "CDATA title kept" has "$out" "Rope, knots & other <loops>"
  out=$(run list "$gz")
  check "atom dates with offsets" has "$out" "2024-04-13 02:30  0:49:09"
  ;;
play)
  entry=$(json "$(run --json list "$hl")" "import json as j; print(j.dumps(d[0]))")
  out=$(run play "$entry"); rc=$?
  check "play an entry succeeds" test $rc -eq 0
  check "entry's own address" has "$out" "stream   https://media.harbourlight.example/2024/hl-014.mp3"
  out=$(run play "$gz" "tag:gezeiten.example,2024:folge-7")
  check "play by folder and id" has "$out" "https://cdn.gezeiten.example/audio/folge-07.mp3"
  j=$(run --json play "$gz" "tag:gezeiten.example,2024:folge-7")
  check "--json play answer" json "$j" "assert d == {'url': 'https://cdn.gezeiten.example/audio/folge-07.mp3', 'headers': {}}"
  ;;
failure)
  err=$(run list https://nightdesk.example/no-such-show.rss 2>&1 >/dev/null); rc=$?
  check "unknown folder fails" test $rc -eq 1
  check "code name and message" has "$err" \
    "OVRCH_E_NOTFOUND (-2): folder not found: https://nightdesk.example/no-such-show.rss"
  j=$("$host" --offline "$ex" --url https://missing.example/feed.rss --json list 2>/dev/null)
  check "missing file is a 404, answered as JSON" json "$j" "assert 'HTTP 404' in d['error']"
  err=$("$host" --offline "$ex" --url https://missing.example/feed.rss list 2>&1)
  check "404 code name" has "$err" "OVRCH_E_NOTFOUND (-2): HTTP 404 from https://missing.example/feed.rss"
  err=$("$host" --lib libc.so.6 --offline "$ex" --url "$hl" list 2>&1); rc=$?
  check "a library without the versioned entry is refused" eval \
    '[ $rc -eq 1 ] && has "$err" "no symbol ovrch_get@OVPOD_1.0"'
  ;;
tools)
  out=$("$host" parse "$ex/harbourlight.example/feed.rss"); rc=$?
  check "parse succeeds" test $rc -eq 0
  check "parse shows the format and every item" eval 'has "$out" "format  rss2" && has "$out" "15 items"'
  check "derived id marked" has "$out" "* id derived from the enclosure address"
  out=$("$host" discover "$ex/nightdesk.example/index.html" https://nightdesk.example/)
  check "discover finds both feeds" eval 'has "$out" "2 feeds advertised" &&
    has "$out" "https://nightdesk.example/shows/owl-hours.rss" &&
    has "$out" "Kitchen Physics & Other Experiments"'
  err=$("$host" parse "$ex/nightdesk.example/index.html" 2>&1); rc=$?
  check "a page is no feed" eval '[ $rc -eq 1 ] && has "$err" "parse failed: "'
  ;;
stats)
  j=$(run --json --repeat 2 stats)
  check "second round is served from the cache" json "$j" \
    "assert d['cache']['misses'] == 5 and d['cache']['hits'] > 0 and d['items']['kept'] == 70"
  ;;
usage)
  "$host" frobnicate >/dev/null 2>&1; rc=$?
  check "unknown command is a usage error" test $rc -eq 2
  err=$("$host" --offline "$ex" list 2>&1); rc=$?
  check "list without settings" eval '[ $rc -eq 2 ] && has "$err" "needs settings"'
  check "help" eval '"$host" --help | grep -q "^commands:"'
  ;;
*) echo "unknown case $case"; exit 2 ;;
esac
[ $failed -eq 0 ] && echo "1 passed, 0 failed" || { echo "0 passed, 1 failed"; exit 1; }
