// Drives the shell bridge from the page side and reports what it saw.
// The application's module of bridge helpers is imported across the scheme.
import * as shell from "../shell.js";

const bridge = window.__KESTRUM__;

const outcome = (promise) =>
  promise.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error: String(error) }));

const ticks = [];
let doneResolve;
const done = new Promise((resolve) => { doneResolve = resolve; });
bridge.listen("tick", ({ payload }) => ticks.push(payload.n));
bridge.listen("done", ({ payload }) => doneResolve(payload));
bridge.listen("ping", () => { bridge.invoke("pong", {}); });

const report = {};
report.bridge_frozen = (() => {
  try { window.__KESTRUM__ = null; } catch (e) { /* strict mode */ }
  return window.__KESTRUM__ === bridge;
})();
report.echo = await outcome(shell.invoke("echo", { text: "Grüße \u2028 \"quoted\"", n: 42, list: [1, null, true] }));
report.fails = await outcome(bridge.invoke("fail", {}));
report.unknown = await outcome(bridge.invoke("no_such_command", {}));
report.later = await outcome(bridge.invoke("later", { wait_ms: 20 }));
report.dropped = await outcome(bridge.invoke("drop", {}));
report.no_args = await outcome(bridge.invoke("echo"));

// Nothing outside the compiled-in pages may load or be navigated to.
const config = await bridge.invoke("config", {});
const outside = `http://127.0.0.1:${config.port}/`;
report.fetch_outside = await outcome(fetch(outside).then(() => "loaded"));
await new Promise((resolve) => {
  const img = document.createElement("img");
  img.onload = () => { report.image_outside = "loaded"; resolve(); };
  img.onerror = () => { report.image_outside = "refused"; resolve(); };
  img.src = `${outside}pixel.png`;
  document.body.appendChild(img);
});
report.window_open = window.open(outside) === null ? "refused" : "opened";
window.location.href = outside;

await bridge.emit("page-ready", { message: "ready" });
const last = await done;
report.done_payload = last;
report.ticks = ticks;
await bridge.invoke("report", report);
