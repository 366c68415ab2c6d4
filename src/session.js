/* session.js — loading documents and starting the host-dependent services.
 *
 * Holds: loadedPdfArrayBuffer, loadedPdfName, loadedPdfNativePath,
 * loadPdfFromBytes, closeDocument, the start-up of the PDFium probe
 * (window.pdfiumAvailable) and of the render-cache tidy, and the pure rules
 * maxBytesFromSetting and cacheTidiedMessage; at its end, in a block of its
 * own, the update check.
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

// ---- update check ----
// Five seconds after start the page asks the host's updater whether a newer
// release exists; when one is offered the user decides, and the package is
// downloaded, verified and installed by the host while a progress line shows.
// The updater calls go to the bridge directly: no log, no time-out (a large
// download takes as long as it takes).

const UPDATE_CHECK_DELAY_MS = 5000;

function _scheduleUpdateCheck() {
  setTimeout(() => {
    if (!window.karvHost) return; // no host: nothing to update
    _checkForUpdate().catch(err => console.warn('update check:', err));
  }, UPDATE_CHECK_DELAY_MS);
}

async function _checkForUpdate() {
  const update = await window.karvHost.invoke('plugin:updater|check', {});
  if (!update) return;
  const notes = (update.body || '').trim();
  const question = `KARV ${update.version} is available (you have ${update.currentVersion}).` +
    (notes ? `\n\n${notes}` : '') + '\n\nDownload and install it now?';
  if (!window.confirm(question)) return;
  await _installUpdate(update);
}

// Nothing to flush yet: once autosave exists, the open document's session is
// written here so that an install can never lose work.
async function _flushAutosaveBeforeUpdate() {
  if (typeof flushAutosave === 'function') await flushAutosave();
}

async function _installUpdate(update) {
  await _flushAutosaveBeforeUpdate();
  const channel = 'u' + Date.now().toString(36);
  const bar = _updateProgressLine();
  let total = null;
  let received = 0;
  const onProgress = ({ payload }) => {
    if (!payload) return;
    if (payload.event === 'Started') {
      total = payload.data && payload.data.contentLength;
      bar.show(`Downloading KARV ${update.version}…`);
    } else if (payload.event === 'Progress') {
      received += (payload.data && payload.data.chunkLength) || 0;
      bar.show(total ? `Downloading KARV ${update.version}: ${Math.floor((received * 100) / total)}%`
                     : `Downloading KARV ${update.version}: ${(received / 1048576).toFixed(1)} MB`);
    } else if (payload.event === 'Finished') {
      bar.show(`Installing KARV ${update.version}…`);
    }
  };
  let unlisten = null;
  try {
    unlisten = await window.karvHost.listen(`karv://update-progress/${channel}`, onProgress);
    await window.karvHost.invoke('plugin:updater|download_and_install', { rid: update.rid, onEvent: channel });
    bar.hide();
    _updateNotice(`KARV ${update.version} is installed. Restart KARV to use it.`, 'success');
  } catch (err) {
    bar.hide();
    _updateNotice(`The update was not installed: ${err}`, 'error');
  } finally {
    if (unlisten) unlisten();
  }
}

function _updateProgressLine() {
  let el = null;
  return {
    show(text) {
      if (!el) {
        el = document.createElement('div');
        el.id = 'update-progress';
        el.setAttribute('role', 'status');
        el.style.cssText = 'position:fixed;right:16px;bottom:16px;z-index:10000;padding:8px 12px;' +
          'border-radius:6px;background:#1f2937;color:#f9fafb;font:13px sans-serif;' +
          'box-shadow:0 2px 8px rgba(0,0,0,.4)';
        document.body.appendChild(el);
      }
      el.textContent = text;
    },
    hide() {
      if (el) el.remove();
      el = null;
    },
  };
}

function _updateNotice(text, level) {
  if (typeof showToast === 'function') showToast(text, level);
  else window.alert(text);
}

if (typeof window !== 'undefined') _scheduleUpdateCheck();
