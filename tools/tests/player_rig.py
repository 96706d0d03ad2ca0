"""What the player page's browser test and benchmark share: an offline
mirror of feeds whose media and artwork come from a loopback server, ovpod-host
serve over it, and headless Chromium kept on loopback."""
import math
import os
import re
import shutil
import struct
import subprocess
import sys
import wave
import zlib

SKIP = 77  # ctest's SKIP_RETURN_CODE


def write_wav(path, seconds=6.0, rate=8000):
    """A quiet 440 Hz tone, mono, 16 bit."""
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"".join(
            struct.pack("<h", int(3000 * math.sin(2 * math.pi * 440 * i / rate)))
            for i in range(int(seconds * rate))))


def write_png(path, rgb, size=96):
    """A square of one colour with a lighter diagonal band."""
    rows = []
    for y in range(size):
        row = bytearray([0])
        for x in range(size):
            light = abs(x - y) < size // 8
            row += bytes(min(255, c + 70) if light else c for c in rgb)
        rows.append(bytes(row))
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    png = (b"\x89PNG\r\n\x1a\n" +
           chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0)) +
           chunk(b"IDAT", zlib.compress(b"".join(rows))) + chunk(b"IEND", b""))
    with open(path, "wb") as f:
        f.write(png)


def rss(title, items, image=None):
    img = "<itunes:image href=\"%s\"/>" % image if image else ""
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            '<rss version="2.0" xmlns:itunes="http://www.itunes.com/dtds/podcast-1.0.dtd" '
            'xmlns:content="http://purl.org/rss/1.0/modules/content/" '
            'xmlns:psc="http://podlove.org/simple-chapters" '
            'xmlns:podcast="https://podcastindex.org/namespace/1.0">\n'
            "<channel><title>%s</title><description>Made by the player page's test.</description>"
            "<itunes:author>ovpod tests</itunes:author>%s\n%s</channel></rss>\n"
            % (title, img, "".join(items)))


def item(guid, title, media, date, notes="", chapters=(), duration="0:06", extra=""):
    ch = ""
    if chapters:
        ch = '<psc:chapters version="1.2">%s</psc:chapters>' % "".join(
            '<psc:chapter start="%s" title="%s"/>' % c for c in chapters)
    return ("<item><title>%s</title><guid>%s</guid><pubDate>%s</pubDate>"
            '<enclosure url="%s" length="96044" type="audio/wav"/>'
            "<itunes:duration>%s</itunes:duration>"
            "<content:encoded><![CDATA[%s]]></content:encoded>%s%s</item>\n"
            % (title, guid, date, media, duration, notes, ch, extra))


class Loopback:
    """tools/tests/loopback_server.py serving DIR under /files/."""

    def __init__(self, server_py, files, log):
        self.proc = subprocess.Popen([sys.executable, server_py, log, "--files", files],
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        m = re.match(r"Serving port (\d+) (\d+)", line)
        if not m:
            self.stop()
            raise RuntimeError("loopback server did not start: %r" % line)
        self.port = int(m.group(1))
        self.base = "http://127.0.0.1:%d/files/" % self.port

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


class Serve:
    """ovpod-host serve --port 0 over an offline mirror."""

    def __init__(self, host_bin, mirror, settings):
        self.proc = subprocess.Popen([host_bin, "--offline", mirror, "--settings", settings,
                                      "serve", "--port", "0"],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        m = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
        if not m:
            err = self.proc.stderr.read() if self.proc.poll() is not None else ""
            self.proc.kill()
            raise RuntimeError("ovpod-host serve did not start: %r %s" % (line, err))
        self.port = int(m.group(1))
        self.url = "http://127.0.0.1:%d/" % self.port

    def stop(self):
        """SIGTERM, as Ctrl-C would; the exit code of a clean stop."""
        self.proc.terminate()
        try:
            return self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return None


def settings_file(path, urls):
    import json
    with open(path, "w") as f:
        json.dump({"URL": "\n".join(urls), "ID": "ovpod-player"}, f)


def start_chromium(width=1280, height=900):
    """Headless Chromium that resolves no name (every page and medium of the
    tests is on 127.0.0.1), or None with the reason when it cannot start."""
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError as e:
        return None, "python3-selenium is missing (scripts/deps.sh test): %s" % e
    binary = shutil.which("chromium") or shutil.which("chromium-browser")
    driver = shutil.which("chromedriver")
    if not binary or not driver:
        return None, "chromium or chromedriver is missing (scripts/deps.sh test installs them)"
    opt = webdriver.ChromeOptions()
    opt.binary_location = binary
    for a in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
              "--autoplay-policy=no-user-gesture-required", "--mute-audio",
              "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
              "--no-proxy-server", "--disable-background-networking", "--disable-sync",
              "--disable-component-update", "--disable-default-apps", "--no-first-run",
              "--disable-domain-reliability", "--disable-client-side-phishing-detection",
              "--disable-features=Translate,MediaRouter,OptimizationHints,AutofillServerCommunication",
              "--window-size=%d,%d" % (width, height)]:
        opt.add_argument(a)
    try:
        d = webdriver.Chrome(service=Service(executable_path=driver), options=opt)
    except Exception as e:  # noqa: BLE001 - any failure to start means skip
        return None, "chromium could not start: %s" % str(e).splitlines()[0]
    d.set_page_load_timeout(30)
    return d, ""
