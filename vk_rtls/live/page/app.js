// The live map of vk-rtls serve --http: draws what the WebSocket feed at /ws sends.
// Messages (one JSON object each, see vk_rtls/live/web.py): hello, fixes, zone,
// tag_status, anchors, stats.  A lost tag is drawn and listed in grey until its next
// fix.  The canvas is drawn at most DRAW_MS apart and the table at most TABLE_MS
// apart, however fast the fixes come, so 1,000 tags at 10 Hz stay smooth.
// With serve --store, the time bar plays a past range instead of the feed (see "the
// time bar" below); "live" goes back to the feed.
"use strict";

const DRAW_MS = 250;
const TABLE_MS = 500;
const MAX_TRAIL_POINTS = 600;      // per tag, whatever the trail's length in seconds
const MAX_EVENTS = 100;            // zone events listed
const RETRY_MIN_MS = 500;
const RETRY_MAX_MS = 5000;
const LOST_COLOUR = "#9e9e9e";
const MIN_RING_PX = 9;             // a quality circle smaller than this is drawn this big

const canvas = document.getElementById("map");
const ctx = canvas.getContext("2d");
const statusEl = document.getElementById("status");
const countsEl = document.getElementById("counts");
const tagBody = document.querySelector("#tags tbody");
const tagCount = document.getElementById("tag-count");
const eventList = document.getElementById("events");

const state = {
  counted: null,          // the last stats' counts, when they came and the fixes seen then
  fixesSeen: 0,           // fixes the feed has brought
  anchors: [],            // [{addr, x_m, y_m}]
  bias: {},               // "0x0A00" -> the anchor's estimated range bias in metres (stats)
  zones: [],              // [{name, polygon: [[x, y], ...]}]
  floorplan: null,        // {image, extent: [x0, y0, x1, y1]}
  trailS: 30,
  tags: new Map(),        // "0x1A2B" -> {fix, received, trail: [[t, x, y]], zones: Set, lost}
  events: [],
};
const params = new URLSearchParams(location.search);
const view = {scale: 20, cx: 0, cy: 0, moved: false};   // pixels per metre, centre in metres
let drawDue = false, lastDraw = 0, tableDue = false, lastTable = 0;

// -- the token (of serve --http-token-file): asked for once, kept for the session

const TOKEN_KEY = "vk-rtls-token";
const loginForm = document.getElementById("login");
const tokenInput = document.getElementById("token");

function authHeaders() {
  const token = sessionStorage.getItem(TOKEN_KEY);
  return token ? {Authorization: "Bearer " + token} : {};
}

// A browser's WebSocket cannot send Authorization: the token goes as a subprotocol
// beside "vk-rtls", the one the server picks (vk_rtls/live/auth.py).
function protocols() {
  const token = sessionStorage.getItem(TOKEN_KEY);
  return token ? ["vk-rtls", "vk-rtls.bearer." + token] : [];
}

async function start() {
  let status = 0;
  try { status = (await fetch("/api/v1/zones", {headers: authHeaders()})).status; } catch (e) {}
  if (status === 401) {
    sessionStorage.removeItem(TOKEN_KEY);
    loginForm.hidden = false;
    setStatus(false, "this map needs a token");
    tokenInput.focus();
    return;
  }
  connect();
  if (!replay.asked) showTimebar();
}

loginForm.addEventListener("submit", (e) => {
  e.preventDefault();
  sessionStorage.setItem(TOKEN_KEY, tokenInput.value.trim());
  tokenInput.value = "";
  loginForm.hidden = true;
  start();
});

// -- the feed

let socket = null, retryMs = RETRY_MIN_MS;

function connect() {
  const scheme = location.protocol === "https:" ? "wss://" : "ws://";
  const mine = socket = new WebSocket(scheme + location.host + "/ws", protocols());
  // a feed closed for a replay is done with: "live" opens another
  const current = () => !replay.on && socket === mine;
  socket.onopen = () => { if (current()) { retryMs = RETRY_MIN_MS; setStatus(true, "live"); } };
  socket.onmessage = (m) => { if (current()) handle(JSON.parse(m.data)); };
  socket.onclose = () => {
    if (!current()) return;
    setStatus(false, "feed lost: reconnecting in " + (retryMs / 1000).toFixed(1) + " s");
    setTimeout(start, retryMs);        // a token no longer taken asks for another
    retryMs = Math.min(retryMs * 2, RETRY_MAX_MS);
  };
}

function setStatus(live, text) {
  statusEl.className = live ? "live" : "down";
  statusEl.textContent = text;
}

function handle(msg) {
  switch (msg.type) {
    case "hello": hello(msg); break;
    case "fixes":
      for (const f of msg.fixes) addFix(f);
      state.fixesSeen += msg.fixes.length;
      showCounts();
      break;
    case "zone": zoneEvent(msg); break;
    case "tag_status": tagStatus(msg.tag, msg.state === "lost"); break;
    case "anchors": state.anchors = msg.anchors; fitUnlessMoved(); break;
    case "stats": showStats(msg.stats); break;
    case "zones": state.zones = msg.zones.zones; break;
  }
  schedule();
}

function hello(msg) {
  state.trailS = Number(params.get("trail")) || msg.trail_s;
  state.anchors = msg.anchors ? msg.anchors.anchors : [];
  state.zones = msg.zones ? msg.zones.zones : [];
  if (msg.site && msg.site.name) {
    document.title = msg.site.name + " – vk-rtls live map";
    document.querySelector("h1").textContent = msg.site.name;
  }
  state.tags = new Map();
  tagBody.textContent = "";
  rows.clear();
  for (const f of msg.tags) addFix(f);
  for (const [tag, names] of Object.entries(msg.inside)) {
    const t = state.tags.get(tag);
    if (t) t.zones = new Set(names);
  }
  for (const tag of msg.lost || []) tagStatus(tag, true);
  state.events = [];
  eventList.textContent = "";
  state.counted = null;         // another serve's, perhaps: until its stats
  countsEl.textContent = "";
  for (const e of msg.events) zoneEvent(e);
  state.floorplan = null;
  if (msg.floorplan) {
    const image = new Image();
    image.onload = () => { state.floorplan = {image, extent: msg.floorplan.extent}; fitUnlessMoved(); };
    fetch(msg.floorplan.url, {headers: authHeaders()}).then((answer) => answer.blob())
      .then((blob) => { image.src = URL.createObjectURL(blob); });
  }
  fitUnlessMoved();
}

function addFix(f) {
  if (f.x_m === null || f.y_m === null) return;
  let t = state.tags.get(f.tag);
  if (!t) {
    t = {fix: f, received: 0, trail: [], zones: new Set(), lost: false};
    state.tags.set(f.tag, t);
  }
  t.fix = f;
  t.lost = false;                  // a fix is the tag heard again
  t.received = performance.now();
  t.at = f.time === null ? null : Date.parse(f.time) / 1000;
  const trail = t.trail;
  trail.push([f.time_s, f.x_m, f.y_m]);
  let drop = 0;
  while (drop < trail.length - 1 && (trail[drop][0] < f.time_s - state.trailS ||
                                     trail.length - drop > MAX_TRAIL_POINTS)) drop++;
  if (drop) trail.splice(0, drop);
}

function tagStatus(tag, lost) {
  const t = state.tags.get(tag);
  if (t) t.lost = lost;
}

function zoneEvent(e) {
  let t = state.tags.get(e.tag);
  if (t) { if (e.event === "enter") t.zones.add(e.zone); else t.zones.delete(e.zone); }
  // the tag's row changes with the event list, not at the table's next turn
  const row = rows.get(e.tag);
  if (row && t) row.cells[5].textContent = zoneText(t);
  state.events.unshift(e);
  const li = document.createElement("li");
  li.className = e.event;
  li.dataset.event = e.event;
  li.dataset.zone = e.zone;
  li.dataset.tag = e.tag;
  li.textContent = e.time_s.toFixed(2) + " s  " + labelOf(e) + " " +
    (e.event === "enter" ? "entered " : "left ") + e.zone;
  eventList.prepend(li);
  while (state.events.length > MAX_EVENTS) { state.events.pop(); eventList.lastChild.remove(); }
}

function showStats(s) {
  state.bias = s.anchors_bias || {};
  state.counted = {stats: s, at: performance.now(), seen: state.fixesSeen};
  showCounts();
}

// The counts of the last stats, moved on by the fixes and the time since (the stats
// come every --stats-interval, the fixes every batch).
function showCounts() {
  const c = state.counted;
  if (!c) return;
  countsEl.textContent = (c.stats.fixes + state.fixesSeen - c.seen) + " fixes, " +
    c.stats.anchors + " anchors, up " +
    Math.round(c.stats.uptime_s + (performance.now() - c.at) / 1000) + " s";
}

function zoneText(t) { return [...t.zones].join(", "); }

// Seconds since the tag's fix: on the feed, since it came; in a replay, at the time played.
function ageOf(t, now) {
  if (replay.on) return t.at === null ? 0 : Math.max(0, replay.t - t.at);
  return (now - t.received) / 1000;
}

// -- the table

// A tag as the site names it: its address, then its name and kind when the site file
// gives them.
function labelOf(f) {
  if (!f.name) return f.tag;
  return f.tag + " " + f.name + (f.kind ? " (" + f.kind + ")" : "");
}

const rows = new Map();      // tag -> {tr, cells}

function updateTable() {
  const now = performance.now();
  let added = false;
  for (const [tag, t] of state.tags) {
    let row = rows.get(tag);
    if (!row) {
      const tr = document.createElement("tr");
      tr.dataset.tag = tag;
      const cells = [];
      for (let i = 0; i < 6; i++) cells.push(tr.appendChild(document.createElement("td")));
      row = {tr, cells};
      rows.set(tag, row);
      added = true;
    }
    if (row.tr.classList.contains("lost") !== t.lost) row.tr.classList.toggle("lost", t.lost);
    const f = t.fix;
    const text = [labelOf(f), f.x_m.toFixed(2), f.y_m.toFixed(2),
                  f.quality === null ? "–" : f.quality.toFixed(3),
                  ageOf(t, now).toFixed(1), zoneText(t)];
    for (let i = 0; i < 6; i++) {
      if (row.cells[i].textContent !== text[i]) row.cells[i].textContent = text[i];
    }
  }
  if (added) {
    for (const tag of [...rows.keys()].sort()) tagBody.appendChild(rows.get(tag).tr);
  }
  tagCount.textContent = String(state.tags.size);
  showCounts();
}

// -- the map

function toScreen(x, y) {
  return [canvas.width / 2 + (x - view.cx) * view.scale, canvas.height / 2 - (y - view.cy) * view.scale];
}

function toWorld(px, py) {
  return [view.cx + (px - canvas.width / 2) / view.scale, view.cy - (py - canvas.height / 2) / view.scale];
}

function extentOfEverything() {
  const xs = [], ys = [];
  for (const a of state.anchors) { xs.push(a.x_m); ys.push(a.y_m); }
  for (const z of state.zones) for (const [x, y] of z.polygon) { xs.push(x); ys.push(y); }
  if (state.floorplan) { const e = state.floorplan.extent; xs.push(e[0], e[2]); ys.push(e[1], e[3]); }
  if (!xs.length) for (const t of state.tags.values()) { xs.push(t.fix.x_m); ys.push(t.fix.y_m); }
  if (!xs.length) return null;
  return [Math.min(...xs), Math.min(...ys), Math.max(...xs), Math.max(...ys)];
}

function fit() {
  const e = extentOfEverything();
  if (!e) return;
  const w = Math.max(e[2] - e[0], 1), h = Math.max(e[3] - e[1], 1);
  view.scale = Math.min((canvas.width - 80) / w, (canvas.height - 60) / h);
  view.cx = (e[0] + e[2]) / 2;
  view.cy = (e[1] + e[3]) / 2;
  schedule();
}

function fitUnlessMoved() { if (!view.moved) fit(); }

function colourOf(tag) {
  const n = parseInt(tag, 16);
  return "hsl(" + ((n * 137.508) % 360).toFixed(0) + ", 70%, 42%)";
}

function niceStep(pixelsPerMetre) {
  const want = 70 / pixelsPerMetre;           // metres between grid lines, at least
  const base = Math.pow(10, Math.floor(Math.log10(want)));
  for (const k of [1, 2, 5, 10]) if (k * base >= want) return k * base;
  return 10 * base;
}

function drawGrid() {
  const step = niceStep(view.scale);
  const [x0, y1] = toWorld(0, 0), [x1, y0] = toWorld(canvas.width, canvas.height);
  const digits = step < 1 ? Math.ceil(-Math.log10(step)) : 0;
  ctx.lineWidth = 1;
  ctx.strokeStyle = "#e6e6e6";
  ctx.fillStyle = "#777";
  ctx.font = "11px system-ui, sans-serif";
  for (let x = Math.ceil(x0 / step) * step; x <= x1; x += step) {
    const [px] = toScreen(x, 0);
    ctx.beginPath(); ctx.moveTo(px, 0); ctx.lineTo(px, canvas.height); ctx.stroke();
    ctx.fillText(x.toFixed(digits) + " m", px + 2, canvas.height - 4);
  }
  for (let y = Math.ceil(y0 / step) * step; y <= y1; y += step) {
    const [, py] = toScreen(0, y);
    ctx.beginPath(); ctx.moveTo(0, py); ctx.lineTo(canvas.width, py); ctx.stroke();
    ctx.fillText(y.toFixed(digits) + " m", 4, py - 2);
  }
}

function drawFloorplan() {
  const fp = state.floorplan;
  if (!fp) return;
  const [x0, y0, x1, y1] = fp.extent;
  const [px0, py1] = toScreen(x0, y1), [px1, py0] = toScreen(x1, y0);
  ctx.globalAlpha = 0.8;
  ctx.drawImage(fp.image, px0, py1, px1 - px0, py0 - py1);
  ctx.globalAlpha = 1;
}

function drawZones() {
  const occupied = new Set();
  for (const t of state.tags.values()) for (const z of t.zones) occupied.add(z);
  ctx.font = "bold 13px system-ui, sans-serif";
  for (const z of state.zones) {
    ctx.beginPath();
    z.polygon.forEach(([x, y], i) => { const [px, py] = toScreen(x, y); if (i) ctx.lineTo(px, py); else ctx.moveTo(px, py); });
    ctx.closePath();
    const busy = occupied.has(z.name);
    ctx.fillStyle = busy ? "rgba(255, 152, 0, 0.22)" : "rgba(63, 81, 181, 0.10)";
    ctx.strokeStyle = busy ? "#ef6c00" : "#3f51b5";
    ctx.lineWidth = 2;
    ctx.fill(); ctx.stroke();
    let sx = 0, sy = 0;
    for (const [x, y] of z.polygon) { sx += x; sy += y; }
    const [px, py] = toScreen(sx / z.polygon.length, sy / z.polygon.length);
    ctx.fillStyle = ctx.strokeStyle;
    ctx.textAlign = "center";
    ctx.fillText(z.name, px, py);
    ctx.textAlign = "start";
  }
}

function drawAnchors() {
  ctx.font = "11px system-ui, sans-serif";
  for (const a of state.anchors) {
    const [px, py] = toScreen(a.x_m, a.y_m);
    ctx.beginPath();
    ctx.moveTo(px, py - 8); ctx.lineTo(px + 7, py + 5); ctx.lineTo(px - 7, py + 5); ctx.closePath();
    ctx.fillStyle = "#37474f"; ctx.fill();
    ctx.fillText(anchorLabel(a), px + 9, py + 4);
  }
}

function anchorLabel(a) {
  const b = state.bias[a.addr];
  return b === undefined ? a.addr : a.addr + " " + (b >= 0 ? "+" : "") + (100 * b).toFixed(1) + " cm";
}

function drawTags() {
  const labels = state.tags.size <= 60 || view.scale > 40;
  ctx.font = "11px system-ui, sans-serif";
  for (const [tag, t] of state.tags) {
    const colour = t.lost ? LOST_COLOUR : colourOf(tag);
    const trail = t.trail;
    if (trail.length > 1) {
      ctx.beginPath();
      trail.forEach(([, x, y], i) => { const [px, py] = toScreen(x, y); if (i) ctx.lineTo(px, py); else ctx.moveTo(px, py); });
      ctx.strokeStyle = colour; ctx.globalAlpha = 0.55; ctx.lineWidth = 1.5; ctx.stroke(); ctx.globalAlpha = 1;
    }
    const f = t.fix;
    const [px, py] = toScreen(f.x_m, f.y_m);
    if (f.quality !== null && f.quality > 0) {
      // a radius of centimetres is under the dot at a hall's scale: a ring of
      // MIN_RING_PX, dashed as it is not to scale (the table has the radius)
      const r = f.quality * view.scale, small = r < MIN_RING_PX;
      ctx.beginPath(); ctx.arc(px, py, small ? MIN_RING_PX : r, 0, 2 * Math.PI);
      ctx.fillStyle = colour; ctx.globalAlpha = 0.12; ctx.fill(); ctx.globalAlpha = 0.6;
      ctx.strokeStyle = colour; ctx.lineWidth = small ? 1.5 : 1;
      if (small) ctx.setLineDash([3, 2]);
      ctx.stroke(); ctx.setLineDash([]); ctx.globalAlpha = 1;
    }
    ctx.beginPath(); ctx.arc(px, py, 4.5, 0, 2 * Math.PI);
    ctx.fillStyle = colour; ctx.fill();
    if (labels) { ctx.fillStyle = "#222"; ctx.fillText(f.name || tag, px + 7, py - 6); }
  }
}

function draw() {
  ctx.fillStyle = "#ffffff";
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  drawFloorplan();
  drawGrid();
  drawZones();
  drawAnchors();
  drawTags();
}

function schedule() { drawDue = true; tableDue = true; }

function tick(now) {
  if (replay.on) playOn(now);
  if (drawDue && now - lastDraw >= DRAW_MS) { drawDue = false; lastDraw = now; draw(); }
  // the table's ages move on by themselves: redrawn at least every TABLE_MS
  if (now - lastTable >= TABLE_MS) { tableDue = false; lastTable = now; updateTable(); }
  requestAnimationFrame(tick);
}

function resize() {
  const r = canvas.getBoundingClientRect();
  canvas.width = Math.max(1, Math.round(r.width));
  canvas.height = Math.max(1, Math.round(r.height));
  fitUnlessMoved();
  schedule();
}

// -- pan and zoom

let drag = null;
canvas.addEventListener("mousedown", (e) => { drag = [e.offsetX, e.offsetY]; canvas.style.cursor = "grabbing"; });
window.addEventListener("mouseup", () => { drag = null; canvas.style.cursor = "grab"; });
canvas.addEventListener("mousemove", (e) => {
  if (!drag) return;
  view.cx -= (e.offsetX - drag[0]) / view.scale;
  view.cy += (e.offsetY - drag[1]) / view.scale;
  drag = [e.offsetX, e.offsetY];
  view.moved = true;
  schedule();
});
canvas.addEventListener("wheel", (e) => {
  e.preventDefault();
  const [wx, wy] = toWorld(e.offsetX, e.offsetY);
  view.scale *= Math.exp(-e.deltaY * 0.0015);
  view.scale = Math.min(Math.max(view.scale, 0.05), 5000);
  // keep the point under the cursor where it is
  const [nx, ny] = toWorld(e.offsetX, e.offsetY);
  view.cx += wx - nx; view.cy += wy - ny;
  view.moved = true;
  schedule();
}, {passive: false});
document.getElementById("fit").addEventListener("click", () => { view.moved = false; fit(); });
window.addEventListener("resize", resize);

// -- the time bar: a past range of serve's history store (GET /api/v1/history/...)
//
// Entering a replay closes the feed and clears the map; a seek asks for where every tag
// was then (history/at: the tags seen since the range's start are drawn) and pages of the
// fixes and zone events from there on, REPLAY_PAGE at a time, the next page when fewer
// than REPLAY_AHEAD wait.  The replay's clock moves at its speed, but never past what is
// loaded: a slow server slows the replay instead of skipping what it has not sent yet.
// "live" opens the feed again, whose hello brings the state of now.

const REPLAY_PAGE = 2000;
const REPLAY_AHEAD = 1000;
const bar = {
  box: document.getElementById("timebar"), from: document.getElementById("tb-from"),
  to: document.getElementById("tb-to"), play: document.getElementById("tb-play"),
  speed: document.getElementById("tb-speed"), seek: document.getElementById("tb-seek"),
  time: document.getElementById("tb-time"), live: document.getElementById("tb-live"),
};
const replay = {
  asked: false, on: false, playing: false, waiting: false, generation: 0,
  t0: 0, t1: 0, t: 0, lastFrame: null, fixes: null, events: null,
};

async function getJson(path) {
  const answer = await fetch(path, {headers: authHeaders()});
  if (!answer.ok) throw new Error(path + ": " + answer.status + " " + (await answer.text()).trim());
  return answer.json();
}

// A datetime-local input's text of Unix seconds, in the browser's time zone.
function localInput(t) {
  const d = new Date(Math.round(t) * 1000);
  const two = (n) => String(n).padStart(2, "0");
  return d.getFullYear() + "-" + two(d.getMonth() + 1) + "-" + two(d.getDate()) + "T" +
    two(d.getHours()) + ":" + two(d.getMinutes()) + ":" + two(d.getSeconds());
}

async function showTimebar() {
  replay.asked = true;
  let range;
  try { range = await getJson("/api/v1/history/range"); } catch (e) { return; }   // no store
  bar.box.hidden = false;
  if (range.from === null) return;
  bar.from.value = localInput(Math.floor(Math.max(range.from, range.to - 3600)));
  bar.to.value = localInput(Math.floor(range.to) + 1);
  resize();
}

function chosenRange() {
  const t0 = Date.parse(bar.from.value) / 1000, t1 = Date.parse(bar.to.value) / 1000;
  return t1 > t0 ? [t0, t1] : null;
}

function enterReplay() {
  const range = chosenRange();
  if (!range) { bar.time.textContent = "pick a range: from before to"; return false; }
  [replay.t0, replay.t1] = range;
  if (!replay.on) {
    replay.on = true;
    if (socket) socket.close();
    setStatus(false, "replay");
    statusEl.className = "replay";
    bar.live.disabled = false;
    bar.seek.disabled = false;
  }
  seek(replay.t0);
  return true;
}

function clearShown() {
  state.tags = new Map();
  rows.clear();
  tagBody.textContent = "";
  state.events = [];
  eventList.textContent = "";
  schedule();
}

// A paged list of the history API, read ahead of the replay's clock.
function pager(kind, from, key) {
  const path = "/api/v1/history/" + kind + "?from=" + from + "&to=" + replay.t1 +
    "&limit=" + REPLAY_PAGE;
  return {next: path, key, items: [], pos: 0, loadedTo: from, loading: false};
}

async function fill(p, generation) {
  if (p.loading || p.next === null || p.items.length - p.pos >= REPLAY_AHEAD) return;
  p.loading = true;
  try {
    const page = await getJson(p.next);
    if (generation !== replay.generation) return;
    p.items = p.items.slice(p.pos);
    p.pos = 0;
    for (const item of page[p.key]) p.items.push([Date.parse(item.time) / 1000, item]);
    p.next = page.next;
    p.loadedTo = page.next === null ? replay.t1 :
      Number(new URLSearchParams(page.next.split("?")[1]).get("from"));
  } catch (e) {
    if (generation === replay.generation) bar.time.textContent = String(e.message);
  } finally {
    p.loading = false;
  }
}

async function seek(t) {
  const generation = ++replay.generation;
  replay.t = t;
  replay.waiting = true;
  clearShown();
  showReplayTime();
  try {
    const [at, layout] = await Promise.all([getJson("/api/v1/history/at?time=" + t),
                                            getJson("/api/v1/history/anchors?at=" + t)]);
    if (generation !== replay.generation) return;
    if (layout) state.anchors = layout.anchors;
    for (const f of at.fixes) if (f.time !== null && Date.parse(f.time) / 1000 >= replay.t0) addFix(f);
    fitUnlessMoved();
  } catch (e) {
    bar.time.textContent = String(e.message);
  }
  replay.fixes = pager("fixes", t, "fixes");
  replay.events = pager("zone_events", t, "events");
  await Promise.all([fill(replay.fixes, generation), fill(replay.events, generation)]);
  if (generation !== replay.generation) return;
  replay.waiting = false;
  replay.lastFrame = null;
  schedule();
}

function play(playing) {
  replay.playing = playing;
  replay.lastFrame = null;
  bar.play.textContent = playing ? "❚❚ pause" : "▶ play";
}

function playOn(now) {
  if (replay.waiting) return;
  const fixes = replay.fixes, events = replay.events;
  if (replay.playing) {
    if (replay.lastFrame !== null) {
      const speed = Number(bar.speed.value);
      replay.t = Math.min(replay.t + (now - replay.lastFrame) / 1000 * speed,
                          fixes.loadedTo, events.loadedTo, replay.t1);
    }
    replay.lastFrame = now;
    if (replay.t >= replay.t1) play(false);
  }
  let moved = false;
  while (fixes.pos < fixes.items.length && fixes.items[fixes.pos][0] <= replay.t) {
    addFix(fixes.items[fixes.pos++][1]);
    moved = true;
  }
  while (events.pos < events.items.length && events.items[events.pos][0] <= replay.t) {
    zoneEvent(events.items[events.pos++][1]);
  }
  fill(fixes, replay.generation);
  fill(events, replay.generation);
  if (moved) schedule();
  showReplayTime();
}

function showReplayTime() {
  const t = replay.t;
  bar.time.dataset.t = String(t);
  bar.time.textContent = new Date(t * 1000).toISOString().replace("T", " ").slice(0, 21) + " UTC";
  if (document.activeElement !== bar.seek && replay.t1 > replay.t0) {
    bar.seek.value = String(Math.round(1000 * (t - replay.t0) / (replay.t1 - replay.t0)));
  }
}

function leaveReplay() {
  replay.on = false;
  replay.generation++;
  play(false);
  bar.play.textContent = "▶ replay";
  bar.live.disabled = true;
  bar.seek.disabled = true;
  bar.time.textContent = "";
  clearShown();
  setStatus(false, "connecting…");
  connect();
}

bar.play.addEventListener("click", () => {
  if (!replay.on) { if (enterReplay()) play(true); return; }
  if (!replay.playing && replay.t >= replay.t1) seek(replay.t0);    // again from the start
  play(!replay.playing);
});
for (const input of [bar.from, bar.to]) {
  input.addEventListener("change", () => { if (replay.on) enterReplay(); });
}
bar.seek.addEventListener("change", () => {
  if (replay.on) seek(replay.t0 + Number(bar.seek.value) / 1000 * (replay.t1 - replay.t0));
});
bar.live.addEventListener("click", leaveReplay);

resize();
start();
requestAnimationFrame(tick);
