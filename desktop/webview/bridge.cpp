/*
 * Holds the JavaScript that gives the page its command interface, as one string for the host to
 * inject. A call in the page goes through invoke, which posts {cmd, args} as JSON text to the
 * rkipc handler, waits for the envelope and either returns its value or throws its error. The
 * later blocks wrap invoke in named helpers for events, dialogs, drags and the like, so they
 * depend on the first block having run before them.
 */
#include "desktop/webview/host.h"

namespace reelkit::webview {

// The page's global object, in the shape of the framework's script interfaces: the core first,
// then each plug-in, which registers itself only when the global object exists. Every call goes
// through one script message handler whose answer is a JSON envelope, so a failed command
// rejects with its error text.
const std::string& bridge_script() {
  // The first block leaves early when the global already exists or the rkipc handler is missing;
  // that name must match the one the host registers. transformCallback stores a callback under a
  // numbered window property, the first as window._1, and a once callback is deleted when called.
  // A string given as dialog options becomes the title. Options are spread last, so a caller's own
  // buttons value replaces YesNo or OkCancel.
  static const std::string script = R"JS((() => {
  if (window.__TAURI_INTERNALS__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.rkipc;
  if (!handler) return;
  async function invoke(cmd, args = {}, _options) {
    const text = await handler.postMessage(JSON.stringify({ cmd, args: args === undefined ? {} : args }));
    const answer = JSON.parse(text);
    if (answer.ok) return answer.value;
    throw answer.error;
  }
  let nextCallback = 1;
  window.__TAURI_INTERNALS__ = {
    invoke,
    transformCallback(callback, once) {
      const id = nextCallback++;
      window["_" + id] = (value) => { if (once) delete window["_" + id]; if (callback) callback(value); };
      return id;
    },
    metadata: { currentWindow: { label: "main" }, currentWebview: { windowLabel: "main", label: "main" } },
  };
  window.__TAURI__ = { core: { invoke, isTauri: true } };
})();
(() => {
  const g = window.__TAURI__;
  if (!g) return;
  const invoke = g.core.invoke;
  g.event = {
    listen: async (event, _handler) => {
      const id = await invoke("plugin:event|listen", { event });
      return () => invoke("plugin:event|unlisten", { event, eventId: id });
    },
    emit: (event, payload) => invoke("plugin:event|emit", { event, payload }),
  };
})();
(() => {
  const g = window.__TAURI__;
  if (!g) return;
  const invoke = g.core.invoke;
  g.autostart = {
    enable: () => invoke("plugin:autostart|enable"),
    disable: () => invoke("plugin:autostart|disable"),
    isEnabled: () => invoke("plugin:autostart|is_enabled"),
  };
})();
(() => {
  const g = window.__TAURI__;
  if (!g) return;
  const invoke = g.core.invoke;
  const opts = (options) => (typeof options === "string" ? { title: options } : options || {});
  g.dialog = {
    open: (options = {}) => invoke("plugin:dialog|open", { options }),
    save: (options = {}) => invoke("plugin:dialog|save", { options }),
    message: (message, options) => invoke("plugin:dialog|message", { message, ...opts(options) }),
    ask: (message, options) => invoke("plugin:dialog|message", { message, buttons: "YesNo", ...opts(options) }).then((a) => a === true || a === "Yes"),
    confirm: (message, options) => invoke("plugin:dialog|message", { message, buttons: "OkCancel", ...opts(options) }).then((a) => a === true || a === "Ok"),
  };
})();
(() => {
  const g = window.__TAURI__;
  if (!g) return;
  const invoke = g.core.invoke;
  g.drag = { startDrag: (options) => invoke("plugin:drag|start_drag", options || {}) };
})();
(() => {
  const g = window.__TAURI__;
  if (!g) return;
  const invoke = g.core.invoke;
  g.notification = {
    sendNotification: (options) => invoke("plugin:notification|notify", { options: typeof options === "string" ? { title: options } : options }),
    isPermissionGranted: () => invoke("plugin:notification|is_permission_granted"),
    requestPermission: () => invoke("plugin:notification|request_permission"),
  };
})();
(() => {
  const g = window.__TAURI__;
  if (!g) return;
  const invoke = g.core.invoke;
  g.updater = { check: (options) => invoke("plugin:updater|check", options || {}) };
})();
)JS";
  // The static string is built on the first call and shared by reference afterwards.
  return script;
}

}  // namespace reelkit::webview
