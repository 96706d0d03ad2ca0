#!/usr/bin/env python3
"""The player page with 64 subscriptions, measured in headless Chromium:
page load (navigation start) to the grid's last artwork slot drawn, and a
click on a podcast to its episode list drawn, both by performance.now() in
the page. 64 feeds of 40 episodes each in an offline mirror, each with its
own artwork from a loopback server. The first load is cold (the plug-in's
cache empty); the figures are the median and worst of BENCH_RUNS (default 7)
warm loads that follow, each clicking another podcast. Targets: 1 s, 0.3 s.

Usage: bench/player_page.py [path/to/ovpod-host]"""
import os
import shutil
import statistics
import sys
import tempfile
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(root, "tools", "tests"))
import player_rig as rig  # noqa: E402

host_bin = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build/release/tools/ovpod-host")
runs = int(os.environ.get("BENCH_RUNS", "7"))
if not os.access(host_bin, os.X_OK):
    sys.exit("build ovpod-host first (or give its path)")

tmp = tempfile.mkdtemp(prefix="ovpod-player-bench-")
procs = []
driver = None
try:
    files = os.path.join(tmp, "files")
    os.makedirs(files)
    rig.write_wav(os.path.join(files, "tone.wav"), seconds=1)
    for i in range(64):
        rig.write_png(os.path.join(files, "art%d.png" % i), ((i * 37) % 200, (i * 61) % 200, (i * 89) % 200), 300)
    loop = rig.Loopback(os.path.join(root, "tools/tests/loopback_server.py"), files, os.path.join(tmp, "log"))
    procs.append(loop)
    mirror = os.path.join(tmp, "mirror")
    urls = []
    notes = "<p>" + "Show notes with <b>markup</b> and a <a href=\"https://x.example/\">link</a>. " * 12 + "</p>"
    for i in range(64):
        d = os.path.join(mirror, "show%d.example" % i)
        os.makedirs(d)
        items = [rig.item("s%d-e%d" % (i, n), "Show %d, episode %d: a title of ordinary length" % (i, n),
                          loop.base + "tone.wav?%d-%d" % (i, n),
                          "Tue, %02d Apr 2024 06:30:00 +0000" % (1 + n % 28), notes, duration="48:10")
                 for n in range(40)]
        with open(os.path.join(d, "feed.rss"), "w") as f:
            f.write(rig.rss("Podcast number %d" % i, items, image=loop.base + "art%d.png" % i))
        urls.append("http://show%d.example/feed.rss" % i)
    settings = os.path.join(tmp, "settings.json")
    rig.settings_file(settings, urls)
    serve = rig.Serve(host_bin, mirror, settings)
    procs.append(serve)

    driver, why = rig.start_chromium()
    if not driver:
        sys.exit("cannot run: " + why)
    from selenium.webdriver.common.by import By

    def wait(expr, timeout=30):
        end = time.time() + timeout
        while time.time() < end:
            v = driver.execute_script("return " + expr)
            if v is not None:
                return v
            time.sleep(0.01)
        raise RuntimeError("timed out waiting for " + expr)

    def one(n):
        driver.get(serve.url)
        grid = wait("window.ovpodTimings.gridDrawn")
        slots = driver.execute_script("return document.querySelectorAll('#grid .art').length")
        assert slots == 64, slots
        card = driver.find_elements(By.CSS_SELECTOR, "#grid a")[(n * 17) % 64]
        driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", card)
        card.click()
        listed = wait("window.ovpodTimings.listDrawn")
        clicked = driver.execute_script("return window.ovpodTimings.clickedAt")
        rows = driver.execute_script("return document.querySelectorAll('#episodes li').length")
        assert rows == 40, rows
        return grid, listed - clicked

    cold = one(0)
    warm = [one(n + 1) for n in range(runs)]
    g = [w[0] for w in warm]
    c = [w[1] for w in warm]
    print("64 subscriptions, 40 episodes each, Chromium headless")
    print("cold first load: grid %.0f ms, click to list %.0f ms" % cold)
    print("warm, %d runs:   grid median %.0f ms (worst %.0f; target 1000)" % (runs, statistics.median(g), max(g)))
    print("                 click to list median %.0f ms (worst %.0f; target 300)" % (statistics.median(c), max(c)))
finally:
    if driver:
        driver.quit()
    for p in procs:
        p.stop()
    shutil.rmtree(tmp, ignore_errors=True)
