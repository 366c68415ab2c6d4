/* state.js — shared document state, notices and the confirm dialog.
 *
 * Holds: pdfDoc (the PDF.js document), totalPages, zoom (written only through
 * setZoom in pdf-render.js), currentPage, pageRotations (the user's extra
 * rotation per page, degrees), showToast (one notice at a time), confirmDialog,
 * formatMb.
 * Needs: diagLog (logger.js).
 */

const TOAST_DEFAULT_MS = 3500;
const BYTES_PER_MB = 1048576;

let pdfDoc = null;
let totalPages = 0;
let zoom = 1;
let currentPage = 1;
let pageRotations = {};

let _toastTimer = null;

// Megabytes with one decimal, as the File menu and the notices show them.
function formatMb(bytes) {
  const n = Number(bytes);
  return (Number.isFinite(n) && n > 0 ? n / BYTES_PER_MB : 0).toFixed(1) + " MB";
}

function pageRotation(n) {
  return pageRotations[n] || 0;
}

/* kind: "info", "success", "warn" or "error". A new notice replaces the one
 * on screen. */
function showToast(message, kind, ms) {
  const level = kind || "info";
  if (typeof document === "undefined") return;
  const el = document.getElementById("toast");
  if (!el) return;
  el.textContent = message;
  el.className = level;
  el.hidden = false;
  if (_toastTimer !== null) clearTimeout(_toastTimer);
  _toastTimer = setTimeout(() => {
    el.hidden = true;
    _toastTimer = null;
  }, ms || TOAST_DEFAULT_MS);
  diagLog(level === "success" ? "info" : level, "notice", message);
}

let _dialogResolve = null;

/* Resolves true when the user confirms, false on cancel or Escape. A second
 * dialog while one is open cancels the first. */
function confirmDialog(title, message, okLabel) {
  const backdrop = document.getElementById("dialog-backdrop");
  if (_dialogResolve) _dialogResolve(false);
  document.getElementById("dialog-title").textContent = title;
  document.getElementById("dialog-message").textContent = message;
  document.getElementById("dialog-ok").textContent = okLabel || "OK";
  backdrop.hidden = false;
  document.getElementById("dialog-ok").focus();
  return new Promise((resolve) => {
    _dialogResolve = (answer) => {
      _dialogResolve = null;
      backdrop.hidden = true;
      resolve(answer);
    };
  });
}

function _initDialogs() {
  document.getElementById("dialog-ok").addEventListener("click", () => _dialogResolve && _dialogResolve(true));
  document.getElementById("dialog-cancel").addEventListener("click", () => _dialogResolve && _dialogResolve(false));
  document.getElementById("dialog-backdrop").addEventListener("click", (ev) => {
    if (ev.target.id === "dialog-backdrop" && _dialogResolve) _dialogResolve(false);
  });
  document.addEventListener("keydown", (ev) => {
    if (!_dialogResolve) return;
    if (ev.key === "Escape") {
      ev.preventDefault();
      _dialogResolve(false);
    } else if (ev.key === "Enter") {
      ev.preventDefault();
      _dialogResolve(true);
    }
  }, true);
}

if (typeof window !== "undefined" && typeof document !== "undefined") _initDialogs();

if (typeof module !== "undefined" && module.exports) {
  module.exports = { formatMb, BYTES_PER_MB };
}
