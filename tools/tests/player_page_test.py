#!/usr/bin/env python3
"""ovpod-host serve in headless Chromium, over the offline examples and two
feeds of its own whose media come from a loopback server.

Usage: player_page_test.py OVPOD_HOST EXAMPLES LOOPBACK_SERVER OUTDIR
Screenshots of each view land in OUTDIR. Exits 77 (skipped) only when
Chromium cannot start."""
import http.client
import json
import os
import shutil
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import player_rig as rig  # noqa: E402

host_bin, examples, server_py, outdir = sys.argv[1:5]
os.makedirs(outdir, exist_ok=True)
failures = []


def check(what, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + what + ("" if ok else ": " + str(detail)), flush=True)
    if not ok:
        failures.append(what)


def wait_for(fn, timeout=10.0, step=0.05):
    end = time.time() + timeout
    last = None
    while time.time() < end:
        try:
            last = fn()
            if last:
                return last
        except Exception as e:  # noqa: BLE001 - the page is still changing
            last = e
        time.sleep(step)
    return None


HOSTILE = ("<p>Safe <b>text</b> stays.</p>"
           "<script>window.ovpodCanary='script'</script>"
           "<img src=\"x\" onerror=\"window.ovpodCanary='img'\">"
           "<a id=\"js\" href=\"javascript:window.ovpodCanary='link'\">a javascript link</a> "
           "<a href=\"https://docs.example/notes\" onclick=\"window.ovpodCanary='onclick'\">a fine link</a>"
           "<iframe src=\"javascript:parent.ovpodCanary='iframe'\"></iframe>"
           "<svg><script>window.ovpodCanary='svg'</script></svg>"
           "<style>body{display:none}</style>"
           "<form action=\"https://evil.example/\"><input name=q></form>"
           "<div onmouseover=\"window.ovpodCanary='div'\">hover text</div>")

tmp = tempfile.mkdtemp(prefix="ovpod-player-")
procs = []
driver = None
try:
    files = os.path.join(tmp, "files")
    os.makedirs(files)
    rig.write_wav(os.path.join(files, "tone.wav"))
    rig.write_png(os.path.join(files, "art.png"), (40, 90, 160))
    loop = rig.Loopback(server_py, files, os.path.join(tmp, "requests.log"))
    procs.append(loop)

    mirror = os.path.join(tmp, "mirror")
    shutil.copytree(examples, mirror)
    tone = loop.base + "tone.wav"
    os.makedirs(os.path.join(mirror, "tones.example"))
    with open(os.path.join(mirror, "tones.example", "feed.rss"), "w") as f:
        f.write(rig.rss("Loopback Tones", [
            rig.item("tone-2", "A second tone", tone + "?2", "Wed, 08 May 2024 06:30:00 +0000",
                     "<p>The newer one.</p>",
                     extra='<podcast:chapters url="/chapters/tone-2.json" type="application/json+chapters"/>'
                           '<podcast:transcript url="/transcripts/tone-2.vtt" type="text/vtt"/>'),
            rig.item("tone-1", "A tone in three parts", tone, "Tue, 07 May 2024 06:30:00 +0000",
                     "<p>Three <em>parts</em>, see the chapters.</p>",
                     [("00:00:00", "Start"), ("00:00:02", "Middle"), ("00:00:04", "End")],
                     extra='<podcast:person role="host" img="%s">Ada Loop</podcast:person>'
                           '<podcast:person role="guest" img="javascript:alert(1)">Bo Guest</podcast:person>'
                           '<podcast:alternateEnclosure type="audio/wav" bitrate="64000" title="Low">'
                           '<podcast:source uri="%s?low"/></podcast:alternateEnclosure>'
                           '<podcast:alternateEnclosure type="audio/wav" title="Bad">'
                           '<podcast:source uri="ftp://x.example/a.wav"/></podcast:alternateEnclosure>'
                           % (loop.base + "art.png", tone)),
        ], image=loop.base + "art.png"))
    # A chapters file, read through the host's transport (so from the mirror).
    os.makedirs(os.path.join(mirror, "tones.example", "chapters"))
    with open(os.path.join(mirror, "tones.example", "chapters", "tone-2.json"), "w") as f:
        json.dump({"version": "1.2.0", "chapters": [
            {"startTime": 0, "title": "Opening"}, {"startTime": 1.5, "title": "Hidden", "toc": False},
            {"startTime": 3.25, "title": "Closing"}, {"title": "No start"}]}, f)
    os.makedirs(os.path.join(mirror, "hostile.example"))
    with open(os.path.join(mirror, "hostile.example", "feed.rss"), "w") as f:
        f.write(rig.rss("Hostile Notes", [
            rig.item("h-1", "Notes that try to run", tone, "Tue, 07 May 2024 06:30:00 +0000", HOSTILE)]))
    settings = os.path.join(tmp, "settings.json")
    with open(os.path.join(examples, "settings.json")) as f:
        urls = json.load(f)["URL"].split("\n")
    tones = "http://tones.example/feed.rss"
    hostile = "http://hostile.example/feed.rss"
    rig.settings_file(settings, urls + [tones, hostile])

    serve = rig.Serve(host_bin, mirror, settings)
    procs.append(serve)
    base = serve.url

    # ---- plain HTTP: the local server's own defences
    def request(method, path, headers=None, body=None):
        c = http.client.HTTPConnection("127.0.0.1", serve.port, timeout=10)
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        data = r.read()
        c.close()
        return r.status, dict(r.getheaders()), data

    page = request("GET", "/")
    token = page[2].decode().split('name="ovpod-token" content="')[1].split('"')[0]
    csp = page[1].get("Content-Security-Policy", "")
    check("the page carries a per-run token", len(token) == 32, token)
    check("CSP: scripts only from the server, nothing inline",
          "script-src 'self'" in csp and "unsafe-inline" not in csp and "default-src 'self'" in csp, csp)
    for what, method, path, headers, want in [
        ("a foreign Host header is refused", "GET", "/", {"Host": "attacker.example:%d" % serve.port}, 403),
        ("the right host on another port is refused", "GET", "/api/folders", {"Host": "127.0.0.1:1"}, 403),
        ("localhost with the port is ours", "GET", "/", {"Host": "LocalHost:%d" % serve.port}, 200),
        ("the address without the port is refused", "GET", "/", {"Host": "127.0.0.1"}, 403),
        ("a longer name that starts like ours is refused", "GET", "/",
         {"Host": "127.0.0.1:%d.attacker.example" % serve.port}, 403),
        ("a POST without the token is refused", "POST", "/api/play", {}, 403),
        ("a POST with a wrong token is refused", "POST", "/api/play", {"X-Ovpod-Token": "0" * 32}, 403),
        ("subscribe answers 501 without saved state", "POST", "/api/subscribe", {"X-Ovpod-Token": token}, 501),
        ("refresh answers 501 without saved state", "POST", "/api/refresh", {"X-Ovpod-Token": token}, 501),
        ("only built-in files are served", "GET", "/../../etc/passwd", {}, 404),
        ("the raw template is not served", "GET", "/index.html", {}, 404),
        ("other methods are refused", "PUT", "/", {}, 405),
    ]:
        status = request(method, path, headers, body=b'{"url":"http://x.example/"}' if method == "POST" else None)[0]
        check(what, status == want, "HTTP %d, wanted %d" % (status, want))
    status = request("POST", "/api/play", {"X-Ovpod-Token": token}, body=b"{" + b" " * 70000 + b"}")[0]
    check("an oversized POST is refused", status == 413, status)
    with urllib.request.urlopen(base + "api/folders") as r:
        folders = json.load(r)
    with urllib.request.urlopen(base + "api/episodes?folder=" + urllib.request.quote(tones, safe="")) as r:
        tone_list = json.load(r)

    driver, why = rig.start_chromium()
    if not driver:
        print("SKIP: " + why)
        sys.exit(1 if failures else rig.SKIP)  # the HTTP checks above still count
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys

    def shot(name):
        path = os.path.join(outdir, name + ".png")
        driver.save_screenshot(path)
        print("screenshot " + path)

    # ---- the grid
    driver.get(base)
    cards = wait_for(lambda: len(driver.find_elements(By.CSS_SELECTOR, "#grid li")) == len(folders)
                     and driver.find_elements(By.CSS_SELECTOR, "#grid li"))
    titles = [e.text for e in driver.find_elements(By.CSS_SELECTOR, "#grid .title")]
    check("the grid shows every folder with its title", titles == [f["name"] for f in folders],
          "%r vs %r" % (titles, [f["name"] for f in folders]))
    check("artwork from the loopback server is drawn", wait_for(lambda: driver.execute_script(
        "const i = document.querySelector('#grid a[data-folder=\"%s\"] img');"
        "return i && i.complete && i.naturalWidth > 0;" % tones)))
    check("artwork that cannot load leaves the title's initial", driver.execute_script(
        "return !document.querySelector('#grid a[data-folder=\"http://harbourlight.example/feed.rss\"] img')"
        " && !!document.querySelector('#grid a[data-folder=\"http://harbourlight.example/feed.rss\"] .initial');"))
    wait_for(lambda: driver.execute_script("return window.ovpodTimings.gridDrawn !== undefined"))
    shot("grid")
    driver.find_element(By.ID, "refresh").click()
    note = wait_for(lambda: driver.find_element(By.ID, "sources-note").text.startswith("refreshing needs") and
                    driver.find_element(By.ID, "sources-note").text)
    check("Refresh shows the host's answer (no saved subscriptions here)", note,
          driver.find_element(By.ID, "sources-note").text)

    # ---- a folder, opened from the keyboard
    link = driver.find_element(By.CSS_SELECTOR, '#grid a[data-folder="%s"]' % tones)
    link.send_keys(Keys.ENTER)
    rows = wait_for(lambda: driver.find_elements(By.CSS_SELECTOR, "#episodes li"))
    names = [e.text for e in driver.find_elements(By.CSS_SELECTOR, "#episodes a.name")]
    check("a folder opens with its episodes (Enter on its card)", names == [e["name"] for e in tone_list], names)
    meta = driver.find_elements(By.CSS_SELECTOR, "#episodes .meta")
    check("episodes show date and duration", meta and "0:06" in meta[0].text and "2024" in meta[0].text,
          meta and meta[0].text)
    shot("folder")

    # ---- pressing play
    driver.find_elements(By.CSS_SELECTOR, "#episodes button.play")[1].click()
    src = wait_for(lambda: driver.execute_script("return document.getElementById('audio').src"))
    check("play gives the audio element the plug-in's stream URL", src == tone_list[1]["locator"], src)
    check("the audio plays", wait_for(lambda: driver.execute_script(
        "const a = document.getElementById('audio'); return !a.paused && a.currentTime > 0.2;"), 10),
        driver.execute_script("const a=document.getElementById('audio');"
                              "return [a.paused, a.currentTime, a.error && a.error.message]"))

    # ---- an episode: notes and chapters
    driver.find_elements(By.CSS_SELECTOR, "#episodes a.name")[1].click()
    chapters = wait_for(lambda: driver.find_elements(By.CSS_SELECTOR, "#chapters button"))
    check("the episode lists its chapters", chapters and [c.text for c in chapters][1].endswith("Middle"),
          chapters and [c.text for c in chapters])
    check("the episode shows its show notes", "Three parts" in driver.find_element(By.ID, "notes").text)
    driver.find_elements(By.CSS_SELECTOR, "#chapters button")[2].click()
    at = wait_for(lambda: driver.execute_script(
        "const t = document.getElementById('audio').currentTime; return t >= 4 && t < 5.9 ? t : 0;"), 5)
    check("a chapter seeks the audio", at, driver.execute_script("return document.getElementById('audio').currentTime"))
    check("the playing chapter is marked", wait_for(lambda: driver.execute_script(
        "const c = document.querySelector('#chapters li.current'); return c && c.textContent.includes('End');"), 3))
    shot("episode")

    # ---- chapters from the episode's chapters file, and its transcript link
    driver.execute_script("location.hash = arguments[0]",
                          "#/f/%s/e/%s" % (urllib.request.quote(tones, safe=""), "tone-2"))
    wait_for(lambda: driver.find_elements(By.CSS_SELECTOR, "#chapters button"))
    got = [c.text for c in driver.find_elements(By.CSS_SELECTOR, "#chapters button")]
    check("chapters from the chapters file, toc:false and unstarted ones left out",
          got == ["0:00\nOpening", "0:03\nClosing"], got)
    tr = driver.find_elements(By.ID, "transcript")
    check("the transcript link is shown, opening apart",
          tr and tr[0].get_attribute("href") == "http://tones.example/transcripts/tone-2.vtt"
          and tr[0].get_attribute("rel") == "noopener noreferrer", tr and tr[0].get_attribute("href"))

    # ---- people and alternate files, from the feed's own tags (the plug-in
    # drops the photo and the file no player can load); the new and live
    # marks are set on the page's copy of the listing
    driver.execute_script("""
        const list = episodeLists.get(arguments[0]).map((e) => Object.assign({}, e));
        list[0].new = true;
        list[0].live = {status: 'live', start_ms: 1715150000000, end_ms: -1};
        episodeLists.set(arguments[0], list);
        location.hash = '#/';
    """, tones)
    driver.execute_script("location.hash = arguments[0]", "#/f/" + urllib.request.quote(tones, safe=""))
    marks = wait_for(lambda: [e.text for e in driver.find_elements(By.CSS_SELECTOR, "#episodes li:first-child .new")])
    check("new and live episodes are marked", marks == ["NEW", "LIVE"], marks)
    driver.execute_script("location.hash = arguments[0]",
                          "#/f/%s/e/%s" % (urllib.request.quote(tones, safe=""), "tone-1"))
    people = wait_for(lambda: driver.find_elements(By.CSS_SELECTOR, "#people li"))
    check("people are shown with their photos", people and "Ada Loop" in people[0].text and
          driver.execute_script("return document.querySelectorAll('#people img').length") == 1,
          people and [p.text for p in people])
    options = [o.text for o in driver.find_elements(By.CSS_SELECTOR, "#alternate option")]
    check("alternates with a playable address are offered", len(options) == 2 and "Low" in options[1], options)
    driver.execute_script("const s = document.getElementById('alternate'); s.value = '1';"
                          "s.dispatchEvent(new Event('change'));")
    src = wait_for(lambda: driver.execute_script(
        "const s = document.getElementById('audio').src; return s.endsWith('?low') && s;"), 5)
    check("choosing an alternate plays its file", src, driver.execute_script("return document.getElementById('audio').src"))
    shot("episode-people")
    driver.find_element(By.TAG_NAME, "h2").click()  # away from any control
    paused = driver.execute_script("return document.getElementById('audio').paused")
    driver.switch_to.active_element.send_keys(" ")
    check("Space pauses and plays", wait_for(lambda: driver.execute_script(
        "return document.getElementById('audio').paused") != paused, 3))

    # ---- hostile show notes
    driver.execute_script("location.hash = arguments[0]",
                          "#/f/%s/e/h-1" % urllib.request.quote(hostile, safe=""))
    wait_for(lambda: "Safe text stays." in driver.find_element(By.ID, "notes").text)
    for a in driver.find_elements(By.CSS_SELECTOR, "#notes a"):
        a.click()
    for h in driver.window_handles[1:]:
        driver.switch_to.window(h)
        driver.close()
    driver.switch_to.window(driver.window_handles[0])
    hover = driver.find_elements(By.XPATH, "//*[@id='notes']//*[contains(text(),'hover text')]")
    if hover:
        from selenium.webdriver.common.action_chains import ActionChains
        ActionChains(driver).move_to_element(hover[0]).perform()
    time.sleep(0.5)
    check("hostile notes run nothing (the canary stays unset)",
          driver.execute_script("return window.ovpodCanary") is None,
          driver.execute_script("return window.ovpodCanary"))
    bad = driver.execute_script("""
        const n = document.getElementById('notes'), bad = [];
        for (const e of n.querySelectorAll('*')) {
          if (!['P','B','A','STRONG','EM','I','BR','UL','OL','LI'].includes(e.tagName)) bad.push(e.tagName);
          for (const a of e.attributes) if (!['href','rel','target'].includes(a.name)) bad.push(a.name);
          if (e.tagName === 'A' && (!/^https?:/.test(e.href) || e.rel !== 'noopener noreferrer')) bad.push(e.href);
        }
        return bad;""")
    check("hostile notes keep only allowed elements and checked links", bad == [], bad)
    check("the text of the javascript: link is kept, as text",
          "a javascript link" in driver.find_element(By.ID, "notes").text)
    shot("hostile")

    # ---- the sanitizer, case by case
    for given, want in [
        ("<p>a<br>b</p>", "<p>a<br>b</p>"),
        ("<a href=\"https://x.example/\" title=\"t\" style=\"color:red\">x</a>",
         "<a href=\"https://x.example/\" rel=\"noopener noreferrer\" target=\"_blank\">x</a>"),
        ("<a href=\" JaVaScRiPt:alert(1)\">x</a>", "x"),
        ("<a href=\"data:text/html,x\">d</a>", "d"),
        ("<a href=\"/relative\">r</a>", "r"),
        ("<b onclick=\"x()\">bold</b>", "<b>bold</b>"),
        ("<img src=x onerror=alert(1)>after", "after"),
        ("<script>alert(1)</script>ok", "ok"),
        ("<table><tr><td>cell</td></tr></table>", "cell"),
        ("<h1>Title</h1>", "<h4>Title</h4>"),
        ("a &lt;script&gt; b", "a &lt;script&gt; b"),
        # The inert document parses noscript as markup: the attribute stays text and is dropped.
        ("<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\"></p></noscript>", "<p></p>"),
        ("<math><mi><style><img src=x onerror=alert(1)></style></mi></math>", ""),
    ]:
        got = driver.execute_script("return window.ovpodSanitize(arguments[0])", given)
        check("sanitize %r" % given, got == want, got)

    # ---- a phone-sized window
    driver.set_window_size(390, 844)
    driver.execute_script("location.hash = '#/'")
    wait_for(lambda: driver.find_elements(By.CSS_SELECTOR, "#grid li"))
    time.sleep(0.3)
    wide = driver.execute_script("return [document.documentElement.scrollWidth, window.innerWidth]")
    check("the grid fits a phone-sized window", wide[0] <= wide[1], wide)
    shot("phone-grid")
    driver.execute_script("location.hash = arguments[0]", "#/f/" + urllib.request.quote(tones, safe=""))
    wait_for(lambda: driver.find_elements(By.CSS_SELECTOR, "#episodes li"))
    time.sleep(0.3)
    wide = driver.execute_script("return [document.documentElement.scrollWidth, window.innerWidth]")
    check("the episode list fits a phone-sized window", wide[0] <= wide[1], wide)
    shot("phone-folder")

    with open(os.path.join(tmp, "requests.log")) as f:
        paths = [json.loads(line)["path"] for line in f]
    check("the page loaded only the listing's addresses from the loopback server",
          all(p.split("?")[0] in ("/files/tone.wav", "/files/art.png") for p in paths), paths)
    driver.quit()
    driver = None
    rc = serve.stop()
    procs.remove(serve)
    check("SIGTERM stops the server cleanly", rc == 0, rc)
finally:
    if driver:
        driver.quit()
    for p in procs:
        p.stop()
    shutil.rmtree(tmp, ignore_errors=True)

print("%d failed" % len(failures) if failures else "all passed")
sys.exit(1 if failures else 0)
