// The test page: runs one scenario, chosen by the harness, and reports each
// finding as one line ("ok <name>", "FAIL <name>: …", or an observation).
const host = window.karvHost;
const report = (line) => host.invoke('plugin:e2e|report', { line });
const rejection = async (promise) => {
  try { await promise; } catch (e) { return e; }
  return undefined;
};
const check = async (name, fn) => {
  try {
    const why = await fn();
    await report(why ? `FAIL ${name}: ${why}` : `ok ${name}`);
  } catch (e) {
    await report(`FAIL ${name}: threw ${e && e.message ? e.message : e}`);
  }
};

// A sandboxed frame (origin "null") posts straight to the ipc scheme.
const sandboxedCall = () => new Promise((resolve) => {
  const frame = document.createElement('iframe');
  frame.sandbox = 'allow-scripts';
  frame.srcdoc = `<script>
    fetch('karv-ipc://localhost/' + encodeURIComponent('plugin:e2e|mark'), { method: 'POST', body: '{}' })
      .then((r) => r.text().then((t) => parent.postMessage('answered ' + r.status + ' ' + t, '*')))
      .catch((e) => parent.postMessage('refused ' + e, '*'));
  <\/script>`;
  window.addEventListener('message', (e) => resolve(String(e.data)), { once: true });
  document.body.appendChild(frame);
});

const scenarios = {
  async bridge() {
    await check('json-round-trip', async () => {
      const sent = { a: 1, list: [1, 2.5, null, true], text: 'Größe "quoted" \\ \u2028 done' };
      const got = await host.invoke('plugin:e2e|echo', sent);
      return JSON.stringify(got) === JSON.stringify(sent) ? '' : `got ${JSON.stringify(got)}`;
    });
    await check('raw-bytes-reply', async () => {
      const n = 1048576 + 3;
      const buf = await host.invoke('plugin:e2e|bytes', { size: n });
      if (!(buf instanceof ArrayBuffer)) return `not an ArrayBuffer: ${Object.prototype.toString.call(buf)}`;
      const b = new Uint8Array(buf);
      if (b.length !== n) return `length ${b.length}`;
      for (let i = 0; i < n; i += 4099) if (b[i] !== ((i * 31 + 7) & 255)) return `byte ${i} is ${b[i]}`;
      return b[n - 1] === (((n - 1) * 31 + 7) & 255) ? '' : 'last byte';
    });
    await check('raw-bytes-call', async () => {
      const got = await host.invoke('plugin:e2e|echo_bytes', new Uint8Array([1, 2, 250]));
      return got.raw && got.size === 3 && got.sum === 253 ? '' : JSON.stringify(got);
    });
    await check('error-text', async () => {
      const e = await rejection(host.invoke('plugin:e2e|fail', { text: 'boom: Größe "x"' }));
      return e === 'boom: Größe "x"' ? '' : `rejected with ${JSON.stringify(e)}`;
    });
    await check('command-table-reached', async () => {
      const e = await rejection(host.invoke('get_page_info', {}));
      return typeof e === 'string' && e.includes('get_page_info') && e.includes('path') ? '' : `rejected with ${e}`;
    });
    await check('unknown-command', async () => {
      const e = await rejection(host.invoke('Get_page_info', { path: '/x.pdf' }));
      return e === 'command Get_page_info not found' ? '' : `rejected with ${e}`;
    });
    await check('plugin-op-not-granted', async () => {
      const a = await rejection(host.invoke('plugin:fs|read_file', { path: '/etc/passwd' }));
      const b = await rejection(host.invoke('plugin:dialog|message', { message: 'x' }));
      return a === 'plugin:fs|read_file not allowed on window main' && b === 'plugin:dialog|message not allowed on window main'
        ? '' : `rejected with ${a} / ${b}`;
    });
    await check('updater-check', async () => {
      // The updater is reached (its release server is out of reach here, so
      // it answers its own failure text, never a refusal of the bridge).
      const e = await rejection(host.invoke('plugin:updater|check', {}));
      return typeof e === 'string' && e.startsWith('update check failed') ? '' : `answered ${e}`;
    });
    await check('event-to-page', async () => {
      let seen;
      const unlisten = await host.listen('e2e-event', (e) => { seen = e; });
      await host.invoke('plugin:e2e|emit', { event: 'e2e-event', payload: '{"n":7,"s":"ü"}' });
      for (let i = 0; i < 50 && !seen; i++) await new Promise((r) => setTimeout(r, 20));
      unlisten();
      if (!seen) return 'no event';
      return seen.event === 'e2e-event' && seen.payload.n === 7 && seen.payload.s === 'ü' ? '' : JSON.stringify(seen);
    });
    await check('foreign-origin-refused', async () => {
      const before = await host.invoke('plugin:e2e|marks');
      const outcome = await sandboxedCall();
      const after = await host.invoke('plugin:e2e|marks');
      await host.invoke('plugin:e2e|mark');
      const own = await host.invoke('plugin:e2e|marks');
      if (!outcome.startsWith('refused')) return `sandboxed frame: ${outcome}`;
      return after === before && own === before + 1 ? '' : `marks ${before} ${after} ${own}`;
    });
    await check('subframe-navigation-refused', async () => {
      // Were the frame let go to a data: document, its script would answer.
      const frame = document.createElement('iframe');
      frame.src = 'data:text/html,<script>parent.postMessage("data-frame-ran", "*")<\/script>';
      let ran = false;
      const onMessage = (e) => { if (e.data === 'data-frame-ran') ran = true; };
      window.addEventListener('message', onMessage);
      document.body.appendChild(frame);
      await new Promise((r) => setTimeout(r, 1500));
      window.removeEventListener('message', onMessage);
      frame.remove();
      return ran ? 'the frame navigated to a data: document' : '';
    });
    await check('get-refused', async () => {
      // Refused without a CORS grant, so even our page cannot read it.
      const e = await rejection(fetch('karv-ipc://localhost/' + encodeURIComponent('plugin:e2e|mark')));
      const n = await host.invoke('plugin:e2e|marks');
      return e && n === 1 ? '' : `answered, marks ${n}`;
    });
    await check('page-files', async () => {
      const r = await fetch('/index.html');
      const type = r.headers.get('Content-Type');
      const text = await r.text();
      const missing = await fetch('/nothing-here.js');
      if (!type || !type.startsWith('text/html')) return `content type ${type}`;
      if (!text.includes('Prüfung')) return 'body not decoded as UTF-8';
      return missing.status === 404 ? '' : `missing file answered ${missing.status}`;
    });
    await check('module-and-worker', async () => {
      const mod = await import('./mod.js');
      const worker = new Worker('worker.js');
      const reply = await new Promise((resolve) => {
        worker.onmessage = (e) => resolve(e.data);
        worker.onerror = (e) => resolve('error ' + e.message);
        worker.postMessage('hi');
      });
      return mod.answer === 42 && reply === 'worker:hi' ? '' : `${mod.answer} ${reply}`;
    });
    await check('bridge-frozen', async () => {
      try { window.karvHost = null; } catch (_) { /* strict mode would throw */ }
      return window.karvHost === host && Object.isFrozen(host) ? '' : 'karvHost replaced';
    });
    await report('done');
  },

  async close() {
    let count = 0;
    await host.listen('karv-close-requested', async (e) => {
      count += 1;
      await report(`close-requested ${count} ${JSON.stringify(e.payload)}`);
      if (count === 2) {
        await new Promise((r) => setTimeout(r, 1500));
        await report('confirming');
        await host.invoke('confirm_close');
      }
    });
    await report('ready');
  },

  async hold() {
    // Reports every close request and never agrees to one.
    let count = 0;
    await host.listen('karv-close-requested', () => report(`close-requested ${++count}`));
    await report('ready');
  },

  async keys() {
    // A text field across the top; reload keys and the probe key F2 are
    // reported as they reach the page.
    document.body.innerHTML = `
      <input id="field" value="one two"
             style="position:fixed;left:0;top:0;width:100%;height:60px;font-size:20px;box-sizing:border-box">`;
    const field = document.getElementById('field');
    document.addEventListener('keydown', (e) => {
      const name = `${e.ctrlKey ? 'ctrl+' : ''}${e.shiftKey ? 'shift+' : ''}${e.key}`;
      if (e.key === 'F2') {
        report(`field ${field.value} ${field.selectionStart}-${field.selectionEnd}`);
      } else if (['F5', 'r', 'R'].includes(e.key)) {
        report(`key ${name}`);
      }
    });
    await report('ready');
  },

  async heartbeat() {
    // One bridge round trip every 200 ms: each needs the host's main loop.
    let n = 0;
    await report('ready');
    setInterval(() => report(`beat ${++n}`), 200);
  },

  async drop() {
    await host.listen('karv://drag-drop', (e) => report(`drop ${JSON.stringify(e.payload)}`));
    await report('ready');
  },

  async dialog() {
    const filters = [{ name: 'PDF', extensions: ['pdf'] }];
    for (let i = 0; i < 2; i++) {
      const got = await host.invoke('plugin:dialog|open', { multiple: false, filters });
      await report(`open ${JSON.stringify(got)}`);
    }
    const saved = await host.invoke('plugin:dialog|save', { defaultPath: 'Level 1_schedule.pdf', filters });
    await report(`save ${JSON.stringify(saved)}`);
  },

  async opener() {
    document.body.innerHTML = `
      <a id="blank" href="https://example.invalid/blank-target" target="_blank"
         style="position:fixed;left:0;top:0;width:50%;height:100%;background:#234">blank</a>
      <a id="plain" href="https://example.invalid/plain"
         style="position:fixed;right:0;top:0;width:50%;height:100%;background:#432">plain</a>`;
    let clicks = 0;
    document.addEventListener('click', () => {
      clicks += 1;
      setTimeout(() => report(`clicked ${clicks} ${location.href}`), 800);
    });
    await report('ready');
  },

  async idle() {
    await report('ready');
  },

  async storage() {
    await host.listen('karv-close-requested', () => host.invoke('confirm_close'));
    const before = localStorage.getItem('e2e_key');
    localStorage.setItem('e2e_key', 'kept');
    await report(`storage ${before}`);
  },

  async bench() {
    // performance.now() is coarse here: time batches and divide.
    const perCall = async (n, fn) => {
      const t0 = performance.now();
      for (let i = 0; i < n; i++) await fn();
      return (performance.now() - t0) / n;
    };
    const median = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    const tinyCall = () => host.invoke('plugin:e2e|echo', {});
    const bigCall = () => host.invoke('plugin:e2e|bytes', { size: 4 * 1024 * 1024 });
    await perCall(50, tinyCall);
    const tiny = [], big = [];
    for (let round = 0; round < 7; round++) {
      tiny.push(await perCall(200, tinyCall));
      big.push(await perCall(5, bigCall));
    }
    await report(`bench tiny_ms ${median(tiny).toFixed(3)}`);
    await report(`bench bytes4m_ms ${median(big).toFixed(1)}`);
    await report('done');
  },
};

(async () => {
  const name = await host.invoke('plugin:e2e|scenario');
  await report(`loaded ${name}`);
  const run = scenarios[name];
  if (!run) return report(`FAIL scenario: no scenario ${name}`);
  await run();
})();
