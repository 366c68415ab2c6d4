/* ui.js — the workspace shell: element references, the File menu, the view
 * toolbar, keyboard shortcuts, opening a PDF (host dialog, drop, the page's
 * own file picker) and the page's half of the close handshake.
 *
 * Holds: viewerEl, updateViewControls, updateDocStatus, openFromHostDialog,
 * openWithFilePicker, openNativePath, and the pure rules firstPdfPath,
 * baseName, isWindowsNavigator.
 * Needs: hostInvoke, diagLog, errorText, hasHostBridge, flushDiagLog,
 * exportDiagLog (logger.js); showToast, confirmDialog, formatMb, zoom,
 * currentPage, totalPages (state.js); zoomBy, rotatePage, updateVisiblePages
 * (pdf-render.js); setGeometryOverlay, geometryOverlayOn (snap.js);
 * loadPdfFromBytes, closeDocument, loadedPdfName (session.js).
 */

const CLOSE_FLUSH_LIMIT_MS = 2000;
const PDF_FILTERS = [{ name: "PDF", extensions: ["pdf"] }];

let viewerEl = null;
let _fileMenuEl = null;
let _fileMenuButtonEl = null;
let _fileInputEl = null;

// The first dropped path that names a PDF, whatever the letter case.
function firstPdfPath(paths) {
  if (!Array.isArray(paths)) return null;
  for (const p of paths) if (typeof p === "string" && /\.pdf$/i.test(p)) return p;
  return null;
}

/* Windows takes both the backslash and "/" between the names of a path;
 * elsewhere only "/" does, and a backslash is an ordinary character of a
 * file name. The web view runs on the host's machine, so its navigator names
 * the platform whose paths the host hands over. */
function isWindowsNavigator(nav) {
  if (!nav) return false;
  if (nav.platform) return /^win/i.test(String(nav.platform));
  return /\bWindows\b/.test(String(nav.userAgent || ""));
}

const ON_WINDOWS = isWindowsNavigator(typeof navigator !== "undefined" ? navigator : undefined);

// The last name of a path; a path that ends in a separator is shown whole.
function baseName(path, windows = ON_WINDOWS) {
  const parts = String(path).split(windows ? /[\\/]/ : "/");
  return parts[parts.length - 1] || String(path);
}

function updateViewControls() {
  if (typeof document === "undefined") return;
  const hasDoc = totalPages > 0;
  document.getElementById("zoom-level").textContent = Math.round(zoom * 100) + "%";
  document.getElementById("page-indicator").textContent = hasDoc ? "Page " + currentPage + " / " + totalPages : "";
  for (const id of ["zoom-in", "zoom-out", "rotate-left", "rotate-right", "toggle-linework"]) {
    document.getElementById(id).disabled = !hasDoc;
  }
  document.getElementById("zoom-in").disabled = !hasDoc || zoom >= ZOOM_MAX;
  document.getElementById("zoom-out").disabled = !hasDoc || zoom <= ZOOM_MIN;
  const linework = document.getElementById("toggle-linework");
  linework.classList.toggle("on", geometryOverlayOn);
  linework.setAttribute("aria-pressed", String(geometryOverlayOn));
}

function updateDocStatus(text) {
  const el = document.getElementById("status-doc");
  if (text !== undefined) el.textContent = text;
  else el.textContent = totalPages > 0 ? loadedPdfName + " — " + totalPages + (totalPages === 1 ? " page" : " pages") : "No document";
  document.getElementById("menu-close-doc").classList.toggle("disabled", totalPages === 0 && !loadedPdfName);
}

/* Reads a PDF by its path through the host. A dropped file's failure is
 * shown; after the open dialog the page's own picker is offered instead. */
async function openNativePath(path, source) {
  let bytes;
  try {
    bytes = await hostInvoke("read_file", { path });
    if (!(bytes instanceof ArrayBuffer)) throw "read_file answered no file content";
  } catch (e) {
    const text = errorText(e);
    if (source === "drop") {
      showToast("Could not open " + baseName(path) + ": " + text, "error");
    } else {
      showToast("Could not read " + baseName(path) + " (" + text + "). Choose the file again.", "warn");
      openWithFilePicker();
    }
    return;
  }
  await loadPdfFromBytes(bytes, baseName(path), path);
}

async function openFromHostDialog() {
  _closeFileMenu();
  if (!hasHostBridge()) {
    openWithFilePicker();
    return;
  }
  let chosen;
  try {
    chosen = await hostInvoke("plugin:dialog|open", { multiple: false, filters: PDF_FILTERS }, { timeoutMs: 0 });
  } catch (e) {
    showToast("The open dialog failed (" + errorText(e) + "). Choose the file here.", "warn");
    openWithFilePicker();
    return;
  }
  if (Array.isArray(chosen)) chosen = chosen[0];
  if (!chosen) return;
  await openNativePath(chosen, "dialog");
}

// The page's own picker: the file comes without a path, so PDF.js draws it.
function openWithFilePicker() {
  _fileInputEl.value = "";
  _fileInputEl.click();
}

async function _onFilePicked() {
  const file = _fileInputEl.files && _fileInputEl.files[0];
  if (!file) return;
  let bytes;
  try {
    bytes = await file.arrayBuffer();
  } catch (e) {
    showToast("Could not read " + file.name + ": " + errorText(e), "error");
    return;
  }
  await loadPdfFromBytes(bytes, file.name, null);
}

function _onDrop(event) {
  const payload = event && event.payload;
  const path = firstPdfPath(payload && payload.paths);
  if (!path) {
    showToast("Only PDF files can be opened.", "warn");
    return;
  }
  diagLog("info", "open", "file dropped", { path });
  openNativePath(path, "drop");
}

// This page holds no unsaved work: save the log and let the window close.
async function _onCloseRequested() {
  diagLog("info", "app", "close requested");
  await Promise.race([flushDiagLog(), new Promise((r) => setTimeout(r, CLOSE_FLUSH_LIMIT_MS))]);
  try {
    await hostInvoke("confirm_close");
  } catch (e) {
    showToast("Could not close the window: " + errorText(e), "error");
  }
}

/* File menu: the render-cache item shows the cache's size each time the
 * menu opens. */
async function _refreshRenderCacheItem() {
  const hint = document.getElementById("render-cache-size");
  const item = document.getElementById("menu-render-cache");
  if (!hasHostBridge()) {
    hint.textContent = "unavailable";
    item.classList.add("disabled");
    return;
  }
  hint.textContent = "…";
  try {
    const bytes = await hostInvoke("get_render_cache_size");
    hint.textContent = formatMb(bytes);
  } catch (e) {
    hint.textContent = "size unknown";
  }
}

async function _clearRenderCache() {
  if (!hasHostBridge()) return;
  const ok = await confirmDialog(
    "Clear render cache",
    "Delete every page picture that KARV keeps on disk? Pages are drawn again the next time they are shown.",
    "Clear"
  );
  if (!ok) return;
  try {
    await hostInvoke("clear_all_render_cache");
    document.getElementById("render-cache-size").textContent = formatMb(0);
    showToast("Render cache cleared", "success");
  } catch (e) {
    showToast("Could not clear the render cache: " + errorText(e), "error");
  }
}

function _openFileMenu() {
  _fileMenuEl.hidden = false;
  _fileMenuButtonEl.classList.add("open");
  updateDocStatus();
  _refreshRenderCacheItem();
}

function _closeFileMenu() {
  if (!_fileMenuEl || _fileMenuEl.hidden) return;
  _fileMenuEl.hidden = true;
  _fileMenuButtonEl.classList.remove("open");
}

function _listen(event, handler) {
  Promise.resolve(window.karvHost.listen(event, handler)).catch((e) => {
    diagLog("error", "app", "could not subscribe to " + event, { error: errorText(e) });
  });
}

function _onKeyDown(ev) {
  const dialogOpen = !document.getElementById("dialog-backdrop").hidden;
  if (ev.key === "Escape") _closeFileMenu();
  if (dialogOpen || !(ev.ctrlKey || ev.metaKey)) return;
  const key = ev.key.toLowerCase();
  if (key === "o") {
    ev.preventDefault();
    openFromHostDialog();
  } else if ((key === "=" || key === "+") && totalPages > 0) {
    ev.preventDefault();
    zoomBy(ZOOM_STEP);
  } else if (key === "-" && totalPages > 0) {
    ev.preventDefault();
    zoomBy(1 / ZOOM_STEP);
  }
}

function _initWorkspace() {
  viewerEl = document.getElementById("viewer");
  _fileMenuEl = document.getElementById("file-menu");
  _fileMenuButtonEl = document.getElementById("file-menu-button");
  _fileInputEl = document.getElementById("file-input");

  _fileMenuButtonEl.addEventListener("click", (ev) => {
    ev.stopPropagation();
    if (_fileMenuEl.hidden) _openFileMenu();
    else _closeFileMenu();
  });
  document.addEventListener("mousedown", (ev) => {
    if (!_fileMenuEl.hidden && !ev.target.closest(".menu-anchor") && !ev.target.closest("#dialog-backdrop")) _closeFileMenu();
  });
  document.getElementById("menu-open").addEventListener("click", openFromHostDialog);
  document.getElementById("menu-close-doc").addEventListener("click", () => {
    _closeFileMenu();
    closeDocument();
  });
  // The menu stays open over the confirm dialog so the new size shows after.
  document.getElementById("menu-render-cache").addEventListener("click", _clearRenderCache);
  document.getElementById("menu-export-log").addEventListener("click", () => {
    _closeFileMenu();
    exportDiagLog();
  });
  _fileInputEl.addEventListener("change", _onFilePicked);

  document.getElementById("zoom-in").addEventListener("click", () => zoomBy(ZOOM_STEP));
  document.getElementById("zoom-out").addEventListener("click", () => zoomBy(1 / ZOOM_STEP));
  document.getElementById("rotate-left").addEventListener("click", () => rotatePage(currentPage, -90));
  document.getElementById("rotate-right").addEventListener("click", () => rotatePage(currentPage, 90));
  document.getElementById("toggle-linework").addEventListener("click", () => setGeometryOverlay(!geometryOverlayOn));

  document.addEventListener("keydown", _onKeyDown);
  viewerEl.addEventListener("wheel", (ev) => {
    if (!ev.ctrlKey || totalPages === 0) return;
    ev.preventDefault();
    zoomBy(ev.deltaY < 0 ? ZOOM_STEP : 1 / ZOOM_STEP);
  }, { passive: false });
  // Files dropped on the window arrive as the host's drop event; the web
  // view must not open them as a page of its own.
  for (const type of ["dragover", "drop"]) document.addEventListener(type, (ev) => ev.preventDefault());

  if (hasHostBridge() && typeof window.karvHost.listen === "function") {
    _listen("karv-close-requested", _onCloseRequested);
    _listen("karv://drag-drop", _onDrop);
  }
}

if (typeof window !== "undefined" && typeof document !== "undefined") _initWorkspace();

if (typeof module !== "undefined" && module.exports) {
  module.exports = { firstPdfPath, baseName, isWindowsNavigator };
}
