#!/usr/bin/env bash
# ovpod-host's state between runs against the loopback HTTP server, which
# logs every request: subscriptions, refresh, the HTTP cache, the folder map.
# Usage: host_state.sh HOST SERVER CASE
set -u
host=$1 server=$2 case=$3
tmp=$(mktemp -d /tmp/ovpod-host-state.XXXXXX)
python3 -u "$server" "$tmp/requests.log" --feeds 160 --media-size 200000 >"$tmp/port" 2>/dev/null &
pid=$!
trap 'kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$tmp"' EXIT
for _ in $(seq 100); do grep -q port "$tmp/port" && break; sleep 0.1; done
read -r _ _ a _ <"$tmp/port"
export XDG_DATA_HOME=$tmp/data XDG_CACHE_HOME=$tmp/cache
failed=0
check() { local what=$1; shift; if ! "$@"; then echo "FAIL: $what"; failed=1; fi; }
has() { grep -qF -- "$2" <<<"$1"; }
base=http://127.0.0.1:$a
# The requests logged since the last call, as "PATH If-None-Match" lines.
asked() { python3 -c "
import json, sys
for l in open(sys.argv[1]):
    j = json.loads(l)
    if not j['path'].startswith('/set/'):
        print(j['path'], j['headers'].get('If-None-Match', '-'))" "$tmp/requests.log"; : >"$tmp/requests.log"; }
integrity() { python3 -c "
import sqlite3, sys
for f in sys.argv[1:]:
    r = sqlite3.connect(f).execute('PRAGMA integrity_check').fetchone()[0]
    assert r == 'ok', (f, r)" "$tmp/data/ovpod-host/data.db" "$tmp/cache/ovpod-host/cache.db"; }
subs() { "$host" --json subscriptions | python3 -c "import json,sys; print(len(json.load(sys.stdin)))"; }

case $case in
roundtrip)
  out=$("$host" subscribe "$base/feed/0.xml" "$base/feed/1.xml" "$base/feed/2.xml" "$base/feed/0.xml" \
    'feed://x.example/' 2>"$tmp/err"); rc=$?
  check "subscribe: duplicates once, a bad address skipped with a warning" eval \
    '[ $rc -eq 0 ] && has "$out" "3 subscriptions added, 3 in all" && has "$(cat "$tmp/err")" "skipped feed://x.example/"'
  out=$("$host" subscribe "$base/feed/1.xml")
  check "subscribe again: nothing added" has "$out" "0 subscriptions added, 3 in all"
  : >"$tmp/requests.log"
  out=$("$host" refresh); rc=$?
  check "refresh fetches each subscription once" eval '[ $rc -eq 0 ] && [ "$(asked | wc -l)" -eq 3 ]'
  check "refresh tells the feeds" has "$out" "3 feeds, 0 episodes new"
  out=$("$host" list); rc=$?
  check "a new process lists from the stored cache, no request" eval \
    '[ $rc -eq 0 ] && has "$out" "3 folders" && [ -z "$(asked)" ]'
  out=$("$host" list 2)
  check "list N within max-age: no request" eval 'has "$out" "3 episodes in $base/feed/1.xml" && [ -z "$(asked)" ]'
  out=$("$host" play 2 1)
  check "play by rows: no request" eval 'has "$out" "stream   $base/media/feed-1-2.mp3" && [ -z "$(asked)" ]'
  out=$("$host" --max-age 0 list 2)
  check "after max-age: one request, with the stored validator, a 304 served" eval \
    'has "$out" "3 episodes in" && [ "$(asked)" = "/feed/1.xml \"f1-3\"" ]'
  "$host" --json --max-age 0 --repeat 3 stats >/dev/null
  check "stats after max-age: each feed asked once a round" eval '[ "$(asked | wc -l)" -eq 9 ]'
  out=$("$host" unsubscribe 1)
  check "unsubscribe by row" eval 'has "$out" "unsubscribed $base/feed/0.xml" && [ "$(subs)" -eq 2 ]'
  out=$("$host" unsubscribe "$base/feed/2.xml")
  check "unsubscribe by address" eval 'has "$out" "unsubscribed" && [ "$(subs)" -eq 1 ]'
  err=$("$host" unsubscribe "$base/feed/9.xml" 2>&1); rc=$?
  check "unsubscribe what is not there" eval '[ $rc -eq 1 ] && has "$err" "not subscribed"'
  out=$("$host" --url "$base/feed/5.xml" list 2>&1)
  XDG_DATA_HOME=$tmp/fresh XDG_CACHE_HOME=$tmp/fresh "$host" --url "$base/feed/5.xml" list >/dev/null
  check "sources given: no state written" test ! -e "$tmp/fresh"
  check "sources given: one-shot, stored ones untouched" eval 'has "$out" "Feed 5" && ! has "$out" "Feed 1" && [ "$(subs)" -eq 1 ]'
  check "databases pass the integrity check" integrity
  check "schema version recorded" python3 -c "
import sqlite3, sys
for f in sys.argv[1:]:
    assert sqlite3.connect(f).execute('PRAGMA user_version').fetchone()[0] >= 1, f" \
    "$tmp/data/ovpod-host/data.db" "$tmp/cache/ovpod-host/cache.db"
  mkdir -p "$tmp/newer"
  python3 -c "import sqlite3, sys; sqlite3.connect(sys.argv[1]).execute('PRAGMA user_version=99')" "$tmp/newer/data.db"
  err=$("$host" --state "$tmp/newer" subscriptions 2>&1); rc=$?
  check "a database of a newer schema is refused, not changed" eval \
    '[ $rc -eq 1 ] && has "$err" "data.db: written by a newer ovpod-host (schema version 99)"'
  ;;
opml)
  cat >"$tmp/in.opml" <<XML
<?xml version="1.0"?><opml version="2.0"><body>
<outline text="Radio"><outline text="Mine &amp; yours" type="rss" xmlUrl="$base/feed/3.xml"/>
  <outline text="Night"><outline text="Owls" xmlUrl="$base/feed/4.xml"/></outline></outline>
<outline title="Top" text="ignored" xmlUrl="$base/feed/5.xml"/>
<outline text="bad" xmlUrl="$base/feed/6.xml&#10;https://evil.example/"/>
</body></opml>
XML
  out=$("$host" subscribe --opml "$tmp/in.opml" 2>"$tmp/err")
  check "subscribe --opml: the good ones" eval 'has "$out" "3 subscriptions added" && has "$(cat "$tmp/err")" "in.opml: skipped"'
  out=$(COLUMNS=200 "$host" subscriptions)
  check "titles and categories kept" eval 'has "$out" "Mine & yours" && has "$out" "Radio/Night" && has "$out" "Top"'
  "$host" opml >"$tmp/out.opml"
  check "opml writes the stored titles and categories back, nested" python3 -c "
import sys, xml.dom.minidom as m
d = m.parse(sys.argv[1])
def walk(n, path):
    for c in n.childNodes:
        if c.nodeType == c.ELEMENT_NODE and c.tagName == 'outline':
            if c.getAttribute('xmlUrl'):
                yield '/'.join(path), c.getAttribute('title'), c.getAttribute('xmlUrl')
            else:
                yield from walk(c, path + [c.getAttribute('text')])
got = list(walk(d.getElementsByTagName('body')[0], []))
want = [('Radio', 'Mine & yours', '$base/feed/3.xml'), ('Radio/Night', 'Owls', '$base/feed/4.xml'), ('', 'Top', '$base/feed/5.xml')]
assert got == want, got" "$tmp/out.opml"
  ;;
parallel)
  # Two hosts refreshing at once, then one killed half-way through.
  args=(); for i in $(seq 0 29); do args+=("$base/feed/$i.xml?delay=150"); done
  "$host" subscribe "${args[@]}" >/dev/null
  "$host" --jobs 4 refresh >"$tmp/r1" 2>&1 & p1=$!
  "$host" --jobs 4 refresh >"$tmp/r2" 2>&1 & p2=$!
  wait $p1; rc1=$?; wait $p2; rc2=$?
  check "two hosts at once: both succeed" eval '[ $rc1 -eq 0 ] && [ $rc2 -eq 0 ] && has "$(cat "$tmp/r1")" "30 feeds" && has "$(cat "$tmp/r2")" "30 feeds"'
  check "two hosts at once: integrity" integrity
  "$host" --jobs 2 refresh >/dev/null 2>&1 & p3=$!
  sleep 0.8
  kill -9 $p3; wait $p3 2>/dev/null
  check "killed during refresh: integrity" integrity
  check "killed during refresh: every subscription still there" test "$(subs)" -eq 30
  out=$("$host" refresh); rc=$?
  check "killed during refresh: the next one works" eval '[ $rc -eq 0 ] && has "$out" "30 feeds"'
  ;;
new)
  "$host" subscribe "$base/feed/7.xml" "$base/feed/8.xml" >/dev/null
  "$host" refresh >/dev/null
  out=$("$host" list 1)
  check "first refresh: nothing marked new" eval '! has "$out" "NEW"'
  python3 -c "import urllib.request, sys; urllib.request.urlopen(sys.argv[1]).read()" "$base/set/items/5"
  out=$("$host" refresh)
  check "a refresh that adds two per feed" eval 'has "$out" "2 feeds, 4 episodes new" && grep -qE "Feed 7 +5 +2" <<<"$out"'
  out=$("$host" list 1)
  check "the two new ones marked" eval '[ "$(grep -c "  new  " <<<"$out")" -eq 2 ] && grep -E "  new  " <<<"$out" | grep -q "Feed 7 episode 4"'
  out=$("$host" refresh)
  check "nothing new after that" has "$out" "0 episodes new"
  ;;
many)
  # 150 subscriptions: three sources of at most 64, listed as one root.
  args=(); for i in $(seq 0 149); do args+=("$base/feed/$i.xml"); done
  "$host" subscribe "${args[@]}" >/dev/null
  out=$("$host" list 2>"$tmp/err"); rc=$?
  check "150 listed" eval '[ $rc -eq 0 ] && has "$out" "150 folders" && [ ! -s "$tmp/err" ]'
  check "in order" eval 'grep -qE "^140  Feed 139 " <<<"$out"'
  check "each asked once" test "$(asked | wc -l)" -eq 150
  out=$("$host" --max-age 0 list 140)
  check "a folder of the third source: one request" eval \
    'has "$out" "3 episodes in $base/feed/139.xml" && [ "$(asked | cut -d" " -f1)" = /feed/139.xml ]'
  j=$("$host" --json list)
  check "--json: one array of 150" eval 'python3 -c "import json,sys; assert len(json.loads(sys.argv[1])) == 150" "$j"'
  ;;
download)
  "$host" subscribe "$base/cutfeed.xml" "$base/odd.xml" >/dev/null
  mkdir "$tmp/dl"
  want=$(python3 -c "import sys; sys.stdout.buffer.write(bytes((i * 7 + 3) % 251 for i in range(200000)))" | md5sum)
  err=$("$host" download 1 1 "$tmp/dl" 2>&1); rc=$?
  part="$tmp/dl/Cut Feed - Cut Feed episode 1.mp3.part"
  check "interrupted: exit 1, the .part kept, told how to resume" eval \
    '[ $rc -eq 1 ] && [ -f "$part" ] && has "$err" "the same command resumes it"'
  have=$(stat -c %s "$part" 2>/dev/null || echo 0)
  : >"$tmp/requests.log"
  out=$("$host" download 1 1 "$tmp/dl"); rc=$?
  f="$tmp/dl/Cut Feed - Cut Feed episode 1.mp3"
  check "resumed with a Range request from where it stopped" eval \
    '[ $rc -eq 0 ] && has "$out" "resumed and saved" && grep -q "\"Range\": \"bytes=$have-\"" "$tmp/requests.log"'
  check "the whole file, the .part gone" eval '[ "$(md5sum <"$f")" = "$want" ] && [ ! -e "$part" ]'
  out=$("$host" download 1 1 "$tmp/dl"); rc=$?
  check "never overwrites: a second copy gets a name of its own" eval \
    '[ $rc -eq 0 ] && [ -f "$tmp/dl/Cut Feed - Cut Feed episode 1 (2).mp3" ] && [ "$(md5sum <"$f")" = "$want" ]'
  out=$("$host" download 2 1 "$tmp/dl"); rc=$?
  check "hostile titles: saved" test $rc -eq 0
  name=$(cd "$tmp/dl" && ls | grep -v "^Cut Feed")
  check "hostile titles: one safe name inside DIR" python3 -c "
import sys, unicodedata
n = sys.argv[1]
assert '\n' not in n and '/' not in n and not n.startswith('.'), repr(n)
assert not any(unicodedata.category(c) in ('Cc', 'Cf') for c in n), repr(n)
assert len(n.encode()) <= 160 and n.endswith('.mp3'), repr(n)" "$name"
  check "hostile titles: nothing outside DIR" test "$(find "$tmp" -name '*passwd*' -not -path "$tmp/dl/*" | wc -l)" -eq 0
  ;;
redirect)
  # A redirected feed's validators go to the end of its chain, across runs.
  "$host" subscribe "$base/jump.xml" >/dev/null
  "$host" refresh >/dev/null
  : >"$tmp/requests.log"
  out=$("$host" --max-age 0 list 1)
  check "after max-age: the validator goes to the redirect's target, a 304 served" eval \
    'has "$out" "3 episodes" && [ "$(asked | tr "\n" " ")" = "/jump.xml - /target.xml \"b1\" " ]'
  # A cache of the first schema is brought to the current one, rows kept.
  mkdir -p "$tmp/old"
  python3 -c "
import sqlite3, sys, time
db = sqlite3.connect(sys.argv[1])
db.execute('CREATE TABLE http(url TEXT PRIMARY KEY, status INTEGER NOT NULL, etag TEXT NOT NULL,'
           ' last_modified TEXT NOT NULL, body BLOB NOT NULL, fetched_ms INTEGER NOT NULL)')
body = b'<rss version=\"2.0\"><channel><title>Kept</title><item><guid>k</guid><enclosure url=\"http://127.0.0.1/k.mp3\"/></item></channel></rss>'
db.execute('INSERT INTO http VALUES(?, 200, \"\", \"\", ?, ?)', (sys.argv[2], body, int(time.time() * 1000)))
db.execute('PRAGMA user_version=1')
db.commit()" "$tmp/old/cache.db" "$base/feed/12.xml"
  : >"$tmp/requests.log"
  out=$("$host" --state "$tmp/old" --url "$base/feed/12.xml" list)
  check "an old cache migrated: its body served, no request" eval 'has "$out" "Kept" && [ -z "$(asked)" ]'
  check "an old cache migrated: schema version 2" test "$(python3 -c "import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute('PRAGMA user_version').fetchone()[0])" "$tmp/old/cache.db")" = 2
  ;;
serve)
  # The player page adds to the stored subscriptions and refreshes them.
  "$host" --max-age 0 serve --port 0 >"$tmp/serve.out" 2>&1 &
  spid=$!
  for _ in $(seq 50); do grep -q serving "$tmp/serve.out" && break; sleep 0.1; done
  page=$(grep -o 'http://127.0.0.1:[0-9]*/' "$tmp/serve.out")
  out=$(python3 -c "
import json, re, sys, urllib.parse, urllib.request
page, feed = sys.argv[1], sys.argv[2]
token = re.search(r'token\" content=\"([0-9a-f]+)', urllib.request.urlopen(page).read().decode()).group(1)
def post(path, body):
    r = urllib.request.Request(page + path, json.dumps(body).encode(), {'X-Ovpod-Token': token, 'Content-Type': 'application/json'})
    return json.loads(urllib.request.urlopen(r).read())
print(post('api/subscribe', {'url': feed}))
print(post('api/refresh', {}))
print([f['name'] for f in json.loads(urllib.request.urlopen(page + 'api/folders').read())])
# Two episodes more: the next refresh marks them, and only them, new.
urllib.request.urlopen(sys.argv[3] + '/set/items/5').read()
post('api/refresh', {})
eps = json.loads(urllib.request.urlopen(page + 'api/episodes?folder=' + urllib.parse.quote(feed, safe='')).read())
print('new marks:', sum(1 for e in eps if e.get('new') is True), 'of', len(eps))" "$page" "$base/feed/11.xml" "$base" 2>&1)
  kill $spid; wait $spid 2>/dev/null
  check "serve: subscribe, refresh and the folder listed" eval 'has "$out" "{'"'"'added'"'"': 1}" && has "$out" "['"'"'Feed 11'"'"']"'
  check "serve: the episodes a refresh found are marked new" has "$out" "new marks: 2 of 5"
  check "serve: the subscription stored" test "$(subs)" -eq 1
  ;;
*) echo "unknown case $case"; exit 2 ;;
esac
[ $failed -eq 0 ] && echo "1 passed, 0 failed" || { echo "0 passed, 1 failed"; exit 1; }
