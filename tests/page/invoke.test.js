// The command wrapper against a fake bridge: time-outs, error texts and the
// log entry of each call.
const test = require("node:test");
const assert = require("node:assert/strict");

const calls = [];
let answer = () => new Promise(() => {}); // never answers unless a test says so
globalThis.window = { karvHost: { invoke: (name, args) => { calls.push({ name, args }); return answer(name, args); } } };
const logger = require("../../src/logger.js");

function settle(promise) {
  return promise.then((v) => ({ ok: true, v }), (e) => ({ ok: false, e }));
}

test("time-outs: 10 s by default, the caller's own, or none", async (t) => {
  t.mock.timers.enable({ apis: ["setTimeout"] });
  answer = () => new Promise(() => {});
  const byDefault = settle(logger.hostInvoke("get_render_cache_size"));
  const render = settle(logger.hostInvoke("render_page", { path: "/a.pdf", pageIndex: 0, scale: 1.5, rotation: 0 }, { timeoutMs: 60000 }));
  let dialogDone = false;
  logger.hostInvoke("plugin:dialog|open", { multiple: false }, { timeoutMs: 0 }).finally(() => { dialogDone = true; });

  t.mock.timers.tick(9999);
  await Promise.resolve();
  t.mock.timers.tick(1);
  const first = await byDefault;
  assert.equal(first.ok, false);
  assert.equal(typeof first.e, "string");
  assert.match(first.e, /^invoke timeout: get_render_cache_size/);

  t.mock.timers.tick(50000);
  const second = await render;
  assert.equal(second.ok, false);
  assert.match(second.e, /invoke timeout/);

  t.mock.timers.tick(10 * 60 * 1000);
  await Promise.resolve();
  assert.equal(dialogDone, false, "a dialog waits for the user however long");
});

test("replies and failures pass through; each call is logged", async () => {
  answer = (name) => (name === "read_file" ? Promise.resolve(new ArrayBuffer(12)) : Promise.reject("No such file or directory (os error 2)"));
  const bytes = await logger.hostInvoke("read_file", { path: "/a.pdf" });
  assert.equal(bytes.byteLength, 12);
  const failed = await settle(logger.hostInvoke("delete_file", { path: "/b.pdf" }));
  assert.deepEqual(failed, { ok: false, e: "No such file or directory (os error 2)" });
  // The wrapper sends the arguments unchanged and omits them when there are none.
  assert.deepEqual(calls.find((c) => c.name === "read_file").args, { path: "/a.pdf" });
  answer = () => Promise.resolve(true);
  await logger.hostInvoke("probe_pdfium");
  assert.equal(calls[calls.length - 1].args, undefined);

  const entries = logger.diagLogEntries;
  const ok = entries.find((e) => e.msg.startsWith("read_file ok"));
  assert.equal(ok.level, "debug");
  assert.equal(ok.cat, "invoke");
  assert.equal(ok.data.reply, "12 bytes");
  const bad = entries.find((e) => e.msg.startsWith("delete_file failed"));
  assert.equal(bad.level, "warn");
  assert.equal(bad.data.error, "No such file or directory (os error 2)");
  for (let i = 1; i < entries.length; i++) assert.ok(entries[i].seq > entries[i - 1].seq);
});

test("an exception thrown by the bridge becomes a rejection with its text", async () => {
  answer = () => { throw new Error("bridge gone"); };
  assert.deepEqual(await settle(logger.hostInvoke("probe_pdfium")), { ok: false, e: "bridge gone" });
});
