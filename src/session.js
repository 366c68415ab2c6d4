/* session.js — loading documents and starting the host-dependent services.
 *
 * Holds: loadedPdfArrayBuffer, loadedPdfName, loadedPdfNativePath,
 * loadPdfFromBytes, closeDocument, the start-up of the PDFium probe
 * (window.pdfiumAvailable) and of the render-cache tidy, and the pure rules
 * maxBytesFromSetting and cacheTidiedMessage.
 * Needs: hostInvoke, diagLog, errorText, hasHostBridge (logger.js); pdfDoc,
 * pageRotations, showToast, formatMb (state.js); updateViewControls,
 * updateDocStatus (ui.js); showPageView, clearPageView, applyPageSizes,
 * schedulePrefetchAfterShow, scheduleViewUpdate, markPathHung,
 * isHungInfoError, _updateRendererStatus (pdf-render.js); clearGeometryCache
 * (snap.js).
 */

const RENDER_CACHE_DEFAULT_MAX_BYTES = 2147483648;
const BYTES_PER_GIB = 1073741824;
const RENDER_CACHE_LIMIT_KEY = "renderCacheMaxGb";
const CACHE_TIDY_NOTICE_MS = 5000;
// Page sizes from PDF.js are laid out in batches, not one reflow per page.
const PAGE_SIZE_BATCH = 64;

let loadedPdfArrayBuffer = null;
let loadedPdfName = "";
let loadedPdfNativePath = null;
let _loadGeneration = 0;
let _pdfLoadingTask = null;

if (typeof window !== "undefined") window.pdfiumAvailable = false;

/* maxBytes for manage_render_cache from the keyed entry renderCacheMaxGb (its
 * text, or null when there is none): a positive number of gigabytes, as a
 * JSON number or numeric text, else 2 GiB. */
function maxBytesFromSetting(value) {
  let gb = null;
  if (typeof value === "number") {
    gb = value;
  } else if (typeof value === "string") {
    let v = value;
    try {
      v = JSON.parse(value);
    } catch (_) {
      // Not JSON: read it as plain numeric text below.
    }
    if (typeof v === "number") gb = v;
    else if (typeof v === "string" && v.trim() !== "") gb = Number(v.trim());
  }
  if (typeof gb !== "number" || !Number.isFinite(gb) || gb <= 0) return RENDER_CACHE_DEFAULT_MAX_BYTES;
  // The host takes whole bytes in an unsigned 64-bit number; beyond what a
  // double holds exactly the limit is as good as none.
  return Math.min(Math.round(gb * BYTES_PER_GIB), Number.MAX_SAFE_INTEGER);
}

function cacheTidiedMessage(cleanup) {
  const n = cleanup.deleted_files;
  return "Cache tidied — " + n + " old " + (n === 1 ? "render" : "renders") + " removed, " + formatMb(cleanup.freed_bytes) + " freed";
}

/* Closes the open document: its pictures, PDF.js document and the host's
 * render service for its path. */
async function closeDocument() {
  const path = loadedPdfNativePath;
  _loadGeneration++;
  if (_pdfLoadingTask) {
    _pdfLoadingTask.destroy();
    _pdfLoadingTask = null;
  }
  clearPageView();
  clearGeometryCache();
  if (pdfDoc) {
    pdfDoc.destroy();
    pdfDoc = null;
  }
  const hadDocument = !!loadedPdfName;
  loadedPdfArrayBuffer = null;
  loadedPdfName = "";
  loadedPdfNativePath = null;
  pageRotations = {};
  updateViewControls();
  updateDocStatus();
  if (hadDocument) diagLog("info", "open", "document closed", { path });
  if (path && hasHostBridge()) await hostInvoke("clear_render_cache", { path }).catch(() => {});
}

function _showDocument(count, width, height, source) {
  showPageView(count, width, height);
  updateViewControls();
  updateDocStatus();
  diagLog("info", "open", "document shown", { name: loadedPdfName, path: loadedPdfNativePath, pages: count, from: source });
  schedulePrefetchAfterShow();
}

// Each page's own size from PDF.js, fetched in the background.
async function _learnPageSizes(doc, gen) {
  let batch = [];
  for (let n = 1; n <= doc.numPages; n++) {
    let page;
    try {
      page = await doc.getPage(n);
    } catch (e) {
      diagLog("warn", "open", "page " + n + " could not be read by PDF.js", { error: errorText(e) });
      continue;
    }
    if (gen !== _loadGeneration) return;
    if (pages[n] && !pages[n].pdfPage) pages[n].pdfPage = page;
    const vp = page.getViewport({ scale: 1 });
    batch.push([n, vp.width, vp.height]);
    if (batch.length >= PAGE_SIZE_BATCH || n === doc.numPages) {
      applyPageSizes(batch);
      batch = [];
    }
  }
  if (batch.length) applyPageSizes(batch);
}

/* Opens a PDF from its bytes. nativePath is the file's path when it came
 * through the host (then the host may draw its pages), else null.
 * The host's page information and PDF.js race: whichever answers first lays
 * the pages out. */
async function loadPdfFromBytes(buffer, name, nativePath) {
  await closeDocument();
  const gen = ++_loadGeneration;
  loadedPdfArrayBuffer = buffer;
  loadedPdfName = name;
  loadedPdfNativePath = nativePath || null;
  updateDocStatus("Opening " + name + "…");
  diagLog("info", "open", "opening " + name, { path: loadedPdfNativePath, bytes: buffer.byteLength });

  // PDF.js hands its data to its worker, which takes the buffer away: it gets
  // a copy so the file's bytes stay whole here.
  // isEvalSupported off: font programs must never become script.
  const task = pdfjsLib.getDocument({ data: new Uint8Array(buffer.slice(0)), isEvalSupported: false });
  _pdfLoadingTask = task;
  let shown = false;
  let pdfjsError = null;

  const fromHost = async () => {
    if (!loadedPdfNativePath || !hasHostBridge()) return;
    let info;
    try {
      info = await hostInvoke("get_page_info", { path: loadedPdfNativePath });
    } catch (e) {
      const text = errorText(e);
      if (gen === _loadGeneration && isHungInfoError(text)) markPathHung(nativePath, text);
      return;
    }
    if (gen !== _loadGeneration || shown || !info || !(info.page_count > 0)) return;
    const first = Array.isArray(info.pages) && info.pages[0] ? info.pages[0] : { width: 595, height: 842 };
    shown = true;
    _showDocument(info.page_count, first.width || 595, first.height || 842, "host");
  };

  const fromPdfjs = async () => {
    let doc;
    try {
      doc = await task.promise;
    } catch (e) {
      pdfjsError = e;
      return;
    } finally {
      if (_pdfLoadingTask === task) _pdfLoadingTask = null;
    }
    if (gen !== _loadGeneration) {
      doc.destroy();
      return;
    }
    pdfDoc = doc;
    if (!shown || totalPages !== doc.numPages) {
      const page1 = await doc.getPage(1);
      if (gen !== _loadGeneration) return;
      const vp = page1.getViewport({ scale: 1 });
      shown = true;
      _showDocument(doc.numPages, vp.width, vp.height, "pdfjs");
    } else {
      // Pages that waited for PDF.js (host not usable) can be drawn now.
      _updateRendererStatus();
      scheduleViewUpdate();
    }
    await _learnPageSizes(doc, gen);
  };

  await Promise.all([fromHost(), fromPdfjs()]);
  if (gen !== _loadGeneration) return;
  if (!shown) {
    const text = pdfjsError ? errorText(pdfjsError) : "the file holds no pages";
    showToast("Could not open " + name + ": " + text, "error");
    await closeDocument();
  } else if (pdfjsError) {
    diagLog("warn", "open", "PDF.js could not read " + name + "; only PDFium draws it", { error: errorText(pdfjsError) });
  }
}

async function _probePdfium() {
  try {
    window.pdfiumAvailable = (await hostInvoke("probe_pdfium")) === true;
  } catch (_) {
    window.pdfiumAvailable = false;
  }
  diagLog("info", "app", window.pdfiumAvailable ? "PDFium available" : "PDFium not available; PDF.js draws every page");
  _updateRendererStatus();
  scheduleViewUpdate();
}

async function _tidyRenderCache() {
  let setting = null;
  try {
    setting = await hostInvoke("read_autosave_file", { key: RENDER_CACHE_LIMIT_KEY });
  } catch (_) {
    // No readable limit: the default applies.
  }
  let cleanup;
  try {
    cleanup = await hostInvoke("manage_render_cache", { maxBytes: maxBytesFromSetting(setting) });
  } catch (_) {
    return;
  }
  if (cleanup && cleanup.deleted_files > 0) showToast(cacheTidiedMessage(cleanup), "info", CACHE_TIDY_NOTICE_MS);
}

function _startApp() {
  updateViewControls();
  updateDocStatus();
  if (hasHostBridge()) {
    _probePdfium();
    _tidyRenderCache();
  }
}

if (typeof window !== "undefined" && typeof document !== "undefined") _startApp();

if (typeof module !== "undefined" && module.exports) {
  module.exports = { maxBytesFromSetting, cacheTidiedMessage, RENDER_CACHE_DEFAULT_MAX_BYTES };
}
