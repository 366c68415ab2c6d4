// The diagnostic log's bounds, the export file name and text, and what the
// command wrapper writes about arguments.
const test = require("node:test");
const assert = require("node:assert/strict");
const { MAX_ENTRIES, appendLogEntry, summarizeArgs, diagLogFileName, formatDiagLogText, errorText } = require("../../src/logger.js");
const { formatMb } = require("../../src/state.js");

test("the log keeps the newest 1000 entries", () => {
  assert.equal(MAX_ENTRIES, 1000);
  const entries = [];
  for (let i = 1; i <= 1205; i++) appendLogEntry(entries, { seq: i });
  assert.equal(entries.length, 1000);
  assert.equal(entries[0].seq, 206);
  assert.equal(entries[999].seq, 1205);
});

test("export file name carries the local date", () => {
  assert.equal(diagLogFileName(new Date(2025, 0, 5, 23, 59)), "KARV_diagnostic_2025-01-05.log");
  assert.equal(diagLogFileName(new Date(2024, 11, 31)), "KARV_diagnostic_2024-12-31.log");
});

test("export text lists every entry with its fields, this run first", () => {
  const text = formatDiagLogText(
    [{ seq: 7, ts: "2025-01-05T10:00:00.000Z", level: "warn", cat: "invoke", msg: "read_file failed", data: { error: "x" } }],
    [{ seq: 1, ts: "2025-01-04T09:00:00.000Z", level: "info", cat: "app", msg: "page started" }],
    { exported: "now" }
  );
  const lines = text.split("\n");
  assert.equal(lines[0], "KARV diagnostic log");
  assert.ok(lines.includes("exported: now"));
  const cur = lines.indexOf('#7 2025-01-05T10:00:00.000Z WARN [invoke] read_file failed {"error":"x"}');
  const prev = lines.indexOf("#1 2025-01-04T09:00:00.000Z INFO [app] page started");
  assert.ok(cur > 0 && prev > cur, text);
  assert.ok(text.endsWith("\n"));
});

test("large arguments are summarised in the log", () => {
  const bytes = new Array(5000).fill(7);
  const s = summarizeArgs({ path: "/a.pdf", data: bytes, datab64: "A".repeat(1000), pageIndices: [0, 1, 2], append: true });
  assert.equal(s.path, "/a.pdf");
  assert.equal(s.data, "[5000 items]");
  assert.ok(s.datab64.length < 200 && s.datab64.endsWith("(1000 chars)"));
  assert.deepEqual(s.pageIndices, [0, 1, 2]);
  assert.equal(s.append, true);
  assert.equal(summarizeArgs(undefined), undefined);
});

test("error texts: plain strings pass, errors give their message", () => {
  assert.equal(errorText("pdfium_hung"), "pdfium_hung");
  assert.equal(errorText(new Error("boom")), "boom");
  assert.equal(errorText(42), "42");
});

test("megabytes with one decimal", () => {
  assert.equal(formatMb(0), "0.0 MB");
  assert.equal(formatMb(1048576 * 12.34), "12.3 MB");
  assert.equal(formatMb(1048576 * 0.05), "0.1 MB");
  assert.equal(formatMb(null), "0.0 MB");
});
