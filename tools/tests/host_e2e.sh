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

json2() { python3 -c "import json,sys; d=json.loads(sys.argv[1]); b=json.loads(sys.argv[2]); $3" "$1" "$2"; }

hl=http://harbourlight.example/feed.rss
gz=https://gezeiten.example/atom.xml
nd=https://nightdesk.example/
tmp=$(mktemp -d /tmp/ovpod-host-e2e.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
# The bytes a command writes to stdout, as hexadecimal pairs.
hexout() { "$@" | od -An -tx1 -v | tr -s ' \n' '  '; }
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
  # Row numbers of the tables stand for the folder and the episode.
  check "list by row" eval 'test "$(run --json list 2)" = "$(run --json list "$gz")"'
  out=$(run play 1 1)
  check "play by rows" has "$out" "stream   https://media.harbourlight.example/2024/hl-014.mp3"
  err=$(run play 1 99 2>&1); rc=$?
  check "a row past the end" eval 'test $rc -eq 1 && has "$err" "there is no row 99 in folder $hl"'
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
escapes)
  # Every control character a feed carries reaches the terminal as U+FFFD:
  # ESC and BEL (C0), DEL, CSI and NEL (C1).
  mkdir -p "$tmp/evil.example"
  printf '%s' '<?xml version="1.0"?><rss version="2.0"><channel><title>Evil&#27;[2J Show&#x9B;31m</title><item><title>Ep&#27;]0;pwned&#7; one&#127;</title><guid>g&#27;[1m1&#x85;</guid><pubDate>Tue, 07 May 2024 06:30:00 +0000</pubDate><enclosure url="https://evil.example/a.mp3" length="1" type="audio/mpeg"/></item></channel></rss>' >"$tmp/evil.example/feed.rss"
  ev=https://evil.example/feed.rss
  # Control bytes other than the line feed, and C1 characters in UTF-8.
  ctl='(^| )(0[0-9b-f]|1[0-9a-f]|7f|c2 [89][0-9a-f])( |$)'
  for what in list "list $ev" "parse $tmp/evil.example/feed.rss"; do
    # shellcheck disable=SC2086
    out=$(hexout "$host" --offline "$tmp" --url "$ev" $what)
    check "$what: no control byte on stdout" eval '! grep -qE "$ctl" <<<"$out"'
  done
  out=$("$host" --offline "$tmp" --url "$ev" list "$ev")
  check "ESC and NEL shown as U+FFFD" has "$out" $'g\uFFFD[1m1\uFFFD'
  out=$("$host" parse "$tmp/evil.example/feed.rss")
  check "CSI shown as U+FFFD" has "$out" $'title   Evil\uFFFD[2J Show\uFFFD31m'
  err=$("$host" --offline "$tmp" --url "$ev" list "$ev"$'\e[2J' 2>&1 >/dev/null)
  check "messages on stderr too" eval '! grep -q $'"'"'\e'"'"' <<<"$err" && has "$err" $'"'"'\uFFFD[2J'"'"''
  j=$("$host" --offline "$tmp" --url "$ev" --json list "$ev")
  check "--json keeps the library's answer" json "$j" "assert d[0]['id'] == 'g\x1b[1m1\x85'"
  ;;
sources)
  # One good feed, one 404, a page without feeds and a page with two.
  cp -r "$ex"/. "$tmp"/
  mkdir -p "$tmp/page.example"
  echo '<html><head><title>no feeds</title></head></html>' >"$tmp/page.example/index.html"
  src() { "$host" --offline "$tmp" --url "$hl" --url https://missing.example/feed.rss \
    --url https://page.example/ --url "$nd" "$@"; }
  for jobs in 1 8; do
    out=$(src --jobs $jobs list 2>"$tmp/err"); rc=$?
    err=$(cat "$tmp/err")
    check "jobs $jobs: listing with failed sources exits 0" test $rc -eq 0
    check "jobs $jobs: folders listed" has "$out" "3 folders"
    check "jobs $jobs: 404 reported with code name and message" has "$err" \
      "ovpod-host: source https://missing.example/feed.rss failed: OVRCH_E_NOTFOUND (-2): HTTP 404 from https://missing.example/feed.rss"
    check "jobs $jobs: page without feeds reported" has "$err" \
      "ovpod-host: source https://page.example/ failed: OVRCH_E_PROTOCOL (-5): no feeds found"
    check "jobs $jobs: the count" has "$err" "ovpod-host: 2 of 4 sources failed"
    check "jobs $jobs: good ones not reported, failures in settings order" test \
      "$(grep -o 'source [^ ]* failed' <<<"$err" | tr '\n' ' ')" = \
      "source https://missing.example/feed.rss failed source https://page.example/ failed "
  done
  src --strict list >/dev/null 2>&1; rc=$?
  check "--strict: any failed source exits 1" test $rc -eq 1
  src --json list >/dev/null 2>&1; rc=$?
  check "--json: exit 0 too" test $rc -eq 0
  out=$(src validate 2>"$tmp/err"); rc=$?
  check "validate with failed sources exits 0 and says which" eval \
    '[ $rc -eq 0 ] && has "$out" "The settings are usable." && has "$(cat "$tmp/err")" "2 of 4 sources failed"'
  src --strict validate >/dev/null 2>&1; rc=$?
  check "--strict validate exits 1" test $rc -eq 1
  err=$("$host" --offline "$tmp" --url https://missing.example/feed.rss --url https://page.example/ list 2>&1); rc=$?
  check "all failed: exit 1, each reported, then the listing's failure" eval \
    '[ $rc -eq 1 ] && has "$err" "2 of 2 sources failed" && has "$err" "list failed: OVRCH_E_PROTOCOL"'
  err=$("$host" --offline "$tmp" --url "$hl" --url "$gz" list 2>&1 >/dev/null)
  check "no failed source: nothing on stderr" test -z "$err"
  ;;
opml)
  # Nested outlines, a duplicate, non-ASCII titles, a category without xmlUrl.
  cat >"$tmp/subs.opml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<opml version="2.0"><head><title>Meine Abos</title></head><body>
  <outline text="Radio"><outline text="Hafenlicht · 灯台" type="rss" xmlUrl=" http://harbourlight.example/feed.rss "/>
    <outline text="Nachtschicht"><outline text="Eulen" type="rss" xmlUrl="https://nightdesk.example/shows/owl-hours.rss"/></outline>
  </outline>
  <outline text="Gezeiten – Deich" type="rss" xmlUrl="https://gezeiten.example/atom.xml"/>
  <outline text="again" type="rss" xmlUrl="http://harbourlight.example/feed.rss"/>
  <outline text="odd" type="rss" xmlUrl="feed://odd.example/rss"/>
</body></opml>
XML
  j=$("$host" --offline "$ex" --opml "$tmp/subs.opml" --json list 2>"$tmp/err"); rc=$?
  check "--opml alone lists its feeds" test $rc -eq 0
  check "an address that is not http(s) is skipped, with a warning" has "$(cat "$tmp/err")" \
    "subs.opml: skipped feed://odd.example/rss (not an http(s) address)"
  check "in document order, nested included, duplicates once" json "$j" \
    "assert [e['id'] for e in d] == ['$hl', 'https://nightdesk.example/shows/owl-hours.rss', '$gz']"
  v=$("$host" --offline "$ex" --opml "$tmp/subs.opml" --url "$nd" --json validate 2>/dev/null)
  check "--opml beside --url: --url lines first" json "$v" \
    "assert d['URL'].split('\n') == ['$nd', '$hl', 'https://nightdesk.example/shows/owl-hours.rss', '$gz']"
  v=$("$host" --offline "$ex" --settings "$ex/settings.json" --opml "$tmp/subs.opml" --json validate 2>/dev/null)
  check "--opml beside --settings: new addresses appended, the rest kept" json "$v" \
    "u = d['URL'].split('\n'); assert u[-1] == 'https://nightdesk.example/shows/owl-hours.rss' and len(u) == len(set(u)) and d['ID'] == 'ovpod-demo'"
  "$host" --offline "$ex" --settings "$ex/settings.json" opml >"$tmp/out.opml"; rc=$?
  check "opml writes an OPML 2.0 document" eval '[ $rc -eq 0 ] && grep -q "<opml version=\"2.0\">" "$tmp/out.opml"'
  check "opml escapes titles" grep -q 'title="Kitchen Physics &amp; Other Experiments"' "$tmp/out.opml"
  check "one outline of type rss per folder" test "$(grep -c 'type="rss"' "$tmp/out.opml")" -eq 4
  a=$("$host" --offline "$ex" --settings "$ex/settings.json" --json list)
  b=$("$host" --offline "$ex" --opml "$tmp/out.opml" --json list)
  check "out and back in: the same folders" json2 "$a" "$b" \
    "assert [(e['id'], e['name']) for e in d] == [(e['id'], e['name']) for e in b]"
  printf '%s\n' '<?xml version="1.0"?>' '<!DOCTYPE opml [<!ENTITY a "http://harbourlight.example/feed.rss">]>' \
    '<opml version="2.0"><body><outline xmlUrl="&a;"/></body></opml>' >"$tmp/doctype.opml"
  err=$("$host" --offline "$ex" --opml "$tmp/doctype.opml" list 2>&1); rc=$?
  check "a DOCTYPE is refused" eval '[ $rc -eq 1 ] && has "$err" "doctype.opml: a document with a DOCTYPE is refused"'
  printf '<opml><body><outline xmlUrl="http://a.example/f"></body>' >"$tmp/broken.opml"
  err=$("$host" --offline "$ex" --opml "$tmp/broken.opml" list 2>&1); rc=$?
  check "broken OPML is refused with the parser's reason" eval '[ $rc -eq 1 ] && has "$err" "not well-formed XML: mismatched tag"'
  printf '<opml><body><outline text="only a folder"/></body></opml>' >"$tmp/empty.opml"
  err=$("$host" --offline "$ex" --url "$hl" --opml "$tmp/empty.opml" list 2>&1); rc=$?
  check "OPML without subscriptions is refused" eval '[ $rc -eq 1 ] && has "$err" "empty.opml: no subscription"'
  ;;
widths)
  # Titles and ids cut with "…" by display width to $COLUMNS.
  mkdir -p "$tmp/wide.example"
  printf '%s' '<?xml version="1.0"?><rss version="2.0"><channel><title>灯台の夜 · 港の灯りと霧笛の物語、毎週お届けするポッドキャスト</title><item><title>x</title><guid>a</guid><enclosure url="https://wide.example/a.mp3"/></item></channel></rss>' >"$tmp/wide.example/feed.rss"
  w=https://wide.example/feed.rss
  for cols in 40 80 200; do
    out=$(COLUMNS=$cols "$host" --offline "$tmp" --url "$w" list)
    widest=$(tail -n +2 <<<"$out" | python3 -c "
import sys, unicodedata
def w(s): return sum(0 if unicodedata.combining(c) else 2 if unicodedata.east_asian_width(c) in 'WF' else 1 for c in s)
print(max(w(l.rstrip('\n')) for l in sys.stdin))")
    check "COLUMNS=$cols: every line fits ($widest columns)" test "$widest" -le "$cols"
  done
  out=$(COLUMNS=200 "$host" --offline "$tmp" --url "$w" list)
  check "wide enough: nothing cut" eval 'has "$out" "毎週お届けするポッドキャスト  $w" && ! has "$out" "…"'
  out=$(COLUMNS=40 "$host" --offline "$tmp" --url "$w" list)
  check "narrow: cut with an ellipsis" has "$out" "…"
  j=$(COLUMNS=40 "$host" --offline "$tmp" --url "$w" --json list)
  check "--json keeps the full title" json "$j" "assert d[0]['name'].endswith('ポッドキャスト')"
  ;;
usage)
  check "--version in the usage" eval '"$host" --help | grep -q -- "--version"'
  "$host" frobnicate >/dev/null 2>&1; rc=$?
  check "unknown command is a usage error" test $rc -eq 2
  err=$("$host" --offline "$ex" list 2>&1); rc=$?
  check "list without settings" eval '[ $rc -eq 2 ] && has "$err" "needs settings"'
  check "help" eval '"$host" --help | grep -q "^commands:"'
  ;;
*) echo "unknown case $case"; exit 2 ;;
esac
[ $failed -eq 0 ] && echo "1 passed, 0 failed" || { echo "0 passed, 1 failed"; exit 1; }
