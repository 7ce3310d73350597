// Window-wide notices: the "access" notice and its duration, the types that
// show nothing, malformed payloads, and notices stacking.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";

import { CARD_A, cardEvent, launch, openWindow, record } from "./harness.js";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const ACCESS =
  "The application cannot access the directory '~/Documents/vqt' and cannot continue to operate. Perhaps such a " +
  "directory has already been created by another version of the program, therefore it has local access " +
  "restrictions. A possible solution may be: rename the current directory, for example, to vqt1 and restart the " +
  "application. It will create a new directory with the necessary access rights.";

test("the access notice: fixed text, red, 999 s", async () => {
  const win = await openWindow(browser, {
    replay: [["global-notification", { notification_type: "access", message: "not shown" }]],
  });
  try {
    assert.deepEqual(await win.notices(), [{ text: ACCESS, kind: "notice notice-error" }]);
    const box = await win.page.locator(".notice").boundingBox();
    const height = win.page.viewportSize().height;
    assert.ok(box.y + box.height > height - 40, "at the bottom of the window");
    await win.advance(998_999);
    assert.equal((await win.notices()).length, 1);
    await win.advance(1);
    assert.equal((await win.notices()).length, 0);
  } finally {
    await win.close();
  }
});

test("other notification types show nothing", async () => {
  const win = await openWindow(browser);
  try {
    const cases = [
      [{ notification_type: "version", message: "0.8.3" }, null],
      [{ notification_type: "port_busy", message: "/dev/ttyUSB0 is busy" }, "global-notification: unknown type: port_busy"],
      [{ notification_type: "auth_rejected", message: "bad password" }, "global-notification: unknown type: auth_rejected"],
      [{ notification_type: "update", message: "0.8.3" }, "global-notification: unknown type: update"],
      [{ notification_type: "access_restored", message: "" }, "global-notification: unknown type: access_restored"],
      [{ notification_type: 5, message: "x" }, "global-notification: unknown type: "],
      [{ message: "x" }, "global-notification: unknown type: "],
      ["access", null],
      [null, null],
      [["access"], null],
    ];
    for (const [payload, log] of cases) {
      const before = win.logs.length;
      await win.deliver("global-notification", payload);
      const logs = win.logs.slice(before).map((l) => [l.type, l.text]);
      assert.deepEqual(logs, log ? [["log", log]] : [], JSON.stringify(payload));
    }
    assert.deepEqual(await win.notices(), []);
  } finally {
    await win.close();
  }
});

test("notices stack and each goes after its own time", async () => {
  const win = await openWindow(browser, {
    replay: [cardEvent(CARD_A, record({ name: "Truck 7" }))],
    answers: { remove_card: { error: "Failed to remove card from config: Card not found in configuration" } },
  });
  try {
    await win.deliver("global-notification", { notification_type: "access", message: "" });
    await win.page.getByRole("button", { name: `Remove card ${CARD_A}`, exact: true }).click();
    await win.page.getByRole("button", { name: "Remove", exact: true }).click();
    await win.waitFor(() => document.querySelectorAll(".notice").length === 2, undefined, "two notices");
    const removal = `Failed to remove card ${CARD_A}: Failed to remove card from config: Card not found in configuration`;
    assert.deepEqual((await win.notices()).map((n) => n.text), [ACCESS, removal]);
    await win.advance(7999);
    assert.equal((await win.notices()).length, 2);
    await win.advance(1);
    assert.deepEqual((await win.notices()).map((n) => n.text), [ACCESS]);
  } finally {
    await win.close();
  }
});
