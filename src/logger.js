/* logger.js — the diagnostic log and the command-call wrapper.
 *
 * Holds: diagLog (at most MAX_ENTRIES entries, persisted in the keyed store
 * under "diagnostic_log", the previous run's copy under
 * "diagnostic_log_previous"), flushDiagLog, exportDiagLog (File menu),
 * hostInvoke with its time-outs, hasHostBridge, errorText.
 * Runs first, so that every later error is captured.
 * Needs at call time: showToast (state.js).
 */

const MAX_ENTRIES = 1000;
const INVOKE_TIMEOUT_MS = 10000;
const DIAG_LOG_KEY = "diagnostic_log";
const DIAG_LOG_PREVIOUS_KEY = "diagnostic_log_previous";
// Entries reach the store in batches: one write per burst of activity.
const DIAG_PERSIST_DELAY_MS = 2000;
const LOG_ARG_TEXT_MAX = 160;

const diagLogEntries = [];
let diagLogPreviousEntries = null;
let _diagSeq = 0;
let _diagPersistTimer = null;
let _diagDirty = false;
let _diagPersistChain = Promise.resolve();
// Resolves once the previous run's log has been moved aside; the first write
// of this run must not overwrite it before that.
let _diagPersistReady = Promise.resolve();

function hasHostBridge() {
  return typeof window !== "undefined" && !!window.karvHost && typeof window.karvHost.invoke === "function";
}

// The bridge rejects with plain strings; anything else (a thrown Error) is
// reduced to its message so callers can match texts.
function errorText(e) {
  if (typeof e === "string") return e;
  if (e && typeof e.message === "string") return e.message;
  return String(e);
}

// Keeps the newest MAX_ENTRIES entries.
function appendLogEntry(entries, entry, max) {
  entries.push(entry);
  const limit = max === undefined ? MAX_ENTRIES : max;
  if (entries.length > limit) entries.splice(0, entries.length - limit);
  return entries;
}

function diagLog(level, category, message, data) {
  const entry = { seq: ++_diagSeq, ts: new Date().toISOString(), level, cat: category, msg: String(message) };
  if (data !== undefined) entry.data = data;
  appendLogEntry(diagLogEntries, entry);
  if (level === "error" && typeof console !== "undefined") console.error("[" + category + "] " + message, data === undefined ? "" : data);
  _scheduleDiagPersist();
  return entry;
}

// Large arguments (file bytes, base64 pieces) would flood the log: keep the
// shape, not the payload.
function summarizeArgs(args) {
  if (args === undefined || args === null) return args;
  const out = {};
  for (const key of Object.keys(args)) {
    const v = args[key];
    if (Array.isArray(v)) {
      out[key] = v.length > 24 ? "[" + v.length + " items]" : v;
    } else if (typeof v === "string" && v.length > LOG_ARG_TEXT_MAX) {
      out[key] = v.slice(0, LOG_ARG_TEXT_MAX) + "… (" + v.length + " chars)";
    } else {
      out[key] = v;
    }
  }
  return out;
}

function _replySummary(value) {
  if (typeof ArrayBuffer !== "undefined" && value instanceof ArrayBuffer) return value.byteLength + " bytes";
  if (value === null || value === undefined) return null;
  if (typeof value === "string") return value.length > LOG_ARG_TEXT_MAX ? value.length + " chars" : value;
  return value;
}

/* Calls host command (or plug-in operation) `name` and logs the call.
 * options.timeoutMs: default INVOKE_TIMEOUT_MS; 0 or null waits without limit
 * (dialogs, the opener, the save road). On time-out the promise rejects with
 * "invoke timeout: …"; the host is not told and finishes the call anyway. */
function hostInvoke(name, args, options) {
  const timeoutMs = options && "timeoutMs" in options ? options.timeoutMs : INVOKE_TIMEOUT_MS;
  const started = Date.now();
  const logArgs = summarizeArgs(args);
  if (!hasHostBridge()) {
    const text = "host bridge unavailable";
    diagLog("warn", "invoke", name + " failed", { args: logArgs, error: text });
    return Promise.reject(text);
  }
  return new Promise((resolve, reject) => {
    let settled = false;
    let timer = null;
    const finish = (ok, value) => {
      if (settled) return;
      settled = true;
      if (timer !== null) clearTimeout(timer);
      const ms = Date.now() - started;
      if (ok) {
        diagLog("debug", "invoke", name + " ok (" + ms + " ms)", { args: logArgs, reply: _replySummary(value) });
        resolve(value);
      } else {
        const text = errorText(value);
        diagLog("warn", "invoke", name + " failed (" + ms + " ms)", { args: logArgs, error: text });
        reject(text);
      }
    };
    if (timeoutMs) {
      timer = setTimeout(() => finish(false, "invoke timeout: " + name + " gave no answer within " + timeoutMs + " ms"), timeoutMs);
    }
    let call;
    try {
      call = args === undefined ? window.karvHost.invoke(name) : window.karvHost.invoke(name, args);
    } catch (e) {
      finish(false, e);
      return;
    }
    Promise.resolve(call).then((v) => finish(true, v), (e) => finish(false, e));
  });
}

// The log's own reads and writes go straight to the bridge: logging them
// through hostInvoke would log forever.
function _bridgeCall(name, args) {
  if (!hasHostBridge()) return Promise.reject("host bridge unavailable");
  try {
    return Promise.resolve(window.karvHost.invoke(name, args));
  } catch (e) {
    return Promise.reject(errorText(e));
  }
}

function _scheduleDiagPersist() {
  _diagDirty = true;
  if (_diagPersistTimer !== null || !hasHostBridge()) return;
  _diagPersistTimer = setTimeout(() => {
    _diagPersistTimer = null;
    flushDiagLog();
  }, DIAG_PERSIST_DELAY_MS);
}

/* Writes the log to the keyed store now. Writes are chained so that an older
 * snapshot never lands after a newer one. Never rejects. */
function flushDiagLog() {
  if (_diagPersistTimer !== null) {
    clearTimeout(_diagPersistTimer);
    _diagPersistTimer = null;
  }
  if (!hasHostBridge()) return Promise.resolve();
  if (!_diagDirty) return _diagPersistChain;
  _diagDirty = false;
  _diagPersistChain = _diagPersistChain
    .then(() => _diagPersistReady)
    .then(() => _bridgeCall("write_autosave_file", { key: DIAG_LOG_KEY, value: JSON.stringify(diagLogEntries) }))
    .catch((e) => {
      // Not logged: a log entry would schedule another failing write.
      if (typeof console !== "undefined") console.warn("diagnostic log not saved: " + errorText(e));
    });
  return _diagPersistChain;
}

function _parseStoredLog(text) {
  if (typeof text !== "string") return null;
  try {
    const parsed = JSON.parse(text);
    return Array.isArray(parsed) ? parsed : null;
  } catch (_) {
    return null;
  }
}

// Moves the previous run's log aside before this run writes its own.
function _rotateStoredLog() {
  _diagPersistReady = _bridgeCall("read_autosave_file", { key: DIAG_LOG_KEY })
    .then((text) => {
      if (typeof text !== "string") return null;
      diagLogPreviousEntries = _parseStoredLog(text);
      return _bridgeCall("write_autosave_file", { key: DIAG_LOG_PREVIOUS_KEY, value: text });
    })
    .catch((e) => {
      if (typeof console !== "undefined") console.warn("previous diagnostic log not kept: " + errorText(e));
    });
  return _diagPersistReady;
}

function _pad2(n) {
  return (n < 10 ? "0" : "") + n;
}

// Named after the local calendar day of the export.
function diagLogFileName(date) {
  const d = date || new Date();
  return "KARV_diagnostic_" + d.getFullYear() + "-" + _pad2(d.getMonth() + 1) + "-" + _pad2(d.getDate()) + ".log";
}

function _formatEntryLine(e) {
  let line = "#" + e.seq + " " + e.ts + " " + String(e.level).toUpperCase() + " [" + e.cat + "] " + e.msg;
  if (e.data !== undefined) {
    let data;
    try {
      data = JSON.stringify(e.data);
    } catch (_) {
      data = String(e.data);
    }
    line += " " + data;
  }
  return line;
}

function formatDiagLogText(entries, previousEntries, meta) {
  const lines = ["KARV diagnostic log"];
  if (meta) {
    for (const key of Object.keys(meta)) lines.push(key + ": " + meta[key]);
  }
  lines.push("", "== This run (" + entries.length + " entries) ==");
  for (const e of entries) lines.push(_formatEntryLine(e));
  if (previousEntries && previousEntries.length) {
    lines.push("", "== Previous run (" + previousEntries.length + " entries) ==");
    for (const e of previousEntries) lines.push(_formatEntryLine(e));
  }
  return lines.join("\n") + "\n";
}

/* File menu: save the log as a text file through the save dialog. Both calls
 * go straight to the bridge (no log entry, no time-out). */
async function exportDiagLog() {
  if (!hasHostBridge()) {
    showToast("Exporting the diagnostic log needs the KARV program.", "warn");
    return;
  }
  let path;
  try {
    path = await _bridgeCall("plugin:dialog|save", {
      defaultPath: diagLogFileName(new Date()),
      filters: [{ name: "Log", extensions: ["log"] }],
    });
  } catch (e) {
    showToast("Could not export the diagnostic log: " + errorText(e), "error");
    return;
  }
  if (!path) return;
  const text = formatDiagLogText(diagLogEntries, diagLogPreviousEntries, {
    exported: new Date().toISOString(),
    agent: typeof navigator !== "undefined" ? navigator.userAgent : "",
  });
  const bytes = Array.from(new TextEncoder().encode(text));
  try {
    await _bridgeCall("save_binary_file", { path, data: bytes });
    showToast("Diagnostic log saved to " + path, "success");
  } catch (e) {
    showToast("Could not export the diagnostic log: " + errorText(e), "error");
  }
}

function _initLogger() {
  window.addEventListener("error", (ev) => {
    diagLog("error", "window", ev.message || "script error", {
      source: ev.filename, line: ev.lineno, column: ev.colno,
      stack: ev.error && ev.error.stack ? String(ev.error.stack) : undefined,
    });
  });
  window.addEventListener("unhandledrejection", (ev) => {
    const r = ev.reason;
    diagLog("error", "window", "unhandled rejection: " + errorText(r), r && r.stack ? { stack: String(r.stack) } : undefined);
  });
  // A hidden or unloading window may not come back: save what we have.
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "hidden") flushDiagLog();
  });
  window.addEventListener("pagehide", () => flushDiagLog());
  if (hasHostBridge()) _rotateStoredLog();
  diagLog("info", "app", "page started", { agent: navigator.userAgent });
}

if (typeof window !== "undefined" && typeof document !== "undefined") _initLogger();

if (typeof module !== "undefined" && module.exports) {
  module.exports = {
    MAX_ENTRIES, appendLogEntry, summarizeArgs, diagLogFileName, formatDiagLogText, errorText, hostInvoke, diagLogEntries,
  };
}
