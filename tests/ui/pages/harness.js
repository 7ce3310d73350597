// Opens the window's pages (ui/) in Debian's chromium through playwright-core,
// served by the test's own route on http://localhost/, with the fake host of
// fake_host.js in place of the shell, a paused clock and the Europe/Berlin
// time zone. Nothing else is reachable: every other request is refused and
// recorded.
import { readFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { chromium } from "playwright-core";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");
const UI = path.join(ROOT, "ui");
const FAKE_HOST = path.join(ROOT, "tests/ui/pages/fake_host.js");

export const CHROMIUM = process.env.VQT_CHROMIUM ?? "/usr/bin/chromium";
const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--headless",
  "--disable-gpu",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
];

// 2026-03-15 12:00:00 in Berlin (CET, UTC+1).
export const NOW = Date.parse("2026-03-15T11:00:00Z");

const TYPES = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".ico": "image/x-icon",
  ".ttf": "font/ttf",
  ".txt": "text/plain",
};

export function launch() {
  return chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS, headless: true });
}

// Polls `fn(arg)` in the page until it returns a truthy value (real time).
export async function poll(page, fn, arg, what = "a condition", timeout = 20_000) {
  const until = Date.now() + timeout;
  for (;;) {
    const value = await page.evaluate(fn, arg);
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 15));
  }
}

// One window: a fresh browser context with its own fake host.
//   replay      [event, payload] pairs the host sends on "frontend-loaded"
//   answers     command -> {value} | {error} | {defer: true}
//   failListen  events whose listen throws
//   clipboard   "api" (a recording clipboard), "none" (no clipboard interface), "rejects"
//   hash        the page address fragment
//   waitReplay  false: return without waiting for the page to ask for the state
export async function openWindow(browser, options = {}) {
  const { replay = [], answers = {}, failListen = [], clipboard = "api", hash = "", now = NOW, waitReplay = true } = options;
  const context = await browser.newContext({
    timezoneId: "Europe/Berlin",
    locale: "en-GB",
    viewport: { width: 700, height: 1000 },
  });
  const outside = [];
  const missing = [];
  await context.route("**/*", async (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== "http://localhost") {
      outside.push(url.href);
      return route.abort();
    }
    const relative = decodeURIComponent(url.pathname).replace(/^\/+/, "") || "index.html";
    const file = path.resolve(UI, relative);
    if (!file.startsWith(UI + path.sep)) return route.fulfill({ status: 404, body: "" });
    let body;
    try {
      body = await readFile(file);
    } catch {
      missing.push(url.pathname);
      return route.fulfill({ status: 404, body: "" });
    }
    return route.fulfill({ status: 200, contentType: TYPES[path.extname(file)] ?? "application/octet-stream", body });
  });

  const page = await context.newPage();
  const logs = [];
  const errors = [];
  page.on("console", (message) => logs.push({ type: message.type(), text: message.text() }));
  page.on("pageerror", (error) => errors.push(String(error)));

  // Paused before the page loads: timers run only when a test advances the
  // clock. (Installed a minute early: pauseAt cannot go back in time.)
  await page.clock.install({ time: now - 60_000 });
  await page.clock.pauseAt(now);
  await page.addInitScript({ path: FAKE_HOST });
  await page.addInitScript(
    ({ replay, answers, failListen, clipboard }) => {
      const host = window.__FAKE_HOST__;
      host.replay = replay;
      host.answers = answers;
      host.failListen = failListen;
      host.clipboard = [];
      host.copied = [];
      if (clipboard === "none") {
        Object.defineProperty(Navigator.prototype, "clipboard", { get: () => undefined, configurable: true });
      } else {
        const writeText =
          clipboard === "rejects"
            ? () => Promise.reject(new DOMException("Write permission denied.", "NotAllowedError"))
            : (text) => {
                host.clipboard.push(text);
                return Promise.resolve();
              };
        Object.defineProperty(Navigator.prototype, "clipboard", { get: () => ({ writeText }), configurable: true });
      }
      // What the page's copy command copies from a text field.
      document.addEventListener("copy", () => {
        const field = document.activeElement;
        if (field && typeof field.value === "string")
          host.copied.push(field.value.slice(field.selectionStart, field.selectionEnd));
      });
    },
    { replay, answers, failListen, clipboard },
  );
  await page.goto(`http://localhost/index.html${hash}`);

  const win = {
    page,
    logs,
    errors,
    outside,
    missing,
    host: () => page.evaluate(() => JSON.parse(JSON.stringify(window.__FAKE_HOST__))),
    invokes: async (command) => (await win.host()).invokes.filter((i) => command === undefined || i.command === command),
    deliver: (event, payload) => page.evaluate(([e, p]) => window.__FAKE_HOST__.deliver(e, p), [event, payload]),
    settle: (id, answer) => page.evaluate(([i, a]) => window.__FAKE_HOST__.settle(i, a), [id, answer]),
    setAnswer: (command, answer) =>
      page.evaluate(([c, a]) => {
        window.__FAKE_HOST__.answers[c] = a;
      }, [command, answer]),
    waitForInvokes: (command, count = 1) =>
      poll(
        page,
        ([c, n]) => window.__FAKE_HOST__.invokes.filter((i) => i.command === c).length >= n,
        [command, count],
        `${count} "${command}" invoke(s)`,
      ),
    waitFor: (fn, arg, what) => poll(page, fn, arg, what),
    text: (selector) => page.locator(selector).first().textContent(),
    texts: (selector) => page.locator(selector).allTextContents(),
    count: (selector) => page.locator(selector).count(),
    advance: (ms) => page.clock.runFor(ms),
    // Lets the page's pending promise callbacks run (no clock time passes).
    settled: () => page.evaluate(() => new Promise((resolve) => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => resolve();
      channel.port2.postMessage(null);
    })),
    notices: () => page.locator(".notice").evaluateAll((els) => els.map((e) => ({ text: e.textContent, kind: e.className }))),
    warnings: (text) => logs.filter((l) => l.type === "warning" && l.text === text),
    close: () => context.close(),
  };
  // The start-up is done once the replay was delivered.
  if (waitReplay) await poll(page, () => window.__FAKE_HOST__.journal.some((j) => j.kind === "replayed"), undefined, "the replay");
  return win;
}

// ---- state to replay -------------------------------------------------------------

export const CARD_A = "DE00000000000001";
export const CARD_B = "DE00000000000002";
export const CARD_C = "DE00000000000003";

export function record(fields = {}) {
  return {
    iccid: "",
    expire: null,
    name: null,
    t_protocol: null,
    card_type: null,
    structure_version: null,
    company_name: null,
    company_address: null,
    last_auth: null,
    ...fields,
  };
}

export const cardEvent = (cardNumber, content) => ["global-card-config-updated", { card_number: cardNumber, content }];

export function readerEvent(reader, fields = {}) {
  return [
    "global-cards-sync",
    {
      iccid: "",
      reader_name: reader,
      card_state: "State(CHANGED | PRESENT)",
      card_number: "",
      online: null,
      authentication: null,
      problem: null,
      ...fields,
    },
  ];
}

export const settingsEvent = (fields = {}) => [
  "global-config-server",
  {
    host: "broker.example:8883",
    ident: "VQT0123456789012",
    dark_theme: "Dark",
    beta_updates: "true",
    auto_install_updates: "false",
    auth_enabled: "false",
    auth_username: "",
    auth_saved: "false",
    auth_active: "false",
    debug_log_enabled: "false",
    debug_log_until: "0",
    ...fields,
  },
];
