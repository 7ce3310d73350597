// The shell as the page sees it, for the browser tests: injected before any
// script of the page as window.__KESTRUM__ (the same three functions as the
// real bridge). It records every call in one ordered journal, answers each
// invoke with a value, an error or a deferred promise that the test settles,
// delivers events only to registered listeners (payloads as arguments), and
// replays the state it holds when the page sends "frontend-loaded".
(() => {
  "use strict";
  const listeners = new Map(); // event -> Set of handlers
  const pending = new Map(); // invoke id -> {resolve, reject}
  const host = {
    journal: [], // {kind: "listen"|"unlisten"|"emit"|"invoke", event|command, ...}
    invokes: [], // {id, command, args, answer: null|{value}|{error}}
    answers: {}, // command -> {value} | {error} | {defer: true}; default {value: null}
    replay: [], // [event, payload] sent when the page reports "frontend-loaded"
    failListen: [], // event names whose listen throws
    nextId: 1,
    // Microtasks have run since the page's first listen: what it sent after
    // that did not leave in the turn in which it attached its listeners.
    listened: false,
    turnOver: false,
    emittedInListenTurn: [], // events emitted before that

    deliver(event, payload) {
      const set = listeners.get(event);
      if (!set) return 0;
      for (const handler of Array.from(set)) handler({ event, payload: structuredClone(payload) });
      return set.size;
    },
    listenerCount(event) {
      return listeners.get(event)?.size ?? 0;
    },
    settle(id, answer) {
      const entry = pending.get(id);
      if (!entry) throw new Error(`invoke ${id} is not pending (settled twice?)`);
      pending.delete(id);
      const record = host.invokes.find((i) => i.id === id);
      record.answer = answer;
      if ("error" in answer) entry.reject(answer.error);
      else entry.resolve(structuredClone(answer.value));
    },
    pendingIds() {
      return Array.from(pending.keys());
    },
  };

  const api = Object.freeze({
    invoke(command, args) {
      const id = host.nextId++;
      const record = { id, command, args: structuredClone(args === undefined ? {} : args), answer: null };
      host.invokes.push(record);
      host.journal.push({ kind: "invoke", command, id });
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        const answer = host.answers[command] ?? { value: null };
        if (!answer.defer) queueMicrotask(() => host.settle(id, answer));
      });
    },
    emit(event, payload) {
      host.journal.push({ kind: "emit", event, payload: structuredClone(payload) });
      if (!host.turnOver) host.emittedInListenTurn.push(event);
      if (event === "frontend-loaded") {
        // The real shell answers in a later task, after the emit resolved
        // (a message channel: the tests' paused clock does not hold it back).
        const channel = new MessageChannel();
        channel.port1.onmessage = () => {
          for (const [name, data] of host.replay) host.deliver(name, data);
          host.journal.push({ kind: "replayed" });
          channel.port1.close();
        };
        channel.port2.postMessage(null);
      }
      return Promise.resolve();
    },
    listen(event, handler) {
      if (!host.listened) {
        host.listened = true;
        queueMicrotask(() => {
          host.turnOver = true;
        });
      }
      if (host.failListen.includes(event)) throw new Error(`cannot listen to ${event}`);
      host.journal.push({ kind: "listen", event });
      if (!listeners.has(event)) listeners.set(event, new Set());
      const entry = (message) => handler(message);
      listeners.get(event).add(entry);
      return () => {
        host.journal.push({ kind: "unlisten", event });
        listeners.get(event)?.delete(entry);
      };
    },
  });
  Object.defineProperty(window, "__KESTRUM__", { value: api, writable: false, configurable: false });
  Object.defineProperty(window, "__FAKE_HOST__", { value: host, writable: false, configurable: false });
})();
