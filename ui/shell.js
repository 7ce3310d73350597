// The shell bridge as ES module functions.
const bridge = window.__KESTRUM__;

export const invoke = (command, args) => bridge.invoke(command, args);
export const emit = (event, payload) => bridge.emit(event, payload);
export const listen = (event, handler) => bridge.listen(event, handler);
