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

// A clock driven by hand in place of the global timers, so that ten minutes
// pass at once. The wrapper looks setTimeout up when it calls it.
function installFakeClock() {
  const real = { setTimeout: globalThis.setTimeout, clearTimeout: globalThis.clearTimeout };
  const pending = new Map();
  let now = 0;
  let nextId = 1;
  globalThis.setTimeout = (fn, ms, ...args) => {
    const id = nextId++;
    pending.set(id, { at: now + Math.max(0, Number(ms) || 0), fn, args });
    return id;
  };
  globalThis.clearTimeout = (id) => { pending.delete(id); };
  return {
    // Runs every timer due within ms, earliest first (the earlier set first
    // on a tie), each at its own time.
    tick(ms) {
      const end = now + ms;
      for (;;) {
        let next = null;
        for (const [id, timer] of pending) if (timer.at <= end && (next === null || timer.at < pending.get(next).at)) next = id;
        if (next === null) break;
        const timer = pending.get(next);
        pending.delete(next);
        now = timer.at;
        timer.fn(...timer.args);
      }
      now = end;
    },
    restore() { Object.assign(globalThis, real); },
  };
}

// Lets every settled promise run its reactions (setImmediate is not faked).
const drain = () => new Promise((resolve) => setImmediate(resolve));

function track(promise) {
  const state = { done: false, result: null };
  settle(promise).then((r) => { state.done = true; state.result = r; });
  return state;
}

test("time-outs: 10 s by default, the caller's own, or none", async () => {
  const clock = installFakeClock();
  try {
    answer = () => new Promise(() => {});
    const byDefault = track(logger.hostInvoke("get_render_cache_size"));
    const render = track(logger.hostInvoke("render_page", { path: "/a.pdf", pageIndex: 0, scale: 1.5, rotation: 0 }, { timeoutMs: 60000 }));
    const dialog = track(logger.hostInvoke("plugin:dialog|open", { multiple: false }, { timeoutMs: 0 }));

    clock.tick(9999);
    await drain();
    assert.equal(byDefault.done, false, "no time-out before 10 s");
    clock.tick(1);
    await drain();
    assert.equal(byDefault.done, true);
    assert.equal(byDefault.result.ok, false);
    assert.equal(typeof byDefault.result.e, "string");
    assert.match(byDefault.result.e, /^invoke timeout: get_render_cache_size/);

    clock.tick(49999);
    await drain();
    assert.equal(render.done, false, "the caller's 60 s hold");
    clock.tick(1);
    await drain();
    assert.equal(render.done, true);
    assert.equal(render.result.ok, false);
    assert.match(render.result.e, /^invoke timeout: render_page gave no answer within 60000 ms/);

    clock.tick(10 * 60 * 1000);
    await drain();
    assert.equal(dialog.done, false, "a dialog waits for the user however long");
  } finally {
    clock.restore();
  }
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
