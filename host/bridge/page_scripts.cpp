// The injected page scripts (see page_scripts.h and docs/bridge.md).
#include "bridge/page_scripts.h"

#include "base/json_writer.h"

namespace karv {

std::string_view bridge_script() {
  // Frozen and non-writable, so that page code cannot swap the transport.
  // A failed fetch (refused, network) rejects with its message as text, like
  // every other failure.
  static constexpr std::string_view kScript = R"JS((() => {
  if (window.karvHost) return;
  const IPC = 'karv-ipc://localhost/';
  const listeners = new Map();
  const invoke = async (name, args) => {
    const init = { method: 'POST' };
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      init.body = args;
      init.headers = { 'Content-Type': 'application/octet-stream' };
    } else if (args !== undefined && args !== null) {
      init.body = JSON.stringify(args);
    }
    let response;
    try {
      response = await fetch(IPC + encodeURIComponent(name), init);
    } catch (e) {
      throw String((e && e.message) || e);
    }
    if (!response.ok) throw await response.text();
    const type = response.headers.get('Content-Type') || '';
    if (type.startsWith('application/octet-stream')) return await response.arrayBuffer();
    return JSON.parse(await response.text());
  };
  const listen = async (event, handler) => {
    const id = await invoke('plugin:event|listen', { event });
    listeners.set(id, { event, handler });
    return () => {
      if (!listeners.delete(id)) return;
      invoke('plugin:event|unlisten', { event, eventId: id }).catch(() => {});
    };
  };
  const emit = (event, payload) => {
    for (const l of [...listeners.values()]) {
      if (l.event !== event) continue;
      try { l.handler({ event, payload }); } catch (e) { setTimeout(() => { throw e; }); }
    }
  };
  Object.defineProperty(window, 'karvHost', {
    value: Object.freeze({ invoke, listen, __emit: emit }),
    writable: false, configurable: false, enumerable: false,
  });
})();)JS";
  return kScript;
}

std::string_view opener_script() {
  // Capture phase, so the page's own handlers cannot hide such a click from
  // the opener; window.open goes to the shell, which hands the address to
  // the system and opens no window of its own.
  static constexpr std::string_view kScript = R"JS((() => {
  const SCHEMES = ['http:', 'https:', 'mailto:', 'tel:'];
  document.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const start = e.composedPath ? e.composedPath()[0] : e.target;
    const a = start && start.closest ? start.closest('a') : null;
    if (!a || !a.href) return;
    if (!(a.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    let url;
    try { url = new URL(a.href, document.baseURI); } catch (_) { return; }
    if (!SCHEMES.includes(url.protocol)) return;
    e.preventDefault();
    window.open(url.href, '_blank');
  }, true);
})();)JS";
  return kScript;
}

std::string emit_script(std::string_view event, std::string_view json_payload) {
  std::string s = "window.karvHost && window.karvHost.__emit(";
  json::append_string(s, event);
  s += ',';
  s += json_payload;
  s += ");";
  return s;
}

}  // namespace karv
