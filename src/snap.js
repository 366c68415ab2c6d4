/* snap.js — the drawing's own line work: geometry from the host and the
 * line-work overlay.
 *
 * Holds: pageGeometryCache, geometryOverlayOn, setGeometryOverlay,
 * onHostPageShown, refreshGeometryOverlays, dropPageOverlay,
 * clearGeometryCache, and the pure rules parsePageGeometry,
 * mapGeometrySegments, flagDepth.
 * Needs: diagLog, errorText, hasHostBridge (logger.js); pdfDoc, zoom,
 * pageRotation (state.js); pages (pdf-render.js); loadedPdfNativePath
 * (session.js).
 */

// Fewer numbers than one segment's four means the page has no line work.
const GEOMETRY_MIN_NUMBERS = 4;
// Colour by nesting depth in forms: 0 (directly on the page) to 12.
const LINEWORK_DEPTH_COLORS = [
  "#00c8ff", "#ff3fa4", "#7cff4f", "#ffb020", "#b36bff", "#ff5a36", "#36ffd0",
  "#f2ff3a", "#4f7dff", "#ff8ad8", "#9dff9d", "#ffd59a", "#c0c0c0",
];
const LINEWORK_MAX_DPR = 2;

// page number -> { raw: {segments, flags} | null, mapped: {rotation, lines, depths} }
const pageGeometryCache = new Map();
const _geometryInFlight = new Set();
let geometryOverlayOn = false;
let _geometryGeneration = 0;

function flagDepth(flag) {
  return ((flag | 0) >> 1) & 15;
}

/* The reply of get_page_geometry: a JSON string holding the JSON text of
 * {segments, flags}. Returns null when the page has no line work. */
function parsePageGeometry(reply) {
  const value = typeof reply === "string" ? JSON.parse(reply) : reply;
  if (!value || !Array.isArray(value.segments) || value.segments.length < GEOMETRY_MIN_NUMBERS) return null;
  return { segments: value.segments, flags: Array.isArray(value.flags) ? value.flags : [] };
}

/* Maps segments from PDF page space (y up, before any rotation) to the page's
 * picture at zoom 1: `view` is the page box [x0, y0, x1, y1] and `rotation`
 * the whole clockwise rotation (the page's own plus the user's). Segments
 * with a coordinate that is not a number are left out.
 * Returns { lines: [x1, y1, x2, y2, …], depths: [depth, …] }. */
function mapGeometrySegments(segments, flags, view, rotation) {
  const [x0, y0, x1, y1] = view;
  const r = ((Math.trunc(rotation) % 360) + 360) % 360;
  let map;
  switch (r) {
    case 90: map = (x, y) => [y - y0, x - x0]; break;
    case 180: map = (x, y) => [x1 - x, y - y0]; break;
    case 270: map = (x, y) => [y1 - y, x1 - x]; break;
    default: map = (x, y) => [x - x0, y1 - y]; break;
  }
  const lines = [];
  const depths = [];
  const count = Math.floor(segments.length / 4);
  for (let i = 0; i < count; i++) {
    const ax = segments[4 * i];
    const ay = segments[4 * i + 1];
    const bx = segments[4 * i + 2];
    const by = segments[4 * i + 3];
    if (![ax, ay, bx, by].every((v) => typeof v === "number" && Number.isFinite(v))) continue;
    const a = map(ax, ay);
    const b = map(bx, by);
    lines.push(a[0], a[1], b[0], b[1]);
    depths.push(flagDepth(flags[i] || 0));
  }
  return { lines, depths };
}

function clearGeometryCache() {
  _geometryGeneration++;
  pageGeometryCache.clear();
  _geometryInFlight.clear();
}

// Straight to the bridge: no log entry and no time-out of the page's own
// (the host gives up after 2 s by itself).
async function _fetchPageGeometry(n) {
  const gen = _geometryGeneration;
  const path = loadedPdfNativePath;
  _geometryInFlight.add(n);
  try {
    const reply = await window.karvHost.invoke("get_page_geometry", { path, pageIndex: n - 1 });
    if (gen !== _geometryGeneration) return null;
    const raw = parsePageGeometry(reply);
    pageGeometryCache.set(n, { raw, mapped: null });
    return pageGeometryCache.get(n);
  } catch (e) {
    if (gen === _geometryGeneration) diagLog("warn", "snap", "no line work for page " + n, { error: errorText(e) });
    return null;
  } finally {
    if (gen === _geometryGeneration) _geometryInFlight.delete(n);
  }
}

async function _pageBox(p) {
  if (!p.pdfPage && pdfDoc) {
    try {
      p.pdfPage = await pdfDoc.getPage(p.num);
    } catch (_) {
      // Without PDF.js the box is taken as the host's page size.
    }
  }
  if (p.pdfPage) return { view: p.pdfPage.view, own: p.pdfPage.rotate || 0 };
  return { view: [0, 0, p.baseW, p.baseH], own: 0 };
}

async function _showLinework(n) {
  const gen = _geometryGeneration;
  let entry = pageGeometryCache.get(n);
  if (!entry) {
    if (_geometryInFlight.has(n)) return;
    entry = await _fetchPageGeometry(n);
    if (!entry) return;
  }
  const p = pages[n];
  if (!geometryOverlayOn || gen !== _geometryGeneration || !p || !p.drawn || p.drawn.by !== "host") return;
  if (!entry.raw) {
    diagLog("debug", "snap", "page " + n + " has no line work");
    return;
  }
  const rotation = pageRotation(n);
  if (!entry.mapped || entry.mapped.rotation !== rotation) {
    const box = await _pageBox(p);
    if (gen !== _geometryGeneration) return;
    const m = mapGeometrySegments(entry.raw.segments, entry.raw.flags, box.view, box.own + rotation);
    entry.mapped = { rotation, lines: m.lines, depths: m.depths };
  }
  _drawLinework(p, entry.mapped);
  diagLog("debug", "snap", "line work of page " + n + " drawn", { segments: entry.mapped.depths.length });
}

function _drawLinework(p, mapped) {
  let canvas = p.lineworkCanvas;
  if (!canvas) {
    canvas = document.createElement("canvas");
    canvas.className = "linework";
    p.wrapper.appendChild(canvas);
    p.lineworkCanvas = canvas;
  }
  const dpr = Math.min(LINEWORK_MAX_DPR, window.devicePixelRatio || 1);
  const cssW = p.wrapper.clientWidth;
  const cssH = p.wrapper.clientHeight;
  const k = Math.min(dpr, MAX_CANVAS_SIDE / Math.max(1, cssW, cssH));
  canvas.width = Math.max(1, Math.floor(cssW * k));
  canvas.height = Math.max(1, Math.floor(cssH * k));
  const ctx = canvas.getContext("2d");
  const s = zoom * k;
  ctx.lineWidth = 1;
  const { lines, depths } = mapped;
  for (let d = 0; d < LINEWORK_DEPTH_COLORS.length; d++) {
    ctx.beginPath();
    let any = false;
    for (let i = 0; i < depths.length; i++) {
      if (Math.min(depths[i], LINEWORK_DEPTH_COLORS.length - 1) !== d) continue;
      ctx.moveTo(lines[4 * i] * s, lines[4 * i + 1] * s);
      ctx.lineTo(lines[4 * i + 2] * s, lines[4 * i + 3] * s);
      any = true;
    }
    if (any) {
      ctx.strokeStyle = LINEWORK_DEPTH_COLORS[d];
      ctx.stroke();
    }
  }
  p.wrapper.dataset.linework = String(depths.length);
}

function dropPageOverlay(p) {
  if (!p.lineworkCanvas) return;
  p.lineworkCanvas.width = 0;
  p.lineworkCanvas.height = 0;
  p.lineworkCanvas.remove();
  p.lineworkCanvas = null;
  delete p.wrapper.dataset.linework;
}

// The page view calls this each time PDFium's picture of page n goes on screen.
function onHostPageShown(n) {
  if (!geometryOverlayOn || !hasHostBridge() || !loadedPdfNativePath) return;
  setTimeout(() => _showLinework(n), 0);
}

// Redraws the overlays on screen at the current zoom.
function refreshGeometryOverlays() {
  for (let n = 1; n < pages.length; n++) {
    const p = pages[n];
    const entry = pageGeometryCache.get(n);
    if (p && p.lineworkCanvas && entry && entry.mapped) _drawLinework(p, entry.mapped);
  }
}

function setGeometryOverlay(on) {
  geometryOverlayOn = !!on;
  diagLog("info", "snap", "line work overlay " + (geometryOverlayOn ? "on" : "off"));
  for (let n = 1; n < pages.length; n++) {
    const p = pages[n];
    if (!p) continue;
    if (!geometryOverlayOn) dropPageOverlay(p);
    else if (p.drawn && p.drawn.by === "host") onHostPageShown(n);
  }
  if (typeof updateViewControls === "function") updateViewControls();
}

if (typeof module !== "undefined" && module.exports) {
  module.exports = { parsePageGeometry, mapGeometrySegments, flagDepth, GEOMETRY_MIN_NUMBERS };
}
