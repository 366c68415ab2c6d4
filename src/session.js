// session.js: sessions, autosave and tabs, and the start-up of the services
// that need the host. Loaded after pdf-render.js and snap.js, before export.js.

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

_scheduleUpdateCheck();
