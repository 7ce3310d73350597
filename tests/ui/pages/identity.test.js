// The Activation ID panel: the shown ID, the hidden reset (ten quick clicks)
// with its command sequence and failures, and the copy button.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";

import { launch, openWindow, settingsEvent } from "./harness.js";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const IDENT = "VQT0123456789012";

async function clicks(win, n, pauseMs = 0) {
  for (let i = 0; i < n; i++) {
    if (i > 0 && pauseMs > 0) await win.advance(pauseMs);
    await win.page.locator(".ident-value").click();
  }
}

const invoked = async (win) => (await win.invokes()).map((i) => i.command);

test("the ID is shown without its VQT prefix, or whole without one", async () => {
  const win = await openWindow(browser, { replay: [settingsEvent()] });
  try {
    assert.equal(await win.text(".ident-value"), "0123456789012");
    const font = await win.page.locator(".ident-value").evaluate((e) => getComputedStyle(e).fontFamily);
    assert.match(font, /monospace/);
    await win.deliver(...settingsEvent({ ident: "ABC0123456789012" }));
    assert.equal(await win.text(".ident-value"), "ABC0123456789012");
    // Keys that are not texts are ignored.
    await win.deliver("global-config-server", { ident: 5, host: null });
    assert.equal(await win.text(".ident-value"), "ABC0123456789012");
  } finally {
    await win.close();
  }
});

test("nine quick clicks do nothing; a 2 s pause starts the count again; the tenth resets", async () => {
  const win = await openWindow(browser, {
    replay: [settingsEvent()],
    answers: { update_server: { value: true } },
  });
  try {
    await clicks(win, 9, 1999);
    await win.advance(2000);
    await win.settled();
    assert.deepEqual(await invoked(win), [], "nine clicks, then the pause");
    await clicks(win, 9, 1999);
    assert.deepEqual(await invoked(win), []);
    await win.advance(1999);
    await clicks(win, 1);
    await win.waitForInvokes("app_connection");
    const [save, sync, connect] = await win.invokes();
    assert.equal(save.command, "update_server");
    assert.match(save.args.ident, /^VQT\d{13}$/);
    assert.notEqual(save.args.ident, IDENT);
    // The stored update options are passed on, not wiped.
    assert.deepEqual(save.args, {
      host: "broker.example:8883",
      ident: save.args.ident,
      theme: "Dark",
      betaUpdates: true,
      autoInstallUpdates: false,
    });
    assert.deepEqual([sync.command, sync.args], ["manual_sync_cards", { readername: "", restart: true }]);
    assert.deepEqual([connect.command, connect.args], ["app_connection", {}]);
    assert.equal(await win.text(".ident-value"), save.args.ident.slice(3));

    // An eleventh click starts a new count.
    await clicks(win, 9);
    await win.settled();
    assert.equal((await win.invokes()).length, 3);
    assert.deepEqual(await win.notices(), []);
  } finally {
    await win.close();
  }
});

test("each command waits for the previous answer; clicks are ignored meanwhile", async () => {
  const win = await openWindow(browser, {
    replay: [settingsEvent({ dark_theme: "", beta_updates: "false", auto_install_updates: "true" })],
    answers: { update_server: { defer: true }, manual_sync_cards: { defer: true }, app_connection: { defer: true } },
  });
  try {
    await clicks(win, 10);
    await win.waitForInvokes("update_server");
    const [save] = await win.invokes();
    assert.equal(save.args.theme, "Auto");
    assert.equal(save.args.betaUpdates, false);
    assert.equal(save.args.autoInstallUpdates, true);
    await clicks(win, 10);
    await win.settled();
    assert.deepEqual(await invoked(win), ["update_server"], "no second reset, no next step before the answer");
    assert.equal(await win.text(".ident-value"), "0123456789012", "the new ID shows once it is saved");

    await win.settle(save.id, { value: true });
    await win.waitForInvokes("manual_sync_cards");
    assert.equal(await win.text(".ident-value"), save.args.ident.slice(3));
    assert.deepEqual(await invoked(win), ["update_server", "manual_sync_cards"]);
    const [, sync] = await win.invokes();
    await win.settle(sync.id, { value: null });
    await win.waitForInvokes("app_connection");
    const [, , connect] = await win.invokes();
    await clicks(win, 10);
    await win.settled();
    assert.equal((await win.invokes()).length, 3, "still in flight");
    await win.settle(connect.id, { value: null });
    await win.settled();
    // Done: the next ten clicks reset again.
    await clicks(win, 10);
    await win.waitForInvokes("update_server", 2);
  } finally {
    await win.close();
  }
});

test("false or an error stops the reset with its notice", async () => {
  const cases = [
    ["update_server answers false", { update_server: { value: false } }, ["update_server"], false, "the settings were not saved"],
    ["update_server fails", { update_server: { error: "save failed" } }, ["update_server"], false, "save failed"],
    ["manual_sync_cards fails", { update_server: { value: true }, manual_sync_cards: { error: "no pcscd" } },
      ["update_server", "manual_sync_cards"], true, "no pcscd"],
    ["app_connection fails", { update_server: { value: true }, app_connection: { error: "boom" } },
      ["update_server", "manual_sync_cards", "app_connection"], true, "boom"],
  ];
  for (const [what, answers, commands, changed, reason] of cases) {
    const win = await openWindow(browser, { replay: [settingsEvent()], answers });
    try {
      await clicks(win, 10);
      await win.waitFor(() => document.querySelector(".notice") !== null, undefined, `${what}: the notice`);
      assert.deepEqual(await invoked(win), commands, what);
      const shown = await win.text(".ident-value");
      assert.equal(shown !== "0123456789012", changed, `${what}: the shown ID`);
      assert.deepEqual(await win.notices(), [{ text: "Could not reset the activation ID", kind: "notice notice-error" }], what);
      assert.deepEqual(
        win.logs.filter((l) => l.type === "error").map((l) => l.text),
        [`Failed to reset activation ID: ${reason}`],
        what,
      );
      await win.advance(2999);
      assert.equal((await win.notices()).length, 1, `${what}: still shown at 2999 ms`);
      await win.advance(1);
      assert.equal((await win.notices()).length, 0, `${what}: gone at 3000 ms`);
    } finally {
      await win.close();
    }
  }
});

test("copy puts the shown ID on the clipboard, with or without the clipboard interface", async () => {
  const cases = [
    ["clipboard interface", "api", "clipboard", "Activation ID copied", "notice notice-dark", 1500],
    ["the page's copy command", "none", "copied", "Activation ID copied", "notice notice-dark", 1500],
    ["the clipboard refuses", "rejects", null, "Could not copy the ID", "notice notice-error", 3000],
  ];
  for (const [what, clipboard, where, text, kind, duration] of cases) {
    const win = await openWindow(browser, { replay: [settingsEvent()], clipboard });
    try {
      await win.page.getByRole("button", { name: "Copy the Activation ID" }).click();
      await win.waitFor(() => document.querySelector(".notice") !== null, undefined, `${what}: the notice`);
      const host = await win.host();
      if (where) assert.deepEqual(host[where], ["0123456789012"], what);
      assert.deepEqual(await win.notices(), [{ text, kind }], what);
      await win.advance(duration - 1);
      assert.equal((await win.notices()).length, 1, `${what}: still shown`);
      await win.advance(1);
      assert.equal((await win.notices()).length, 0, `${what}: gone after ${duration} ms`);
      assert.equal(await win.count("textarea.offscreen"), 0, "the temporary field is removed");
      assert.deepEqual(await win.invokes(), [], "copying never reaches the back end");
    } finally {
      await win.close();
    }
  }
});
