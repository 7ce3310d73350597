// Runs beside the window's own page: waits until the state the shell replays
// on "frontend-loaded" is shown, reads it back, then sends a burst of
// concurrent commands through the bridge and reports every outcome.
const bridge = window.__KESTRUM__;
const texts = (selector) => Array.from(document.querySelectorAll(selector), (e) => e.textContent);

const shown = () =>
  document.querySelectorAll(".reader-row").length === 2 &&
  document.querySelectorAll(".card-tile").length === 3 &&
  document.querySelector(".ident-value")?.textContent !== "" &&
  document.querySelector(".connection")?.textContent === "Server connected";

const report = {};
const started = Date.now();
while (!shown() && Date.now() - started < 20000) await new Promise((resolve) => setTimeout(resolve, 25));
report.shown = shown();
report.ident = document.querySelector(".ident-value")?.textContent ?? null;
report.connection = document.querySelector(".connection")?.textContent ?? null;
report.reader_titles = texts(".reader-row .row-title");
report.reader_status = texts(".reader-row .status-line");
report.tile_names = texts(".card-tile .tile-name");
report.saved_title = texts(".saved-cards .section-title")[0] ?? null;
await document.fonts.ready;
report.fonts = Array.from(document.fonts, (f) => `${f.family} ${f.weight} ${f.status}`);
report.sheets = Array.from(document.styleSheets, (s) => ({ href: s.href, rules: s.cssRules.length }));
report.panel_radius = getComputedStyle(document.querySelector(".panel")).borderTopLeftRadius;

// 50 invocations at once, each tagged with its index.
const { plan } = await bridge.invoke("probe_plan", {});
const settled = plan.map(() => 0);
const outcomes = await Promise.all(
  plan.map(([command, args], i) =>
    bridge.invoke(command, args).then(
      (value) => { settled[i] += 1; return { ok: true, value }; },
      (error) => { settled[i] += 1; return { ok: false, error: String(error) }; },
    ),
  ),
);
// Late second answers would show up here.
await new Promise((resolve) => setTimeout(resolve, 200));
report.outcomes = outcomes;
report.settled = settled;
await bridge.invoke("report", report);
