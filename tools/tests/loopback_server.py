#!/usr/bin/env python3
"""HTTP servers on two loopback hosts for ovpod-host's tests and benchmark.

Usage: loopback_server.py LOG [--delay MS] [--feeds N] [--media-size BYTES] [--files DIR]

Listens on 127.0.0.1 and 127.0.0.2 (each on a port of its own choosing) and
prints "Serving port A B" once both listen. Every request is logged to LOG as
one JSON line: {"host", "path", "headers"}. Routes (a query "?delay=MS" adds a wait of its own to any of them):
  /feed/N.xml   an RSS feed titled "Feed N" (N from 0 to --feeds - 1) with
                ETag "fN-ITEMS", answered 304 when that comes back; each
                episode's enclosure is /media/feed-N-I.mp3 on this host
  /set/items/K  from now on every /feed/N.xml has K episodes (3 at start)
  /odd.xml      a feed whose titles are hostile file names
  /cutfeed.xml  a feed whose episodes' files are /media/cut-...
  /media/NAME   --media-size bytes (300000 by default) of a fixed pattern;
                "Range: bytes=K-" answers 206 with the rest. A NAME that
                starts with "cut-" sends only half of the body, then closes
                the connection, the first time it is asked
  /hostile.xml  a feed whose validators must not be sent back
  /good.xml     a feed with a sound ETag, answered 304 when it comes back
  /moving.xml   first a feed with ETag "a1", then a redirect to the other host
  /jump.xml     a redirect to the other host's /target.xml
  /target.xml   a feed with ETag "b1", 304 when it comes back
  /page.html    a web page that advertises no feed
  /gone.xml     404
  /files/NAME   the file DIR/NAME (--files), with byte ranges, for a browser
Every answer waits --delay milliseconds first.
"""
import json
import os
import re
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

log_path = sys.argv[1]
delay = 0.0
feeds = 64
media_size = 300000
items = 3
files = None
args = sys.argv[2:]
while args:
    if args[0] == "--delay":
        delay = int(args[1]) / 1000.0
    elif args[0] == "--feeds":
        feeds = int(args[1])
    elif args[0] == "--media-size":
        media_size = int(args[1])
    elif args[0] == "--files":
        files = args[1]
    args = args[2:]

lock = threading.Lock()
hits = {}
ports = {}


def rss(title, n_items=3, media="http://127.0.0.1/", item_title=None):
    slug = re.sub("[^a-z0-9]+", "-", title.lower()).strip("-")
    items = "".join(
        "<item><title>%s</title><guid>%s-%d</guid>"
        "<pubDate>Tue, 07 May 2024 %02d:30:00 +0000</pubDate>"
        '<enclosure url="%s%s-%d.mp3" length="%d" type="audio/mpeg"/></item>'
        % (item_title or "%s episode %d" % (title, i), title.replace(" ", "-"), i, i % 24, media,
           slug, i, media_size)
        for i in range(n_items))
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<rss version="2.0"><channel><title>%s'
            "</title>%s</channel></rss>\n" % (title, items)).encode()


def pattern(start, end):
    return bytes((i * 7 + 3) % 251 for i in range(start, end))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # headers and body leave at once

    def log_message(self, *a):
        pass

    def answer(self, code, body=b"", headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def send_file(self, name):
        path = os.path.join(files, name)
        if "/" in name or name.startswith(".") or not os.path.isfile(path):
            return self.answer(404, b"not here")
        with open(path, "rb") as f:
            data = f.read()
        types = {".wav": "audio/wav", ".png": "image/png", ".json": "application/json"}
        ctype = ("Content-Type", types.get(os.path.splitext(name)[1], "application/octet-stream"))
        m = re.match(r"bytes=(\d+)-(\d*)$", self.headers.get("Range", ""))
        if m and int(m.group(1)) < len(data):
            start = int(m.group(1))
            end = min(int(m.group(2)) if m.group(2) else len(data) - 1, len(data) - 1)
            return self.answer(206, data[start:end + 1], [
                ctype, ("Accept-Ranges", "bytes"),
                ("Content-Range", "bytes %d-%d/%d" % (start, end, len(data)))])
        return self.answer(200, data, [ctype, ("Accept-Ranges", "bytes")])

    def do_GET(self):
        host = self.server.server_address[0]
        other = "127.0.0.2" if host == "127.0.0.1" else "127.0.0.1"
        with lock:
            with open(log_path, "a") as f:
                f.write(json.dumps({"host": host, "path": self.path,
                                    "headers": dict(self.headers.items())}) + "\n")
            key = (host, self.path)
            hits[key] = hits.get(key, 0) + 1
            n = hits[key]
        global items
        p, _, query = self.path.partition("?")
        wait = delay
        for part in query.split("&"):
            if part.startswith("delay="):
                wait += int(part[6:]) / 1000.0
        if wait:
            time.sleep(wait)
        inm = self.headers.get("If-None-Match")
        port = self.server.server_address[1]
        media = "http://%s:%d/media/" % (host, port)
        if p.startswith("/feed/") and p.endswith(".xml"):
            num = p[6:-4]
            if num.isdigit() and int(num) < feeds:
                etag = '"f%s-%d"' % (num, items)
                if inm == etag:
                    return self.answer(304)
                return self.answer(200, rss("Feed " + num, items, media), [("ETag", etag)])
        elif p.startswith("/set/items/"):
            items = int(p[11:])
            return self.answer(200, b"ok")
        elif p == "/cutfeed.xml":
            return self.answer(200, rss("Cut Feed", 2, media + "cut-"))
        elif p == "/odd.xml":
            return self.answer(200, rss("../../etc/\u202epasswd", 1, media,
                                        ".hidden/../&#27;[2J evil\u2066 " + "x" * 300))
        elif p.startswith("/media/"):
            rng = self.headers.get("Range", "")
            start = 0
            if rng.startswith("bytes=") and rng.endswith("-") and rng[6:-1].isdigit():
                start = min(int(rng[6:-1]), media_size)
            body = pattern(start, media_size)
            headers = [("Content-Type", "audio/mpeg"), ("Accept-Ranges", "bytes")]
            code = 200
            if start:
                code = 206
                headers.append(("Content-Range", "bytes %d-%d/%d" % (start, media_size - 1,
                                                                      media_size)))
            if p.startswith("/media/cut-") and n == 1:
                self.send_response(code)
                for k, v in headers:
                    self.send_header(k, v)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body[:len(body) // 2])
                self.wfile.flush()
                self.close_connection = True
                return
            return self.answer(code, body, headers)
        elif p == "/hostile.xml":
            return self.answer(200, rss("Hostile"), [
                ("ETag", '"v1"\rX-Injected: yes'),
                ("Last-Modified", "Tue, 07 May 2024 06:30:00 GMT" + ";x" * 600)])
        elif p == "/good.xml":
            if inm == '"g1"':
                return self.answer(304)
            return self.answer(200, rss("Good"), [("ETag", '"g1"')])
        elif p == "/moving.xml":
            if n == 1:
                return self.answer(200, rss("Moving"), [("ETag", '"a1"')])
            return self.answer(302, b"", [("Location", "http://%s:%d/target.xml"
                                           % (other, ports[other]))])
        elif p == "/jump.xml":
            return self.answer(302, b"", [("Location", "http://%s:%d/target.xml"
                                           % (other, ports[other]))])
        elif p == "/target.xml":
            if inm == '"b1"':
                return self.answer(304)
            return self.answer(200, rss("Target"), [("ETag", '"b1"')])
        elif p.startswith("/files/") and files:
            return self.send_file(p[7:].split("?")[0])
        elif p == "/page.html":
            return self.answer(200, b"<html><head><title>x</title></head><body>hi</body></html>",
                               [("Content-Type", "text/html")])
        self.answer(404, b"not here")


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128


servers = []
for host in ("127.0.0.1", "127.0.0.2"):
    s = Server((host, 0), Handler)
    ports[host] = s.server_address[1]
    servers.append(s)
print("Serving port %d %d" % (ports["127.0.0.1"], ports["127.0.0.2"]), flush=True)
for s in servers[1:]:
    threading.Thread(target=s.serve_forever, daemon=True).start()
servers[0].serve_forever()
