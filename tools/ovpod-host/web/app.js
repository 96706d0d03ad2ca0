// The player page of ovpod-host serve. Feed texts reach the page only as
// text nodes, or through sanitize() below; never as markup.
'use strict';

const token = document.querySelector('meta[name="ovpod-token"]').content;
const view = document.getElementById('view');
const heading = document.getElementById('heading');
const back = document.getElementById('back');
const backLabel = document.getElementById('back-label');
const audio = document.getElementById('audio');
const nowTitle = document.getElementById('now-title');
const nowError = document.getElementById('now-error');

// Measured by the benchmark: page load to the grid drawn, click to list drawn.
window.ovpodTimings = {};

let folders = null;
const episodeLists = new Map();
let playing = null; // {folder, entry, chapters}

// ---- show notes ----------------------------------------------------------

// Elements kept (renamed where the right side differs); any other element is
// unwrapped to its text, and these are dropped with everything inside them.
const KEEP = {
  P: 'p', BR: 'br', B: 'b', STRONG: 'strong', I: 'i', EM: 'em', U: 'u', S: 's',
  UL: 'ul', OL: 'ol', LI: 'li', BLOCKQUOTE: 'blockquote', CODE: 'code', PRE: 'pre',
  SMALL: 'small', SUB: 'sub', SUP: 'sup', A: 'a', DIV: 'p', HR: 'hr',
  H1: 'h4', H2: 'h4', H3: 'h4', H4: 'h4', H5: 'h4', H6: 'h4',
};
const DROP = new Set(['SCRIPT', 'STYLE', 'IFRAME', 'FRAME', 'FRAMESET', 'OBJECT', 'EMBED',
  'FORM', 'INPUT', 'BUTTON', 'SELECT', 'TEXTAREA', 'TEMPLATE', 'NOSCRIPT', 'SVG', 'MATH',
  'IMG', 'PICTURE', 'VIDEO', 'AUDIO', 'SOURCE', 'TRACK', 'CANVAS', 'LINK', 'META', 'BASE',
  'HEAD', 'TITLE', 'APPLET', 'PORTAL', 'DIALOG']);

function safeHref(href) {
  try {
    const u = new URL(href);
    return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : null;
  } catch (e) {
    return null;
  }
}

// Show notes as new nodes: the feed's HTML is parsed into an inert document
// (DOMParser runs no script and loads nothing), then only allowed elements,
// without any attribute but a checked link address, are built anew.
function sanitize(html) {
  const doc = new DOMParser().parseFromString(String(html), 'text/html');
  const out = document.createDocumentFragment();
  const walk = (src, dst, depth) => {
    for (const n of src.childNodes) {
      if (n.nodeType === Node.TEXT_NODE) {
        dst.appendChild(document.createTextNode(n.data));
      } else if (n.nodeType === Node.ELEMENT_NODE) {
        const tag = n.tagName.toUpperCase();
        if (DROP.has(tag)) continue;
        const name = KEEP[tag];
        if (!name || depth > 40) {
          walk(n, dst, depth + 1);
          continue;
        }
        const el = document.createElement(name);
        if (name === 'a') {
          const href = safeHref(n.getAttribute('href') || '');
          if (!href) {
            walk(n, dst, depth + 1);
            continue;
          }
          el.href = href;
          el.rel = 'noopener noreferrer';
          el.target = '_blank';
        }
        walk(n, el, depth + 1);
        dst.appendChild(el);
      }
    }
  };
  walk(doc.body, out, 0);
  return out;
}
// For the tests: the sanitized markup as text.
window.ovpodSanitize = (html) => {
  const d = document.createElement('div');
  d.appendChild(sanitize(html));
  return d.innerHTML;
};

// ---- helpers -------------------------------------------------------------

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'class') e.className = v;
    else if (k === 'text') e.textContent = v;
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    e.appendChild(typeof c === 'string' ? document.createTextNode(c) : c);
  }
  return e;
}

// Only addresses the plug-in's playable check gave (absolute http(s)) load.
function loadable(u) {
  return typeof u === 'string' && /^https?:\/\/[^\s]+$/i.test(u);
}

function fmtDate(ms) {
  if (typeof ms !== 'number' || ms === -1) return null;
  return new Date(ms).toLocaleDateString(undefined, { year: 'numeric', month: 'short', day: 'numeric' });
}

function fmtDuration(s) {
  if (typeof s !== 'number' || s < 0) return null;
  const h = Math.floor(s / 3600), m = Math.floor((s % 3600) / 60), sec = Math.floor(s % 60);
  const mm = String(m).padStart(h ? 2 : 1, '0'), ss = String(sec).padStart(2, '0');
  return h ? `${h}:${mm}:${ss}` : `${mm}:${ss}`;
}

function fmtSize(n) {
  if (typeof n !== 'number' || n < 0) return null;
  return n >= 1e6 ? (n / 1e6).toFixed(1) + ' MB' : Math.max(1, Math.round(n / 1e3)) + ' kB';
}

function hue(text) {
  let h = 0;
  for (const c of text) h = (h * 31 + c.codePointAt(0)) % 360;
  return h;
}

// A square slot: the initial on a colour of the title, the artwork over it
// once it loads. `done` is called when the slot is final (loaded or failed).
function artSlot(url, title, done) {
  const slot = el('div', { class: 'art' },
    el('span', { class: 'initial', 'aria-hidden': 'true', text: [...(title || '?')][0].toUpperCase() }));
  slot.style.background = `hsl(${hue(title || '?')} 35% 45%)`; // CSSOM: the policy refuses style attributes
  if (loadable(url)) {
    const img = el('img', { alt: '', decoding: 'async', referrerpolicy: 'no-referrer' });
    img.addEventListener('load', () => done && done());
    img.addEventListener('error', () => { img.remove(); done && done(); });
    img.src = url;
    slot.appendChild(img);
  } else if (done) {
    done();
  }
  return slot;
}

async function api(path, body) {
  const opt = body === undefined ? {} : {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Ovpod-Token': token },
    body: JSON.stringify(body),
  };
  const r = await fetch(path, opt);
  let data = null;
  try {
    data = await r.json();
  } catch (e) {
    throw new Error(`${path}: HTTP ${r.status}`);
  }
  if (!r.ok) throw new Error(data && data.error ? data.error : `HTTP ${r.status}`);
  return data;
}

function setView(title, backTo, ...nodes) {
  heading.textContent = title;
  document.title = title + ' – ovpod-host';
  if (backTo) {
    back.hidden = false;
    back.href = backTo.href;
    backLabel.textContent = backTo.label;
  } else {
    back.hidden = true;
  }
  view.replaceChildren(...nodes.filter(Boolean));
}

function showError(title, err) {
  setView(title, { href: '#/', label: 'Podcasts' }, el('p', { class: 'error', role: 'alert', text: String(err.message || err) }));
}

const folderHref = (f) => '#/f/' + encodeURIComponent(f);
const episodeHref = (f, id) => folderHref(f) + '/e/' + encodeURIComponent(id);

async function getFolders() {
  if (!folders) folders = await api('/api/folders');
  return folders;
}

async function getEpisodes(folder) {
  if (!episodeLists.has(folder)) episodeLists.set(folder, await api('/api/episodes?folder=' + encodeURIComponent(folder)));
  return episodeLists.get(folder);
}

function afterPaint(fn) {
  requestAnimationFrame(() => setTimeout(fn, 0));
}

// ---- views ---------------------------------------------------------------

async function showGrid() {
  setView('Podcasts', null, el('p', { class: 'status', text: 'Loading podcasts…' }));
  let list;
  try {
    list = await getFolders();
  } catch (e) {
    return showError('Podcasts', e);
  }
  if (!list.length) {
    return setView('Podcasts', null, el('p', { class: 'status', text: 'No podcasts: start ovpod-host serve with --url, --opml or --settings.' }), sourcesBar());
  }
  let pending = list.length;
  const settled = () => {
    if (--pending === 0) afterPaint(() => { window.ovpodTimings.gridDrawn ??= performance.now(); });
  };
  const grid = el('ul', { class: 'grid', id: 'grid' });
  for (const f of list) {
    const a = el('a', { href: folderHref(f.id), 'data-folder': f.id,
      onclick: () => { window.ovpodTimings.clickedAt = performance.now(); window.ovpodTimings.listDrawn = undefined; } },
    artSlot(f.image, f.name, settled),
    el('span', { class: 'title', text: f.name }),
    f.author ? el('span', { class: 'author', text: f.author }) : null);
    grid.appendChild(el('li', {}, a));
  }
  setView('Podcasts', null, grid, sourcesBar());
}

// Subscribing and refreshing go to the host, which answers 501 while it
// keeps no subscriptions; the message says so.
function sourcesBar() {
  const note = el('p', { class: 'status', id: 'sources-note', role: 'status' });
  const input = el('input', { type: 'url', id: 'subscribe-url', placeholder: 'https://… feed address',
    'aria-label': 'Feed address to subscribe to', required: true });
  const act = async (what, body) => {
    note.textContent = what === 'subscribe' ? 'Subscribing…' : 'Refreshing…';
    try {
      await api('/api/' + what, body);
      folders = null;
      episodeLists.clear();
      await showGrid();
    } catch (err) {
      note.textContent = err.message;
    }
  };
  const form = el('form', { class: 'sources', onsubmit: (ev) => { ev.preventDefault(); act('subscribe', { url: input.value.trim() }); } },
    input, el('button', { type: 'submit' }, 'Subscribe'),
    el('button', { type: 'button', id: 'refresh', onclick: () => act('refresh', {}) }, 'Refresh all'));
  return el('div', {}, form, note);
}

function episodeMeta(e) {
  const parts = [];
  if (e.live) parts.push(el('span', { class: 'new', text: e.live.status === 'live' ? 'LIVE' : e.live.status.toUpperCase() }));
  const d = fmtDate(e.live && e.live.start_ms > 0 ? e.live.start_ms : e.mtime_ms);
  if (d) parts.push(el('span', { text: d }));
  const len = fmtDuration(e.duration_s);
  if (len) parts.push(el('span', { text: len }));
  if (e.episode_display) parts.push(el('span', { text: e.episode_display }));
  else if (e.season || e.episode) {
    parts.push(el('span', { text: (e.season ? `S${e.season} ` : '') + (e.episode ? `E${e.episode}` : '') }));
  }
  if (e.season_name) parts.push(el('span', { text: e.season_name }));
  if (e.episode_type && e.episode_type !== 'full') parts.push(el('span', { text: e.episode_type }));
  return el('div', { class: 'meta' }, ...parts);
}

function playButton(folder, e) {
  const on = playing && playing.entry.id === e.id && playing.folder === folder && !audio.paused;
  return el('button', { class: 'play', 'aria-pressed': on ? 'true' : 'false',
    'aria-label': (on ? 'Pause ' : 'Play ') + e.name, title: on ? 'Pause' : 'Play',
    'data-id': e.id,
    onclick: (ev) => togglePlay(folder, e, ev.currentTarget) }, on ? '❚❚' : '▶');
}

async function showFolder(folder) {
  let list, roots;
  try {
    [roots, list] = await Promise.all([getFolders().catch(() => []), getEpisodes(folder)]);
  } catch (e) {
    return showError('Podcast', e);
  }
  const f = roots.find((r) => r.id === folder) || { name: folder, id: folder };
  const head = el('div', { class: 'show' }, artSlot(f.image, f.name),
    el('div', {}, el('h2', { text: f.name }),
      f.author ? el('p', { text: f.author }) : null,
      f.summary ? el('p', { text: f.summary }) : null,
      el('p', { text: list.length === 1 ? '1 episode' : `${list.length} episodes` })));
  const ul = el('ul', { class: 'episodes', id: 'episodes' });
  for (const e of list) {
    ul.appendChild(el('li', {}, playButton(folder, e),
      el('div', { class: 'body' },
        el('div', {}, e.new ? el('span', { class: 'new', text: 'NEW' }) : null,
          el('a', { class: 'name', href: episodeHref(folder, e.id), text: e.name })),
        episodeMeta(e),
        e.summary ? el('p', { class: 'summary', text: e.summary }) : null)));
  }
  setView(f.name, { href: '#/', label: 'Podcasts' }, head,
    list.length ? ul : el('p', { class: 'status', text: 'This feed has no playable episodes.' }));
  afterPaint(() => {
    if (window.ovpodTimings.clickedAt !== undefined && window.ovpodTimings.listDrawn === undefined) {
      window.ovpodTimings.listDrawn = performance.now();
    }
  });
}

function fmtChapter(ms) {
  return fmtDuration(Math.floor(ms / 1000)) || '0:00';
}

async function showEpisode(folder, id) {
  let list, roots;
  try {
    [roots, list] = await Promise.all([getFolders().catch(() => []), getEpisodes(folder)]);
  } catch (e) {
    return showError('Episode', e);
  }
  const e = list.find((x) => x.id === id);
  const f = roots.find((r) => r.id === folder) || { name: folder };
  const up = { href: folderHref(folder), label: f.name };
  if (!e) return setView('Episode', up, el('p', { class: 'error', text: 'This episode is not in the feed any more.' }));

  const choices = [{ label: 'Main file' + (e.enclosure_type ? ` (${e.enclosure_type}${fmtSize(e.size) ? ', ' + fmtSize(e.size) : ''})` : ''), entry: e }];
  for (const alt of Array.isArray(e.alternates) ? e.alternates : []) {
    if (!loadable(alt.locator)) continue;
    const bits = [alt.title, alt.type, alt.lang, alt.bitrate > 0 ? Math.round(alt.bitrate / 1000) + ' kbit/s' : null, fmtSize(alt.size)]
      .filter(Boolean);
    choices.push({ label: bits.join(', ') || alt.locator, entry: { locator: alt.locator, id: e.id, path: e.path } });
  }
  const chooser = choices.length > 1
    ? el('label', {}, 'File ', el('select', { id: 'alternate' },
      ...choices.map((c, i) => el('option', { value: String(i), text: c.label }))))
    : null;
  const chosen = () => choices[chooser ? Number(chooser.querySelector('select').value) : 0].entry;

  const notes = el('div', { class: 'notes', id: 'notes' }, el('p', { class: 'status', text: 'Loading show notes…' }));
  const chapters = el('section', { class: 'part', id: 'chapters-part', hidden: true }, el('h3', { text: 'Chapters' }));
  const people = Array.isArray(e.persons) && e.persons.length
    ? el('section', { class: 'part' }, el('h3', { text: 'People' }),
      el('ul', { class: 'people', id: 'people' }, ...e.persons.map((p) => el('li', {},
        el('span', { class: 'photo', 'aria-hidden': 'true' }, [...(p.name || '?')][0].toUpperCase(),
          loadable(p.img) ? el('img', { alt: '', src: p.img, referrerpolicy: 'no-referrer',
            onerror: (ev) => ev.target.remove() }) : null),
        el('span', {}, p.name || '', p.role ? el('span', { class: 'role', text: p.role }) : null)))))
    : null;
  const links = [];
  if (loadable(e.transcript_url)) {
    links.push(el('a', { href: e.transcript_url, rel: 'noopener noreferrer', target: '_blank', id: 'transcript' }, 'Transcript'));
  }
  const page = el('span');
  links.push(page);

  const playBtn = el('button', { class: 'play', id: 'play', 'aria-label': 'Play ' + e.name, title: 'Play',
    onclick: (ev) => togglePlay(folder, chosen(), ev.currentTarget, e) }, '▶');
  if (chooser) {
    chooser.querySelector('select').addEventListener('change', () => {
      if (playing && playing.entry.id === e.id) startPlaying(folder, chosen(), e, audio.currentTime);
    });
  }
  setView(e.name, up,
    el('div', { class: 'episode-head' }, artSlot(e.image || f.image, f.name || e.name),
      el('div', {}, el('h2', { text: e.name }), episodeMeta(e),
        el('div', { class: 'actions' }, playBtn, chooser, ...links))),
    el('section', { class: 'part' }, el('h3', { text: 'Show notes' }), notes),
    chapters, people);
  syncButtons();

  let detail = {};
  try {
    detail = await api('/api/episode?folder=' + encodeURIComponent(folder) + '&id=' + encodeURIComponent(id));
  } catch (err) {
    detail = { notes_error: err.message };
  }
  if (detail.notes) notes.replaceChildren(sanitize(detail.notes));
  else if (e.summary) notes.replaceChildren(el('p', { text: e.summary }));
  else notes.replaceChildren(el('p', { class: 'status', text: detail.notes_error ? 'Show notes unavailable: ' + detail.notes_error : 'No show notes.' }));
  const link = safeHref(detail.link || '');
  if (link) page.replaceChildren(el('a', { href: link, rel: 'noopener noreferrer', target: '_blank' }, 'Episode page'));
  const chs = Array.isArray(detail.chapters) ? detail.chapters.filter((c) => typeof c.start_ms === 'number') : [];
  if (chs.length) {
    const ol = el('ol', { class: 'chapters', id: 'chapters' }, ...chs.map((c, i) => el('li', { 'data-start': String(c.start_ms) },
      el('button', { 'data-index': String(i), onclick: () => seekTo(folder, chosen(), e, c.start_ms / 1000) },
        el('span', { class: 'at', text: fmtChapter(c.start_ms) }), el('span', { text: c.title || `Chapter ${i + 1}` })))));
    chapters.appendChild(ol);
    chapters.hidden = false;
  }
  if (playing && playing.entry.id === e.id) playing.chapters = chs;
  markChapter();
}

// ---- playing -------------------------------------------------------------

async function startPlaying(folder, entry, episode, at) {
  nowError.textContent = '';
  const shown = episode || entry;
  let answer;
  try {
    answer = await api('/api/play', entry);
  } catch (err) {
    nowError.textContent = 'Cannot play: ' + err.message;
    return false;
  }
  if (!loadable(answer.url)) {
    nowError.textContent = 'Cannot play: the plug-in gave no playable address.';
    return false;
  }
  playing = { folder, entry: shown, chapters: playing && playing.entry.id === shown.id ? playing.chapters : [] };
  nowTitle.textContent = shown.name || 'Episode';
  if (audio.src !== answer.url) audio.src = answer.url;
  if (at) {
    const seek = () => { audio.currentTime = at; };
    if (audio.readyState >= 1) seek();
    else audio.addEventListener('loadedmetadata', seek, { once: true });
  }
  try {
    await audio.play();
  } catch (err) {
    if (err.name !== 'AbortError') nowError.textContent = 'Cannot play: ' + err.message;
  }
  syncButtons();
  return true;
}

function togglePlay(folder, entry, button, episode) {
  const shown = episode || entry;
  if (playing && playing.folder === folder && playing.entry.id === shown.id && audio.src) {
    if (audio.paused) audio.play().catch(() => {});
    else audio.pause();
    return;
  }
  startPlaying(folder, entry, episode, 0);
}

function seekTo(folder, entry, episode, seconds) {
  if (playing && playing.folder === folder && playing.entry.id === episode.id && audio.src) {
    audio.currentTime = seconds;
    if (audio.paused) audio.play().catch(() => {});
  } else {
    startPlaying(folder, entry, episode, seconds);
  }
}

function syncButtons() {
  for (const b of document.querySelectorAll('button.play')) {
    const id = b.dataset.id || (b.id === 'play' ? currentEpisodeId() : null);
    const on = playing && !audio.paused && id === playing.entry.id;
    b.setAttribute('aria-pressed', on ? 'true' : 'false');
    b.textContent = on ? '❚❚' : '▶';
    b.title = on ? 'Pause' : 'Play';
  }
}

function currentEpisodeId() {
  const m = location.hash.match(/^#\/f\/[^/]*\/e\/(.*)$/);
  return m ? decodeURIComponent(m[1]) : null;
}

function markChapter() {
  const items = document.querySelectorAll('#chapters li');
  if (!items.length) return;
  const here = playing && currentEpisodeId() === playing.entry.id ? audio.currentTime * 1000 : -1;
  let cur = -1;
  items.forEach((li, i) => { if (here >= Number(li.dataset.start)) cur = i; });
  items.forEach((li, i) => li.classList.toggle('current', i === cur));
}

audio.addEventListener('play', syncButtons);
audio.addEventListener('pause', syncButtons);
audio.addEventListener('timeupdate', markChapter);
audio.addEventListener('error', () => {
  nowError.textContent = 'The audio could not be played' + (audio.error && audio.error.message ? ': ' + audio.error.message : '.');
});

// Space plays or pauses, arrows skip, unless a control has the keyboard.
document.addEventListener('keydown', (ev) => {
  const t = ev.target;
  if (ev.altKey || ev.ctrlKey || ev.metaKey || !audio.src) return;
  if (t.closest && t.closest('a, button, input, select, textarea, audio')) return;
  if (ev.key === ' ' || ev.key === 'k') {
    ev.preventDefault();
    if (audio.paused) audio.play().catch(() => {}); else audio.pause();
  } else if (ev.key === 'ArrowRight' || ev.key === 'l') {
    audio.currentTime = Math.min(audio.currentTime + 15, audio.duration || Infinity);
  } else if (ev.key === 'ArrowLeft' || ev.key === 'j') {
    audio.currentTime = Math.max(audio.currentTime - 15, 0);
  }
});

// ---- routing -------------------------------------------------------------

async function route() {
  const h = location.hash || '#/';
  let m;
  if ((m = h.match(/^#\/f\/([^/]*)\/e\/(.*)$/))) await showEpisode(decodeURIComponent(m[1]), decodeURIComponent(m[2]));
  else if ((m = h.match(/^#\/f\/([^/]*)$/))) await showFolder(decodeURIComponent(m[1]));
  else await showGrid();
  view.focus({ preventScroll: true });
  window.scrollTo(0, 0);
}

window.addEventListener('hashchange', route);
route();
