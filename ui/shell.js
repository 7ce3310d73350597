// The shell bridge as ES module functions.
//   invoke(command, args) -> Promise of the answer; rejects with the error text
//   emit(event, payload)  -> Promise, resolved once the shell has the event
//   listen(event, handler) -> function that removes the listener; handler gets {event, payload}
const bridge = window.__KESTRUM__;

export const invoke = (command, args) => bridge.invoke(command, args);
export const emit = (event, payload) => bridge.emit(event, payload);
export const listen = (event, handler) => bridge.listen(event, handler);
