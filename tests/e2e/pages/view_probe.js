// Runs beside the window's own page, once per page load: asks the test what
// state it has sent, waits until the page shows it, reports what is shown,
// then sends one command that the test answers only after this page is gone.
const bridge = window.__KESTRUM__;
const texts = (selector) => Array.from(document.querySelectorAll(selector), (e) => e.textContent);

const expected = await bridge.invoke("probe_expect", {});
const shown = () =>
  document.querySelectorAll(".reader-row").length === expected.readers &&
  document.querySelectorAll(".card-tile").length === expected.tiles &&
  document.querySelector(".connection")?.textContent === expected.connection &&
  (document.querySelector(".ident-value")?.textContent ?? "") !== "";

const started = Date.now();
while (!shown() && Date.now() - started < 20000) await new Promise((resolve) => setTimeout(resolve, 25));
await bridge.invoke("report", {
  shown: shown(),
  ident: document.querySelector(".ident-value")?.textContent ?? null,
  connection: document.querySelector(".connection")?.textContent ?? null,
  reader_titles: texts(".reader-row .row-title"),
  tile_names: texts(".card-tile .tile-name"),
});
bridge.invoke("hold", {}).catch(() => {});
