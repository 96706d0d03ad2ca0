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
# Whatever state a command keeps stays in the test's own directory.
export XDG_DATA_HOME=$tmp/data XDG_CACHE_HOME=$tmp/cache
# The bytes a command writes to stdout, as hexadecimal pairs.
hexout() { "$@" | od -An -tx1 -v | tr -s ' \n' '  '; }
# stderr and stdout of a command whose stderr is a terminal.
ontty() { python3 -c "
import os, pty, subprocess, sys
m, s = pty.openpty()
p = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=s, stdin=subprocess.DEVNULL)
os.close(s)
out = b''
while True:
    try:
        b = os.read(m, 65536)
    except OSError:
        break
    if not b:
        break
    out += b
p.wait()
sys.stdout.write(out.decode('utf-8', 'replace'))" "$@"; }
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
  check "all failed: exit 1, each told once with its cause, and nothing more" eval \
    '[ $rc -eq 1 ] && [ "$(wc -l <<<"$err")" -eq 2 ] && has "$err" "source https://page.example/ failed: OVRCH_E_PROTOCOL" && ! has "$err" "list failed"'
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
redact)
  # Credentials and a query never reach stderr, whether in a message or on
  # the progress line of a terminal.
  bad='http://user:secret@missing.example/500?key=abc'
  shown='http://missing.example/500?<redacted>'
  err=$("$host" --offline "$ex" --url "$hl" --url "$bad" list 2>&1 >/dev/null)
  check "failure message redacted" eval 'has "$err" "source $shown failed" && ! grep -qE "secret|key=abc" <<<"$err"'
  for jobs in 1 8; do
    tty=$(ontty "$host" --jobs $jobs --offline "$ex" --url "$hl" --url "$bad" list)
    check "jobs $jobs: progress on a terminal shows an address" has "$tty" "missing.example"
    check "jobs $jobs: progress and messages redacted" eval '! grep -qE "secret|key=abc" <<<"$tty"'
  done
  err=$("$host" --offline "$ex" --url "$hl" --url "$bad" stats 2>&1 >/dev/null)
  check "stats: redacted" eval '! grep -qE "secret|key=abc" <<<"$err"'
  err=$("$host" --offline "$ex" --url "$hl" list "$bad" 2>&1 >/dev/null)
  check "an unknown folder: redacted" eval 'has "$err" "$shown" && ! grep -qE "secret|key=abc" <<<"$err"'
  j=$("$host" --offline "$ex" --url "$bad" --json list 2>/dev/null)
  check "--json is the library's answer" json "$j" "assert 'error' in d"
  ;;
addresses)
  # Hostile addresses from each source: skipped with a warning, the good one
  # listed, nothing else asked for.
  lf=$'https://b.example/g.rss\nhttps://evil.example/x.rss'
  cr=$'https://b.example/g.rss\rhttps://evil.example/x.rss'
  js=$'https://b.example/g.rss\njavascript:alert(1)'
  for bad in "$lf" "$cr" "$js" $'https://b.example/a\tb' 'https://b.example/a b' 'feed://b.example/rss'; do
    j=$("$host" --offline "$ex" --url "$bad" --url "$hl" --json list 2>"$tmp/err"); rc=$?
    what=$(printf '%q' "$bad")
    check "--url $what: listed without it" eval '[ $rc -eq 0 ] && json "$j" "assert [e[\"id\"] for e in d] == [\"$hl\"]"'
    check "--url $what: warned" eval 'has "$(cat "$tmp/err")" "--url: skipped https://b.example/" || has "$(cat "$tmp/err")" "--url: skipped feed://"'
  done
  for bad in '\t' ' ' '\u0000' '\u0085'; do
    printf '{"URL": "https://b.example/a%sb\\n%s\\nfeed://b.example/rss\\njavascript:alert(1)"}' "$bad" "$hl" >"$tmp/s.json"
    j=$("$host" --offline "$ex" --settings "$tmp/s.json" --json list 2>"$tmp/err"); rc=$?
    check "settings with $bad: listed without the bad lines" eval '[ $rc -eq 0 ] && json "$j" "assert [e[\"id\"] for e in d] == [\"$hl\"]"'
    check "settings with $bad: three warnings" test "$(grep -c 's.json: skipped' "$tmp/err")" -eq 3
  done
  for bad in '&#10;https://evil.example/x.rss' '&#13;https://evil.example/x.rss' \
             '&#10;javascript:alert(1)' '&#9;x' '&#x2028;x'; do
    printf '<opml version="2.0"><body><outline xmlUrl="https://b.example/g.rss%s"/><outline xmlUrl="%s"/><outline xmlUrl="feed://b.example/rss"/></body></opml>' \
      "$bad" "$hl" >"$tmp/a.opml"
    j=$("$host" --offline "$ex" --opml "$tmp/a.opml" --json list 2>"$tmp/err"); rc=$?
    check "OPML $bad: listed without it" eval '[ $rc -eq 0 ] && json "$j" "assert [e[\"id\"] for e in d] == [\"$hl\"]"'
    check "OPML $bad: warned for both" test "$(grep -c 'a.opml: skipped' "$tmp/err")" -eq 2
  done
  printf '<opml><body><outline xmlUrl="https://b.example/g.rss&#0;https://evil.example/"/></body></opml>' >"$tmp/nul.opml"
  err=$("$host" --offline "$ex" --opml "$tmp/nul.opml" list 2>&1); rc=$?
  check "OPML with a NUL reference is not XML" eval '[ $rc -eq 1 ] && has "$err" "nul.opml: not well-formed XML"'
  err=$("$host" --offline "$ex" --url "feed://b.example/rss" list 2>&1); rc=$?
  check "no address left" eval '[ $rc -eq 1 ] && has "$err" "no http(s) address left"'
  ;;
opmlround)
  # Titles XML cannot hold, written by opml and read back by the host and by
  # a conforming XML parser.
  titles=('&#xFFFE;&#xFFFF;' 'Tom &amp; &lt;Jerry&gt; &quot;live&quot;' 'a&#9;b&#10;c&#13;d' \
          '&#x202E;evil&#x2066;' '&#x1F3A7; &#xE000; &#xFFFD;')
  args=()
  for i in "${!titles[@]}"; do
    mkdir -p "$tmp/t$i.example"
    printf '<?xml version="1.0"?><rss version="2.0"><channel><title>%s</title><item><guid>g</guid><enclosure url="https://t.example/a.mp3"/></item></channel></rss>' \
      "${titles[$i]}" >"$tmp/t$i.example/feed.rss"
    args+=(--url "https://t$i.example/feed.rss")
  done
  "$host" --offline "$tmp" "${args[@]}" opml >"$tmp/out.opml"; rc=$?
  check "opml succeeds" test $rc -eq 0
  check "a conforming XML parser reads it" python3 -c "
import sys, xml.dom.minidom as m
d = m.parse(sys.argv[1])
o = d.getElementsByTagName('outline')
assert len(o) == 5, len(o)
assert o[0].getAttribute('title') == '\ufffd\ufffd', repr(o[0].getAttribute('title'))
assert o[1].getAttribute('title') == 'Tom & <Jerry> \"live\"'
assert o[2].getAttribute('title') == 'a b c d', repr(o[2].getAttribute('title'))
assert o[3].getAttribute('title') == '\u202eevil\u2066'
assert [x.getAttribute('xmlUrl') for x in o] == ['https://t%d.example/feed.rss' % i for i in range(5)]
" "$tmp/out.opml"
  a=$("$host" --offline "$tmp" "${args[@]}" --json list)
  b=$("$host" --offline "$tmp" --opml "$tmp/out.opml" --json list)
  check "out and back in: every subscription" json2 "$a" "$b" \
    "assert len(d) == 5 and [e['id'] for e in d] == [e['id'] for e in b]"
  ;;
limits)
  # Each file the host reads: whole at its limit, refused by name one byte
  # over it.
  cap=$((16 * 1024 * 1024 + 65536))
  pad() { python3 -c "
import sys
head, tail, size = sys.argv[1].encode(), sys.argv[2].encode(), int(sys.argv[3])
open(sys.argv[4], 'wb').write(head + b' ' * (size - len(head) - len(tail)) + tail)" "$@"; }
  for n in 1048576 1048577; do
    pad "{\"URL\": \"$hl\"" '}' $n "$tmp/s.json"
    out=$("$host" --offline "$ex" --settings "$tmp/s.json" list 2>&1); rc=$?
    if [ $n -eq 1048576 ]; then
      check "settings at the limit: read whole" eval '[ $rc -eq 0 ] && has "$out" "1 folder"'
    else
      check "settings over the limit: refused by name" eval \
        '[ $rc -eq 1 ] && has "$out" "s.json: 1048577 bytes, over the limit of 1048576 bytes"'
    fi
  done
  for n in $cap $((cap + 1)); do
    pad "<opml><body><outline xmlUrl=\"$hl\"/><!--" '--></body></opml>' $n "$tmp/big.opml"
    out=$("$host" --offline "$ex" --opml "$tmp/big.opml" list 2>&1); rc=$?
    if [ $n -eq $cap ]; then
      check "OPML at the limit: read whole" eval '[ $rc -eq 0 ] && has "$out" "1 folder"'
    else
      check "OPML over the limit: refused by name" eval \
        "[ \$rc -eq 1 ] && has \"\$out\" \"big.opml: $n bytes, over the limit of $cap bytes\""
    fi
  done
  mkdir -p "$tmp/big.example"
  for n in $cap $((cap + 1)); do
    pad '<rss version="2.0"><channel><title>big</title><!--' '--></channel></rss>' $n "$tmp/big.example/feed.rss"
    out=$("$host" --offline "$tmp" --url https://big.example/feed.rss list 2>&1); rc=$?
    if [ $n -eq $cap ]; then
      check "mirror file at the limit: handed whole to the library" eval '[ $rc -eq 1 ] && ! has "$out" "over the limit of"'
    else
      check "mirror file over the limit: refused by name" eval \
        "[ \$rc -eq 1 ] && has \"\$out\" \"big.example/feed.rss: $n bytes, over the limit of $cap bytes\""
    fi
  done
  ;;
bidi)
  # Each bidirectional control in a title reaches stdout as U+FFFD.
  mkdir -p "$tmp/bidi.example"
  t=''
  for c in 202A 202B 202C 202D 202E 2066 2067 2068 2069 200E 200F 061C; do t="$t&#x$c;$c"; done
  printf '<?xml version="1.0"?><rss version="2.0"><channel><title>%s</title><item><title>%s</title><guid>g</guid><enclosure url="https://bidi.example/a.mp3"/></item></channel></rss>' \
    "$t" "$t" >"$tmp/bidi.example/feed.rss"
  u=https://bidi.example/feed.rss
  bidi='(^| )(e2 80 (aa|ab|ac|ad|ae|8e|8f)|e2 81 (a6|a7|a8|a9)|d8 9c)( |$)'
  for what in list "list $u" "parse $tmp/bidi.example/feed.rss"; do
    # shellcheck disable=SC2086
    out=$(COLUMNS=400 hexout "$host" --offline "$tmp" --url "$u" $what)
    check "$what: no bidirectional control on stdout" eval '! grep -qE "$bidi" <<<"$out"'
  done
  out=$(COLUMNS=400 "$host" --offline "$tmp" --url "$u" list)
  check "shown as U+FFFD" has "$out" $'\uFFFD202A\uFFFD202B'
  j=$("$host" --offline "$tmp" --url "$u" --json list)
  check "--json unchanged" json "$j" "assert d[0]['name'].startswith('\u202a202A\u202b')"
  ;;
live)
  # A live stream's entry says so before its title; an ended one is an episode.
  mkdir -p "$tmp/live.example"
  printf '<?xml version="1.0"?><rss version="2.0" xmlns:podcast="https://podcastindex.org/namespace/1.0"><channel><title>L</title>%s%s<item><title>Old</title><guid>o</guid><enclosure url="https://live.example/o.mp3" type="audio/mpeg"/></item></channel></rss>' \
    '<podcast:liveItem status="live" start="2030-01-01T10:00:00Z" end="2030-01-01T11:00:00Z"><title>Now</title><guid>n</guid><enclosure url="https://live.example/s.mp3" type="audio/mpeg"/></podcast:liveItem>' \
    '<podcast:liveItem status="ended" start="2020-01-01T10:00:00Z" end="2020-01-01T11:00:00Z"><title>Was</title><guid>w</guid><enclosure url="https://live.example/w.mp3" type="audio/mpeg"/></podcast:liveItem>' \
    >"$tmp/live.example/feed.rss"
  out=$(COLUMNS=200 "$host" --offline "$tmp" --url https://live.example/feed.rss list 1)
  check "live entry marked" has "$out" "[live] Now"
  check "ended one plain" eval 'has "$out" " Was " && ! has "$out" "[ended]"'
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
  # Episode tables: columns dropped in a fixed order before the title goes
  # below 20 columns; ids shown whole or not at all.
  j=$(run --json list "$hl")
  for cols in 40 60 80 120; do
    out=$(COLUMNS=$cols run list "$hl")
    check "COLUMNS=$cols: episode table by the rules" python3 -c "
import json, sys, unicodedata
cols, out, eps = int(sys.argv[1]), sys.argv[2].split('\n'), json.loads(sys.argv[3])
def w(s): return sum(0 if unicodedata.combining(c) else 2 if unicodedata.east_asian_width(c) in 'WF' else 1 for c in s)
assert max(w(l) for l in out) <= cols, 'too wide'
head = out[1]
have = [n for n in ('DATE', 'LENGTH', 'SIZE', 'TITLE', 'ID') if ' ' + n in ' ' + head]
order = ['SIZE', 'LENGTH', 'DATE']
gone = [n for n in order if n not in have]
assert gone == order[:len(gone)], ('drop order', have)
t = head.index('TITLE')
title_w = max(w(l[t:]) for l in out[1:] if l) if 'ID' not in have else head.index('ID') - t - 2
longest = max(w(e['name']) for e in eps)
if gone != order:
    assert title_w >= min(20, longest), ('title cut below 20 before the columns went', title_w)
if 'ID' in have:
    assert all(e['id'] in sys.argv[2] for e in eps), 'an id cut'
assert '\u2026' not in ''.join(l[head.index('ID'):] for l in out[2:] if 'ID' in have and l), 'cut id'
" "$cols" "$out" "$j"
  done
  out=$(COLUMNS=200 "$host" --offline "$tmp" --url "$w" list)
  check "wide enough: nothing cut" eval 'has "$out" "毎週お届けするポッドキャスト  $w" && ! has "$out" "…"'
  out=$(COLUMNS=40 "$host" --offline "$tmp" --url "$w" list)
  check "narrow: cut with an ellipsis" has "$out" "…"
  j=$(COLUMNS=40 "$host" --offline "$tmp" --url "$w" --json list)
  check "--json keeps the full title" json "$j" "assert d[0]['name'].endswith('ポッドキャスト')"
  ;;
messages)
  # A failure told once, with its cause; an empty folder says why; a cut id
  # gets a hint; a missing plug-in names where it was looked for.
  err=$("$host" --url http://127.0.0.1:1/x.rss list 2>&1); rc=$?
  check "one source that cannot be reached: one line" eval '[ $rc -eq 1 ] && [ "$(wc -l <<<"$err")" -eq 1 ]'
  check "the cause, not said twice" eval 'has "$err" "Couldn'"'"'t connect to server" &&
    [ "$(grep -o "Couldn'"'"'t connect to server" <<<"$err" | wc -l)" -eq 1 ]'
  mkdir -p "$tmp/e.example"
  printf '<rss version="2.0"><channel><title>t</title><item><title>a</title></item><item><title>b</title><link>https://e.example/b</link></item></channel></rss>' >"$tmp/e.example/f.rss"
  out=$("$host" --offline "$tmp" --url https://e.example/f.rss list https://e.example/f.rss); rc=$?
  check "an empty folder says why" eval '[ $rc -eq 0 ] && [ "$out" = "no playable episodes in 2 items of https://e.example/f.rss" ]'
  err=$(run play 1 $'tag:gezeiten.exa…' 2>&1); rc=$?
  check "a cut episode id: the row number instead" eval '[ $rc -eq 1 ] && has "$err" "give its row number (#)"'
  err=$(run list $'https://gezeiten.exa…' 2>&1); rc=$?
  check "a cut folder id: the row number instead" eval '[ $rc -eq 1 ] && has "$err" "give its row number (#)"'
  cp "$host" "$tmp/lonely-host"
  err=$("$tmp/lonely-host" --offline "$ex" --url "$hl" list 2>&1); rc=$?
  check "a missing plug-in: the places looked in and --lib" eval \
    '[ $rc -eq 1 ] && has "$err" "$tmp/../" && has "$err" "--lib PATH"'
  for jobs in 1 8; do
    tty=$(COLUMNS=40 ontty "$host" --jobs $jobs --offline "$ex" --url "$hl" --url "$gz" \
      --url https://missing.example/a-long-address-that-is-much-wider-than-forty-columns.rss list)
    check "jobs $jobs: the progress line fits 40 columns and is cleared at the end" python3 -c "
import sys, re
t = sys.argv[1]
assert t, 'no progress shown'
shown = [seg for seg in re.split(r'\r\x1b\[K', t) if seg and '\n' not in seg]
assert shown, 'no progress line'
for line in shown:
    assert len(line) <= 39, repr(line)
last = re.split(r'\r\x1b\[K', t)[-1]  # a line of its own (the pty ends it in CR LF), or nothing
assert last == '' or last.endswith('\r'), repr(t[-60:])" "$tty"
  done
  out=$(run list "$hl" 2>&1)
  check "messages do not repeat themselves" test -z "$(sort <<<"$out" | uniq -d | grep -v '^$')"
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
