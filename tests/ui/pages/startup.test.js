// Start-up of the window: listeners first, "frontend-loaded" once, the
// replayed state shown; routing and the listeners' life; nothing loaded from
// outside the pages.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";

import { CARD_A, CARD_B, cardEvent, launch, openWindow, readerEvent, record, settingsEvent } from "./harness.js";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const TACHO_EVENTS = ["global-cards-sync", "global-card-config-updated", "app-connection-status", "global-config-server"];

const REPLAY = [
  settingsEvent(),
  cardEvent(CARD_A, record({ name: "Truck 7", iccid: "89AB000000000001" })),
  cardEvent(CARD_B, record({ name: "Spare" })),
  ["app-connection-status", true],
  readerEvent("Reader A", { card_number: CARD_A, iccid: "89AB000000000001", online: true }),
];

test("listeners first, frontend-loaded once, then the replay is shown", async () => {
  const win = await openWindow(browser, { replay: REPLAY });
  try {
    const { journal } = await win.host();
    const emits = journal.filter((j) => j.kind === "emit");
    assert.deepEqual(emits, [{ kind: "emit", event: "frontend-loaded", payload: { message: "Hello from frontend!" } }]);
    const emitAt = journal.findIndex((j) => j.kind === "emit");
    const listened = journal.slice(0, emitAt).filter((j) => j.kind === "listen").map((j) => j.event);
    assert.deepEqual(new Set(listened), new Set(["global-notification", ...TACHO_EVENTS]));
    assert.equal(journal.findIndex((j) => j.kind === "replayed") > emitAt, true);
    // The request leaves with the listeners, before the page does anything
    // else (in the web engine: before its first layout).
    assert.deepEqual((await win.host()).emittedInListenTurn, ["frontend-loaded"]);

    assert.equal(await win.text(".connection"), "Server connected");
    assert.equal(await win.text(".ident-value"), "0123456789012");
    assert.deepEqual(await win.texts(".reader-row .row-title"), ["Truck 7"]);
    assert.deepEqual(await win.texts(".card-tile .tile-name"), ["Truck 7", "Spare"]);
    assert.equal(await win.text(".saved-cards .section-title"), "Saved cards (2)");

    assert.equal(await win.page.title(), "Orvana GPS Kestrum");
    assert.equal(
      await win.page.locator('meta[name="description"]').getAttribute("content"),
      "Tachograph authentication application",
    );
    assert.deepEqual(win.outside, [], "nothing is fetched from outside the pages");
    assert.deepEqual(win.missing, []);
    assert.deepEqual(win.errors, []);
    // The header font is the compiled-in Roboto.
    assert.equal(await win.page.evaluate(() => document.fonts.ready.then(() => document.fonts.check("16px Roboto"))), true);
  } finally {
    await win.close();
  }
});

test("before the replay: disconnected, no reader, no saved card", async () => {
  const win = await openWindow(browser, { replay: [] });
  try {
    assert.equal(await win.text(".connection"), "Server disconnected");
    assert.equal(await win.page.locator(".connection .dot").getAttribute("class"), "dot dot-error");
    assert.equal(await win.text(".ident-value"), "");
    assert.equal(await win.page.locator(".ident-copy").isDisabled(), true);
    assert.equal(await win.text(".reader-placeholder .placeholder-title"), "Connect a card reader");
    assert.equal(await win.text(".reader-placeholder .caption"), "Your company card will appear here automatically");
    assert.equal(await win.text(".saved-cards .section-title"), "Saved cards (0)");
    assert.deepEqual(await win.texts(".card-tile"), []);
    assert.equal(await win.count(".add-tile"), 1);
    // Texts of the fixed parts.
    assert.equal(await win.text(".version"), "v2.0");
    assert.equal(await win.page.locator(".logo").getAttribute("alt"), "Orvana GPS");
    assert.equal(await win.text(".ident-heading"), "Activation ID");
    assert.equal(await win.text(".readers .section-title"), "Tachograph reader");
    assert.equal(await win.text(".readers .caption"), "The company card currently in the reader");
    assert.equal(await win.text(".saved-cards .caption"), "Company cards known to this app");

    await win.deliver("app-connection-status", true);
    assert.equal(await win.text(".connection"), "Server connected");
    await win.deliver("app-connection-status", "true");
    assert.equal(await win.text(".connection"), "Server disconnected", "only the value true is online");
  } finally {
    await win.close();
  }
});

test("a listener that cannot be attached is reported; the others still work", async () => {
  const win = await openWindow(browser, { replay: REPLAY, failListen: ["app-connection-status"] });
  try {
    const errors = win.logs.filter((l) => l.type === "error").map((l) => l.text);
    assert.equal(errors.length, 1);
    assert.match(errors[0], /^Failed to listen to app-connection-status: Error: cannot listen to app-connection-status/);
    const { journal } = await win.host();
    assert.equal(journal.filter((j) => j.kind === "emit").length, 1);
    assert.equal(await win.text(".connection"), "Server disconnected");
    assert.deepEqual(await win.texts(".reader-row .row-title"), ["Truck 7"]);
  } finally {
    await win.close();
  }
});

test("another path shows the not-found page and detaches the panel's listeners", async () => {
  const win = await openWindow(browser, { replay: REPLAY });
  try {
    await win.page.evaluate(() => {
      location.hash = "#/elsewhere";
    });
    await win.waitFor(() => document.querySelector(".not-found") !== null, undefined, "the not-found page");
    assert.equal(await win.text(".not-found-code"), "404");
    assert.equal(await win.text(".not-found-text"), "Oops. Nothing here...");
    const { journal } = await win.host();
    assert.deepEqual(
      new Set(journal.filter((j) => j.kind === "unlisten").map((j) => j.event)),
      new Set(TACHO_EVENTS),
    );
    for (const event of TACHO_EVENTS) assert.equal(await win.page.evaluate((e) => window.__FAKE_HOST__.listenerCount(e), event), 0);
    assert.equal(await win.page.evaluate(() => window.__FAKE_HOST__.listenerCount("global-notification")), 1);

    await win.page.getByRole("button", { name: "Go Home" }).click();
    await win.waitFor(
      () => window.__FAKE_HOST__.journal.filter((j) => j.kind === "replayed").length === 2,
      undefined,
      "the second replay",
    );
    assert.equal(await win.text(".connection"), "Server connected");
    const emits = (await win.host()).journal.filter((j) => j.kind === "emit");
    assert.equal(emits.length, 2, "a new panel asks for the state again");
    for (const event of TACHO_EVENTS) assert.equal(await win.page.evaluate((e) => window.__FAKE_HOST__.listenerCount(e), event), 1);
  } finally {
    await win.close();
  }
});

test("an unknown path at start shows the not-found page and asks for nothing", async () => {
  const win = await openWindow(browser, { hash: "#/x/y", waitReplay: false });
  try {
    await win.waitFor(() => document.querySelector(".not-found") !== null, undefined, "the not-found page");
    assert.equal(await win.text(".not-found-code"), "404");
    const { journal } = await win.host();
    assert.equal(journal.filter((j) => j.kind === "emit").length, 0);
  } finally {
    await win.close();
  }
});
