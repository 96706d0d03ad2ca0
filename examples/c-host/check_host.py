#!/usr/bin/env python3
"""Runs the guide's C host against the offline examples and checks its
answers, its messages and its exit codes.
Usage: check_host.py MINIMAL_HOST SMALL_BUFFER_HOST PLUGIN EXAMPLES_DIR"""
import json
import subprocess
import sys

host, small_host, plugin, examples = sys.argv[1:5]
HL = "http://harbourlight.example/feed.rss"
GZ = "https://gezeiten.example/atom.xml"
ND = "https://nightdesk.example/"
OWL = "https://nightdesk.example/shows/owl-hours.rss"


def run(exe, *args, lib=plugin):
    p = subprocess.run([exe, lib, examples, *args], capture_output=True, text=True, timeout=30)
    return p.returncode, p.stdout, p.stderr


def folders(*names):
    def check(answer):
        assert [f["folder"] for f in answer] == [True] * len(names), answer
        assert [f["name"] for f in answer] == list(names), [f["name"] for f in answer]
        assert all(f["id"] == f["path"] for f in answer), answer
    return check


def episodes(count, first, last, locator=None):
    def check(answer):
        assert len(answer) == count, len(answer)
        assert answer[0]["id"] == first and answer[-1]["id"] == last, (answer[0]["id"], answer[-1]["id"])
        assert all(e["folder"] is False and e["locator"].startswith(("http://", "https://"))
                   for e in answer), answer
        if locator:
            assert answer[0]["locator"] == locator, answer[0]["locator"]
    return check


# (what, arguments, exit code, check of the parsed answer or text on stderr)
CASES = [
    ("root of an RSS feed", [HL], 0, folders("Harbour Light Radio")),
    ("root of an Atom feed", [GZ], 0, folders("Gezeiten – Notizen vom Deich")),
    ("root of a page that advertises two feeds (index.html, a relative link)", [ND], 0,
     folders("Owl Hours", "Kitchen Physics & Other Experiments")),
    ("an Atom folder, newest first", [GZ, GZ], 0,
     episodes(10, "tag:gezeiten.example,2024:folge-10", "tag:gezeiten.example,2024:folge-1",
              "https://cdn.gezeiten.example/audio/folge-10.mp3")),
    ("a folder found through the page", [ND, OWL], 0,
     episodes(6, "owl-06", "owl-01", "https://media.nightdesk.example/owl/06-night-baker.mp3")),
    ("an RSS folder", [HL, HL], 0, episodes(13, "hl-014", "hl-003")),
    ("a missing file is a 404", ["https://harbourlight.example/gone.rss"], 1,
     "list failed (-2): HTTP 404 from https://harbourlight.example/gone.rss\n"),
    ("a path out of DIR is a transport failure", ["https://harbourlight.example/../settings.json"], 1,
     "list failed (-4): transport failure for https://harbourlight.example/../settings.json: "
     "no file can stand for this address\n"),
    ("a folder of other settings", [HL, GZ], 1, f"list failed (-2): folder not found: {GZ}\n"),
    ("an address the settings refuse", ["ftp://harbourlight.example/feed.rss"], 1,
     "list failed (-8): URL line is not an absolute http(s) URL: ftp://harbourlight.example/feed.rss\n"),
    ("an address that cannot go into the settings", ['http://x.example/"'], 2,
     "http://x.example/\": address too long or holding '\"' or '\\'\n"),
]

failed = 0
for what, args, want_code, want in CASES:
    code, out, err = run(host, *args)
    problem = None
    try:
        assert code == want_code, f"exit code {code}, expected {want_code}; stderr: {err}"
        if callable(want):
            assert err == "", err
            want(json.loads(out))
            # The same answer when it never fits the buffer (read back from
            # ovpod_result_json), byte for byte.
            small = run(small_host, *args)
            assert small == (code, out, err), f"small buffer: {small}"
        else:
            assert out == "" and err == want, f"stdout {out!r}, stderr {err!r}, expected {want!r}"
    except AssertionError as e:
        problem = str(e) or "assertion failed"
    except json.JSONDecodeError as e:
        problem = f"not JSON ({e}): {out[:200]!r}"
    print(("ok    " if problem is None else "FAIL  ") + what + ("" if problem is None else ": " + problem))
    failed += problem is not None

# Loading: a file that is no plug-in, and a library without its symbols.
code, out, err = run(host, HL, lib=examples + "/settings.json")
ok = code == 1 and out == "" and "settings.json" in err
print(("ok    " if ok else "FAIL  ") + f"not a shared library: {code} {err!r}")
failed += not ok
code, out, err = run(host, HL, lib="libm.so.6")
ok = code == 1 and err == "libm.so.6: not a podcast plug-in of version OVPOD_1.0\n"
print(("ok    " if ok else "FAIL  ") + f"a library without the entry points: {code} {err!r}")
failed += not ok
code, out, err = run(host)
ok = code == 2 and err.startswith("usage: ")
print(("ok    " if ok else "FAIL  ") + f"usage: {code} {err!r}")
failed += not ok

print(f"{failed} failed")
sys.exit(1 if failed else 0)
