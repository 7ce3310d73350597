// The page's side of the shell bridge, injected before any script of the page.
//   window.__KESTRUM__.invoke(command, args)  -> Promise of the answer; rejects with the error text
//   window.__KESTRUM__.emit(event, payload)   -> Promise, resolved once the shell has the event
//   window.__KESTRUM__.listen(event, handler) -> function that removes the listener;
//                                                handler receives {event, payload}
(() => {
  "use strict";
  const port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kestrum;
  const listeners = new Map();
  const post = (message) => {
    if (!port) return Promise.reject("the shell bridge is not available");
    return port.postMessage(JSON.stringify(message)).catch((error) =>
      Promise.reject(error && typeof error.message === "string" ? error.message : String(error)));
  };
  const api = Object.freeze({
    invoke(command, args) {
      return post({ kind: "invoke", cmd: String(command), args: args === undefined ? {} : args })
        .then((text) => JSON.parse(text));
    },
    emit(event, payload) {
      return post({ kind: "emit", event: String(event), payload: payload === undefined ? null : payload })
        .then(() => undefined);
    },
    listen(event, handler) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      const entry = (message) => handler(message);
      listeners.get(name).add(entry);
      return () => {
        const set = listeners.get(name);
        if (set) set.delete(entry);
      };
    },
  });
  const dispatch = (event, payload) => {
    const set = listeners.get(event);
    if (!set) return;
    for (const handler of Array.from(set)) {
      try {
        handler({ event, payload });
      } catch (error) {
        console.error(error);
      }
    }
  };
  Object.defineProperty(window, "__KESTRUM__", { value: api, writable: false, configurable: false });
  Object.defineProperty(window, "__KESTRUM_DISPATCH__", { value: dispatch, writable: false, configurable: false });
})();
