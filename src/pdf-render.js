/* pdf-render.js — the page view: page scaffolding in the scrolling view, the
 * render queue with read-ahead, host rendering or PDF.js, zoom and rotation.
 *
 * Holds: pages (1-based page records), hungPaths, setZoom, zoomBy,
 * rotatePage, showPageView, clearPageView, applyPageSizes, updateVisiblePages,
 * scheduleViewUpdate,
 * useHostRendering, markPathHung, schedulePrefetchAfterShow, and the pure
 * rules capRenderScale, readAheadOrder, nearPageOrder, isHungRenderError,
 * isHungInfoError, pictureBaseSize.
 * Needs: hostInvoke, diagLog, errorText, hasHostBridge (logger.js); pdfDoc,
 * zoom, currentPage, totalPages, pageRotation (state.js); loadedPdfNativePath
 * (session.js); onHostPageShown, refreshGeometryOverlays, dropPageOverlay
 * (snap.js); updateViewControls (ui.js).
 */

const OVERSAMPLING = 1.5;
const MAX_CANVAS_SIDE = 5120;
const MAX_CONCURRENT_RENDERS = 4;
const RENDER_TIMEOUT_MS = 60000;
const READ_AHEAD_NEAR = 2;
const PREFETCH_AFTER_SHOW_MS = 2000;
const PREFETCH_FIRST_PAGES = 20;
const ZOOM_MIN = 0.1;
const ZOOM_MAX = 8;
const ZOOM_STEP = 1.25;
const ZOOM_SETTLE_MS = 200;

// Host error texts after which a document is drawn by PDF.js for the rest of
// the run. Two of them are compared whole; the rest are searched for.
const HUNG_RENDER_EXACT = ["pdfium_hung", "render worker dropped response"];
const HUNG_RENDER_PARTS = ["invoke timeout", "FormatError", "load failed"];
const HUNG_INFO_EXACT = ["pdfium_hung"];
const HUNG_INFO_PARTS = ["timeout", "FormatError", "load failed"];

let pages = [];
const hungPaths = new Set();
let _renderQueue = [];
let _rendersInFlight = 0;
// Bumped whenever a document is shown or closed: replies that arrive for an
// older view are dropped instead of drawn into the new one.
let _viewGeneration = 0;
let _lastReadAheadKey = "";
let _prefetchTimer = null;
let _viewUpdateQueued = false;
let _zoomSettleTimer = null;

/* Largest scale not above `scale` at which neither side of a page of
 * widthPt × heightPt points exceeds maxSide pixels. */
function capRenderScale(widthPt, heightPt, scale, maxSide) {
  const limit = maxSide === undefined ? MAX_CANVAS_SIDE : maxSide;
  const side = Math.max(Number(widthPt) || 0, Number(heightPt) || 0);
  if (!(side > 0) || !(scale > 0)) return scale;
  return side * scale > limit ? limit / side : scale;
}

// Pages three to five away from the current one, nearer first, ahead first.
function readAheadOrder(current, total) {
  const out = [];
  for (let d = READ_AHEAD_NEAR + 1; d <= READ_AHEAD_NEAR + 3; d++) {
    for (const n of [current + d, current - d]) if (n >= 1 && n <= total) out.push(n);
  }
  return out;
}

// The current page and those up to two away, in the order they are wanted.
function nearPageOrder(current, total) {
  const out = current >= 1 && current <= total ? [current] : [];
  for (let d = 1; d <= READ_AHEAD_NEAR; d++) {
    for (const n of [current + d, current - d]) if (n >= 1 && n <= total) out.push(n);
  }
  return out;
}

function _matchesAny(text, exact, parts) {
  const t = typeof text === "string" ? text : String(text);
  return exact.includes(t) || parts.some((p) => t.includes(p));
}

// A failed render_page after which the host is not asked again for this document.
function isHungRenderError(text) {
  return _matchesAny(text, HUNG_RENDER_EXACT, HUNG_RENDER_PARTS);
}

// A failed get_page_info after which the host is not asked again for this document.
function isHungInfoError(text) {
  return _matchesAny(text, HUNG_INFO_EXACT, HUNG_INFO_PARTS);
}

function _normRotation(deg) {
  return ((Math.trunc(Number(deg) || 0) % 360) + 360) % 360;
}

/* Size in points, before the user's rotation, of a page whose picture at
 * `scale` with the user's `rotation` is pixelW × pixelH. */
function pictureBaseSize(pixelW, pixelH, scale, rotation) {
  const quarter = _normRotation(rotation) % 180 === 90;
  const w = pixelW / scale;
  const h = pixelH / scale;
  return quarter ? { width: h, height: w } : { width: w, height: h };
}

function useHostRendering() {
  return !!loadedPdfNativePath && hasHostBridge() && window.pdfiumAvailable === true && !hungPaths.has(loadedPdfNativePath);
}

function markPathHung(path, reason) {
  if (hungPaths.has(path)) return;
  hungPaths.add(path);
  diagLog("warn", "render", "host rendering stopped for this document; PDF.js draws it from now on", { path, reason });
  if (path === loadedPdfNativePath) {
    _updateRendererStatus();
    scheduleViewUpdate();
  }
}

// Size on screen at zoom 1, after the user's rotation.
function _displayBase(p) {
  return _normRotation(pageRotation(p.num)) % 180 === 90 ? { w: p.baseH, h: p.baseW } : { w: p.baseW, h: p.baseH };
}

function _wantedScale(p) {
  const d = _displayBase(p);
  return capRenderScale(d.w, d.h, zoom * OVERSAMPLING);
}

function _settingsKey(p) {
  return _wantedScale(p) + "|" + pageRotation(p.num);
}

function _needsRender(p) {
  // A picture that failed at these settings is not tried again until they change.
  if (p.failedKey === _settingsKey(p)) return false;
  if (!p.drawn) return true;
  return p.drawn.rotation !== pageRotation(p.num) || Math.abs(p.drawn.scale - _wantedScale(p)) > 1e-6;
}

function _layoutPage(p) {
  const d = _displayBase(p);
  p.wrapper.style.width = Math.max(1, Math.round(d.w * zoom)) + "px";
  p.wrapper.style.height = Math.max(1, Math.round(d.h * zoom)) + "px";
}

/* Builds the scaffolding of `count` pages, all of size width × height points
 * until their own sizes are known. */
function showPageView(count, width, height) {
  clearPageView();
  const container = document.getElementById("pages");
  const frag = document.createDocumentFragment();
  pages = [null];
  for (let n = 1; n <= count; n++) {
    const wrapper = document.createElement("div");
    wrapper.className = "page";
    wrapper.dataset.page = String(n);
    const label = document.createElement("div");
    label.className = "page-label";
    label.textContent = "Page " + n;
    wrapper.appendChild(label);
    const p = {
      num: n, wrapper, label, canvas: null, lineworkCanvas: null,
      baseW: width, baseH: height, sizeKnown: false, pdfPage: null,
      drawn: null, busy: false, hostFailed: false, failedKey: null, pdfjsTask: null,
    };
    _layoutPage(p);
    pages.push(p);
    frag.appendChild(wrapper);
  }
  container.appendChild(frag);
  totalPages = count;
  currentPage = 1;
  document.getElementById("viewer").scrollTop = 0;
  document.getElementById("empty-state").hidden = count > 0;
  _updateRendererStatus();
  updateVisiblePages();
}

function clearPageView() {
  _viewGeneration++;
  if (_prefetchTimer !== null) clearTimeout(_prefetchTimer);
  _prefetchTimer = null;
  for (const p of pages) {
    if (!p) continue;
    if (p.pdfjsTask) p.pdfjsTask.cancel();
    _releaseCanvas(p.canvas);
  }
  pages = [];
  _renderQueue = [];
  // Renders still running belong to the old view and no longer count.
  _rendersInFlight = 0;
  _lastReadAheadKey = "";
  totalPages = 0;
  currentPage = 1;
  const container = typeof document !== "undefined" && document.getElementById("pages");
  if (container) container.textContent = "";
  const empty = typeof document !== "undefined" && document.getElementById("empty-state");
  if (empty) empty.hidden = false;
  _updateRendererStatus();
  _updateRenderStatus();
}

/* Called when PDF.js knows the pages' own sizes: [[n, width, height], …] in
 * points, with each page's own rotation. One layout pass for all of them. */
function applyPageSizes(sizes) {
  const changed = [];
  for (const [n, width, height] of sizes) {
    const p = pages[n];
    if (!p) continue;
    p.sizeKnown = true;
    if (Math.abs(p.baseW - width) >= 0.01 || Math.abs(p.baseH - height) >= 0.01) changed.push([p, width, height]);
  }
  if (!changed.length) return;
  _keepCenterWhile(() => {
    for (const [p, width, height] of changed) {
      p.baseW = width;
      p.baseH = height;
      _layoutPage(p);
    }
  });
  scheduleViewUpdate();
}

function _releaseCanvas(canvas) {
  if (!canvas) return;
  // Zero size frees the backing store now instead of at garbage collection.
  canvas.width = 0;
  canvas.height = 0;
  canvas.remove();
}

function _releasePage(p) {
  if (p.pdfjsTask) {
    p.pdfjsTask.cancel();
    p.pdfjsTask = null;
  }
  _releaseCanvas(p.canvas);
  p.canvas = null;
  p.drawn = null;
  p.wrapper.classList.remove("drawn");
  if (typeof dropPageOverlay === "function") dropPageOverlay(p);
}

/* Visible pages: first and last page intersecting the viewport, and the
 * current page (the one under the viewport's middle). */
function _visibleRange() {
  const viewer = document.getElementById("viewer");
  const top = viewer.scrollTop;
  const bottom = top + viewer.clientHeight;
  const middle = (top + bottom) / 2;
  const total = pages.length - 1;
  // First page whose bottom edge lies below y.
  const firstBelow = (y) => {
    let lo = 1;
    let hi = total;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      const w = pages[mid].wrapper;
      if (w.offsetTop + w.offsetHeight <= y) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  };
  const first = firstBelow(top);
  let last = firstBelow(bottom);
  if (pages[last].wrapper.offsetTop >= bottom && last > first) last--;
  let current = firstBelow(middle);
  // In the gap between two pages the one below counts unless it starts lower.
  if (pages[current].wrapper.offsetTop > middle && current > 1) {
    const above = pages[current - 1].wrapper;
    if (middle - (above.offsetTop + above.offsetHeight) < pages[current].wrapper.offsetTop - middle) current--;
  }
  return { first, last, current };
}

function scheduleViewUpdate() {
  if (_viewUpdateQueued || typeof requestAnimationFrame === "undefined") return;
  _viewUpdateQueued = true;
  requestAnimationFrame(() => {
    _viewUpdateQueued = false;
    updateVisiblePages();
  });
}

/* Queues the visible and nearby pages that need a picture, drops the
 * pictures of pages far from view, and sends the read-ahead prefetch. */
function updateVisiblePages() {
  const total = pages.length - 1;
  if (total < 1) return;
  const { first, last, current } = _visibleRange();
  if (current !== currentPage) {
    currentPage = current;
  }
  if (typeof updateViewControls === "function") updateViewControls();
  const near = nearPageOrder(current, total);
  const keepFirst = Math.min(first, near.length ? Math.min(...near) : first);
  const keepLast = Math.max(last, near.length ? Math.max(...near) : last);
  for (let n = 1; n <= total; n++) {
    const p = pages[n];
    if ((n < keepFirst || n > keepLast) && (p.canvas || p.pdfjsTask)) _releasePage(p);
  }
  const visible = [];
  for (let n = first; n <= last; n++) visible.push(n);
  visible.sort((a, b) => Math.abs(a - current) - Math.abs(b - current) || b - a);
  const order = [];
  for (const n of visible.concat(near)) if (!order.includes(n)) order.push(n);
  _renderQueue = order.filter((n) => !pages[n].busy && _needsRender(pages[n]));
  _pumpRenders();
  _maybeReadAhead();
}

function _canRender(p) {
  return (useHostRendering() && !p.hostFailed) || !!pdfDoc;
}

function _pumpRenders() {
  const gen = _viewGeneration;
  while (_rendersInFlight < MAX_CONCURRENT_RENDERS && _renderQueue.length) {
    const n = _renderQueue.shift();
    const p = pages[n];
    if (!p || p.busy || !_needsRender(p) || !_canRender(p)) continue;
    p.busy = true;
    _rendersInFlight++;
    _updateRenderStatus();
    _renderOne(p, gen).finally(() => {
      if (gen !== _viewGeneration) return;
      p.busy = false;
      _rendersInFlight--;
      _updateRenderStatus();
      if (_needsRender(p) && !_renderQueue.includes(n)) {
        scheduleViewUpdate();
      }
      _pumpRenders();
      _maybeReadAhead();
    });
  }
}

async function _renderOne(p, gen) {
  const rotation = pageRotation(p.num);
  const scale = _wantedScale(p);
  if (useHostRendering() && !p.hostFailed) {
    const path = loadedPdfNativePath;
    try {
      const png = await hostInvoke("render_page", { path, pageIndex: p.num - 1, scale, rotation }, { timeoutMs: RENDER_TIMEOUT_MS });
      if (gen !== _viewGeneration) return;
      const canvas = await _canvasFromPng(png);
      if (gen !== _viewGeneration) {
        _releaseCanvas(canvas);
        return;
      }
      if (!p.sizeKnown) {
        const size = pictureBaseSize(canvas.width, canvas.height, scale, rotation);
        if (Math.abs(size.width - p.baseW) > 1 || Math.abs(size.height - p.baseH) > 1) {
          _keepCenterWhile(() => {
            p.baseW = size.width;
            p.baseH = size.height;
            _layoutPage(p);
          });
        }
      }
      if (_present(p, canvas, { scale, rotation, by: "host" })) {
        diagLog("debug", "render", "page " + p.num + " drawn by PDFium", { width: canvas.width, height: canvas.height, scale, rotation });
        if (typeof onHostPageShown === "function") onHostPageShown(p.num);
      }
      return;
    } catch (e) {
      if (gen !== _viewGeneration) return;
      const text = errorText(e);
      if (isHungRenderError(text)) {
        markPathHung(path, text);
      } else {
        // A fault of this page alone: draw it here, keep the host for the rest.
        p.hostFailed = true;
        diagLog("warn", "render", "page " + p.num + " could not be drawn by PDFium; PDF.js draws it", { error: text });
      }
      if (!pdfDoc) return;
    }
  }
  await _renderWithPdfjs(p, gen, pageRotation(p.num), _wantedScale(p));
}

async function _renderWithPdfjs(p, gen, rotation, scale) {
  try {
    if (!p.pdfPage) p.pdfPage = await pdfDoc.getPage(p.num);
    if (gen !== _viewGeneration) return;
    const viewport = p.pdfPage.getViewport({ scale, rotation: _normRotation(p.pdfPage.rotate + rotation) });
    const canvas = document.createElement("canvas");
    canvas.width = Math.max(1, Math.floor(viewport.width));
    canvas.height = Math.max(1, Math.floor(viewport.height));
    const task = p.pdfPage.render({ canvasContext: canvas.getContext("2d"), viewport });
    p.pdfjsTask = task;
    try {
      await task.promise;
    } finally {
      if (p.pdfjsTask === task) p.pdfjsTask = null;
    }
    if (gen !== _viewGeneration) {
      _releaseCanvas(canvas);
      return;
    }
    if (_present(p, canvas, { scale, rotation, by: "pdfjs" })) {
      diagLog("debug", "render", "page " + p.num + " drawn by PDF.js", { width: canvas.width, height: canvas.height, scale, rotation });
    }
  } catch (e) {
    if (e && e.name === "RenderingCancelledException") return;
    if (gen !== _viewGeneration) return;
    p.failedKey = scale + "|" + rotation;
    diagLog("error", "render", "page " + p.num + " could not be drawn", { error: errorText(e) });
  }
}

async function _decodePng(buffer) {
  const blob = new Blob([buffer], { type: "image/png" });
  if (typeof createImageBitmap === "function") return createImageBitmap(blob);
  const url = URL.createObjectURL(blob);
  try {
    const img = new Image();
    img.src = url;
    await img.decode();
    return img;
  } finally {
    URL.revokeObjectURL(url);
  }
}

async function _canvasFromPng(buffer) {
  if (!(buffer instanceof ArrayBuffer)) throw new Error("render_page answered no image");
  const image = await _decodePng(buffer);
  const canvas = document.createElement("canvas");
  canvas.width = image.width;
  canvas.height = image.height;
  canvas.getContext("2d").drawImage(image, 0, 0);
  if (typeof image.close === "function") image.close();
  return canvas;
}

/* Puts a finished picture on screen, unless the page has meanwhile turned
 * (then the picture is wrong) or already shows a better one. */
function _present(p, canvas, meta) {
  if (meta.rotation !== pageRotation(p.num) || (p.drawn && !_needsRender(p))) {
    _releaseCanvas(canvas);
    return false;
  }
  canvas.className = "picture";
  if (p.canvas) {
    p.wrapper.replaceChild(canvas, p.canvas);
    _releaseCanvas(p.canvas);
  } else {
    p.wrapper.insertBefore(canvas, p.wrapper.firstChild);
  }
  p.canvas = canvas;
  p.drawn = meta;
  p.wrapper.classList.add("drawn");
  p.wrapper.dataset.renderer = meta.by;
  return true;
}

/* After the pages near the current one are drawn, asks the host to render
 * the next ones ahead into its caches. Sent once per position and setting. */
function _maybeReadAhead() {
  const total = pages.length - 1;
  if (total < 1 || !useHostRendering()) return;
  const near = nearPageOrder(currentPage, total);
  if (near.some((n) => _needsRender(pages[n]))) return;
  const order = readAheadOrder(currentPage, total);
  if (!order.length) return;
  const p = pages[currentPage];
  const scale = _wantedScale(p);
  const rotation = pageRotation(currentPage);
  const key = [_viewGeneration, currentPage, scale, rotation].join("|");
  if (key === _lastReadAheadKey) return;
  _lastReadAheadKey = key;
  hostInvoke("prefetch_pages", { path: loadedPdfNativePath, pageIndices: order.map((n) => n - 1), scale, rotation }).catch(() => {});
}

// The first pages of a freshly shown document, into the host's caches.
function schedulePrefetchAfterShow() {
  if (_prefetchTimer !== null) clearTimeout(_prefetchTimer);
  const gen = _viewGeneration;
  _prefetchTimer = setTimeout(() => {
    _prefetchTimer = null;
    const total = pages.length - 1;
    if (gen !== _viewGeneration || total < 1 || !useHostRendering()) return;
    const count = Math.min(PREFETCH_FIRST_PAGES, total);
    const indices = [];
    for (let i = 0; i < count; i++) indices.push(i);
    const first = pages[1];
    const scale = capRenderScale(first.baseW, first.baseH, zoom * OVERSAMPLING);
    hostInvoke("prefetch_pages", { path: loadedPdfNativePath, pageIndices: indices, scale, rotation: 0 }).catch(() => {});
  }, PREFETCH_AFTER_SHOW_MS);
}

/* Runs `change` (which resizes pages) and scrolls so that the point under
 * the viewport's middle stays there. */
function _keepCenterWhile(change) {
  const viewer = document.getElementById("viewer");
  const total = pages.length - 1;
  if (total < 1) {
    change();
    return;
  }
  const n = Math.min(Math.max(currentPage, 1), total);
  const w = pages[n].wrapper;
  const midY = viewer.scrollTop + viewer.clientHeight / 2;
  const fy = (midY - w.offsetTop) / Math.max(1, w.offsetHeight);
  const fx = (viewer.scrollLeft + viewer.clientWidth / 2) / Math.max(1, viewer.scrollWidth);
  change();
  viewer.scrollTop = w.offsetTop + fy * w.offsetHeight - viewer.clientHeight / 2;
  viewer.scrollLeft = fx * viewer.scrollWidth - viewer.clientWidth / 2;
}

function setZoom(value) {
  const z = Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, Number(value) || 1));
  if (z === zoom) return;
  _keepCenterWhile(() => {
    zoom = z;
    for (let n = 1; n < pages.length; n++) _layoutPage(pages[n]);
  });
  if (typeof refreshGeometryOverlays === "function") refreshGeometryOverlays();
  if (typeof updateViewControls === "function") updateViewControls();
  // Pictures are stretched until the zoom settles, then drawn afresh.
  if (_zoomSettleTimer !== null) clearTimeout(_zoomSettleTimer);
  _zoomSettleTimer = setTimeout(() => {
    _zoomSettleTimer = null;
    updateVisiblePages();
  }, ZOOM_SETTLE_MS);
}

function zoomBy(factor) {
  setZoom(Math.round(zoom * factor * 1000) / 1000);
}

// Turns page n by delta degrees (a multiple of 90) on top of its own rotation.
function rotatePage(n, delta) {
  const p = pages[n];
  if (!p) return;
  _keepCenterWhile(() => {
    pageRotations[n] = _normRotation(pageRotation(n) + delta);
    _layoutPage(p);
  });
  _releasePage(p);
  diagLog("info", "view", "page " + n + " rotated to " + pageRotation(n) + "°");
  updateVisiblePages();
}

function _updateRendererStatus() {
  if (typeof document === "undefined") return;
  const el = document.getElementById("status-renderer");
  if (!el) return;
  if (pages.length < 2) el.textContent = "";
  else el.textContent = useHostRendering() ? "Drawn by PDFium" : "Drawn by PDF.js";
}

function _updateRenderStatus() {
  if (typeof document === "undefined") return;
  const el = document.getElementById("status-render");
  if (el) el.textContent = _rendersInFlight > 0 ? "Drawing " + _rendersInFlight + "…" : "";
}

function _initPageView() {
  document.getElementById("viewer").addEventListener("scroll", scheduleViewUpdate, { passive: true });
  window.addEventListener("resize", scheduleViewUpdate);
}

if (typeof window !== "undefined" && typeof document !== "undefined") _initPageView();

if (typeof module !== "undefined" && module.exports) {
  module.exports = {
    OVERSAMPLING, MAX_CANVAS_SIDE, capRenderScale, readAheadOrder, nearPageOrder,
    isHungRenderError, isHungInfoError, pictureBaseSize,
  };
}
