// The saved cards: the number check, adding, editing, linking, removing with
// its confirmation, and a refused save put back with its notice.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";

import { CARD_A, CARD_B, CARD_C, NOW, cardEvent, launch, openWindow, readerEvent, record } from "./harness.js";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const TRUCK = record({ name: "Truck 7", iccid: "89AB000000000001", card_type: 4, structure_version: [1, 1], company_name: "Spedition Nord", t_protocol: "T1", last_auth: [1773570000, true] });
const SPARE = record({ name: "Spare card", expire: 1893456000 });
const OFFICE = record({ iccid: "", company_name: "Nord Office" });
const CARDS = [cardEvent(CARD_A, TRUCK), cardEvent(CARD_B, SPARE), cardEvent(CARD_C, OFFICE)];

const tiles = (win) =>
  win.page.locator(".card-tile").evaluateAll((els) =>
    els.map((e) => [e.dataset.cardNumber, e.querySelector(".tile-status").textContent, e.querySelector(".tile-name").textContent]),
  );
const dialog = (win) => win.page.locator("dialog.card-dialog");
const tile = (win, number) => win.page.locator(`.card-tile[data-card-number="${number}"]`);

async function openAdd(win) {
  await win.page.locator(".add-tile").click();
  assert.equal(await dialog(win).locator(".dialog-title").textContent(), "Add card");
}

test("tiles: status, details, order and markup", async () => {
  const expiredLinked = record({ name: "Old", iccid: "11", expire: NOW / 1000 - 1 });
  const win = await openWindow(browser, { replay: [...CARDS, cardEvent("123", expiredLinked)] });
  try {
    assert.deepEqual(await tiles(win), [
      [CARD_A, "Linked", "Truck 7"],
      [CARD_B, "Not linked", "Spare card"],
      [CARD_C, "Not linked", "Unnamed card"],
      ["123", "Expired", "Old"],
    ]);
    assert.deepEqual(
      await tile(win, CARD_A).evaluate((e) => Array.from(e.children, (c) => c.textContent)),
      ["Linked", "Truck 7", CARD_A, "Gen2 v2 | Company Card", "Spedition Nord", "ICCID 89AB000000000001"],
    );
    assert.equal(await tile(win, CARD_C).locator(".tile-company").textContent(), "Nord Office");
    assert.equal(await tile(win, CARD_C).locator(".tile-details").count(), 0);
    assert.equal(await tile(win, "123").locator(".dot").getAttribute("class"), "dot dot-expired");
    assert.equal(await tile(win, CARD_A).locator(".dot").getAttribute("class"), "dot dot-linked");
    assert.equal(await tile(win, CARD_B).locator(".dot").getAttribute("class"), "dot dot-unlinked");
    // Tiles are focusable role="button" divs with no button around a button.
    for (const t of await win.page.locator(".tile").all()) {
      assert.deepEqual(await t.evaluate((e) => [e.tagName, e.getAttribute("role"), e.getAttribute("tabindex")]), ["DIV", "button", "0"]);
    }
    assert.equal(await win.page.locator("button button").count(), 0);
    // A replaced card keeps its place; "123" stays after the others.
    await win.deliver(...cardEvent(CARD_B, record({ name: "Renamed" })));
    assert.deepEqual((await tiles(win)).map((t) => t[2]), ["Truck 7", "Renamed", "Unnamed card", "Old"]);
    assert.equal(await win.text(".saved-cards .section-title"), "Saved cards (4)");
  } finally {
    await win.close();
  }
});

test("the number check", async () => {
  const win = await openWindow(browser, { replay: CARDS });
  try {
    const cases = [
      ["ABCDEFGH1234567", "Card number must be 16 characters (A-Z, 0-9 only)"],
      ["ABCDEFGH-2345678", "Card number must be 16 characters (A-Z, 0-9 only)"],
      ["ABCDEFGH 2345678", "Card number must be 16 characters (A-Z, 0-9 only)"],
      ["", "Card number must be 16 characters (A-Z, 0-9 only)"],
      [CARD_A, "Card number already exists"],
      [CARD_A.toLowerCase(), "Card number already exists"],
      ["abcdefgh12345678", "16 characters, A-Z and 0-9"],
      ["  ABCDEFGH12345678  ", "16 characters, A-Z and 0-9"],
    ];
    await openAdd(win);
    const field = dialog(win).getByLabel("Card number");
    for (const [typed, hint] of cases) {
      await field.fill(typed === "" ? "x" : typed);
      if (typed === "") await field.fill("");
      assert.equal(await dialog(win).locator(".field-hint").textContent(), hint, JSON.stringify(typed));
      const isError = hint !== "16 characters, A-Z and 0-9";
      assert.equal(await dialog(win).locator(".field-hint").getAttribute("class"), isError ? "field-hint field-error" : "field-hint");
    }
    // Refused numbers: Save keeps the dialog open and sends nothing.
    for (const [typed] of cases.slice(0, 6)) {
      await field.fill(typed);
      await dialog(win).getByRole("button", { name: "Save" }).click();
      assert.equal(await dialog(win).evaluate((d) => d.open), true, JSON.stringify(typed));
    }
    assert.deepEqual(await win.invokes(), []);
    // The field keeps 16 characters of trimmed text, so a pasted number with spaces fits.
    const limits = [
      ["  ABCDEFGH12345678  ", "  ABCDEFGH12345678  "],
      ["ABCDEFGH123456789", "ABCDEFGH12345678"],
      [" ABCDEFGH1234567890 ", "ABCDEFGH12345678"],
    ];
    for (const [typed, kept] of limits) {
      await field.fill(typed);
      assert.equal(await field.inputValue(), kept, JSON.stringify(typed));
    }
  } finally {
    await win.close();
  }
});

test("adding a card: trimmed, upper-cased, shown at once, sent to the back end", async () => {
  const win = await openWindow(browser, { replay: CARDS, answers: { update_card: { defer: true } } });
  try {
    await openAdd(win);
    assert.equal(await dialog(win).locator(".caption").textContent(), "Enter the number printed on the front of the company card.");
    assert.equal(await dialog(win).getByLabel("ICCID").isVisible(), false, "no ICCID field outside link mode");
    await dialog(win).getByLabel("Card number").fill("  new0000000000001 ");
    await dialog(win).getByLabel("Card name").fill("  Second truck\nnight shift  ");
    await dialog(win).getByRole("button", { name: "Save" }).click();
    assert.equal(await dialog(win).evaluate((d) => d.open), false);
    const [save] = await win.invokes("update_card");
    assert.deepEqual(save.args, { cardnumber: "NEW0000000000001", content: { name: "Second truck\nnight shift", iccid: "" } });
    // Shown before the answer, as the last tile.
    assert.deepEqual((await tiles(win)).at(-1), ["NEW0000000000001", "Not linked", "Second truck\nnight shift"]);
    await win.settle(save.id, { value: null });
    await win.settled();
    assert.deepEqual(await win.notices(), []);
    assert.equal((await tiles(win)).length, 4);
  } finally {
    await win.close();
  }
});

test("editing a card keeps its record and changes the name", async () => {
  const win = await openWindow(browser, { replay: CARDS });
  try {
    await tile(win, CARD_A).click();
    assert.equal(await dialog(win).locator(".dialog-title").textContent(), "Edit card");
    assert.equal(await dialog(win).locator(".caption").textContent(), "The card number identifies the card and cannot change.");
    const number = dialog(win).getByLabel("Card number");
    assert.equal(await number.inputValue(), CARD_A);
    assert.equal(await number.getAttribute("readonly"), "");
    assert.equal(await dialog(win).getByLabel("ICCID").inputValue(), "89AB000000000001");
    assert.equal(await dialog(win).getByLabel("Card name").inputValue(), "Truck 7");
    await dialog(win).getByLabel("Card name").fill("Truck 8");
    await dialog(win).getByRole("button", { name: "Save" }).click();
    const [save] = await win.invokes("update_card");
    assert.deepEqual(save.args, { cardnumber: CARD_A, content: { ...TRUCK, name: "Truck 8" } });
    assert.equal(await tile(win, CARD_A).locator(".tile-name").textContent(), "Truck 8");

    // A card without an ICCID: no ICCID field, and an empty "iccid" is sent.
    await tile(win, CARD_C).click();
    assert.equal(await dialog(win).getByLabel("ICCID").isVisible(), false);
    await dialog(win).getByRole("button", { name: "Save" }).click();
    const [, second] = await win.invokes("update_card");
    assert.deepEqual(second.args, { cardnumber: CARD_C, content: { ...OFFICE, name: "", iccid: "" } });

    // Enter on a focused tile opens it too; Enter on its delete button does not.
    await tile(win, CARD_B).focus();
    await win.page.keyboard.press("Enter");
    assert.equal(await dialog(win).getByLabel("Card number").inputValue(), CARD_B);
    await dialog(win).getByRole("button", { name: "Cancel" }).click();
    await tile(win, CARD_B).locator(".tile-delete").focus();
    await win.page.keyboard.press("Enter");
    assert.equal(await win.page.locator("dialog.confirm-dialog").count(), 1);
    assert.equal(await dialog(win).evaluate((d) => d.open), false);
    assert.equal((await win.invokes()).length, 2);
  } finally {
    await win.close();
  }
});

test("link mode: only unlinked cards, and the record is sent with only its ICCID changed", async () => {
  const win = await openWindow(browser, { replay: [...CARDS, readerEvent("Reader A", { iccid: "77FF000000000009" })] });
  try {
    await win.page.getByRole("button", { name: "Link this card" }).click();
    assert.equal(await win.text(".link-banner-text"), "Select a card below to link it, or ");
    assert.deepEqual((await tiles(win)).map((t) => t[0]), [CARD_B, CARD_C]);
    assert.equal(await win.text(".saved-cards .section-title"), "Saved cards (2)");
    assert.equal(await win.count(".tile-link-mark"), 2);
    assert.equal(await win.count(".tile-delete"), 0);
    assert.equal(await dialog(win).evaluate((d) => d.open), false, "there is a card to link: no add dialog");

    await tile(win, CARD_B).click();
    const [link] = await win.invokes("update_card");
    assert.deepEqual(link.args, { cardnumber: CARD_B, content: { ...SPARE, iccid: "77FF000000000009" } });
    assert.equal(await win.page.locator(".link-banner").isVisible(), false);
    assert.equal(await tile(win, CARD_B).locator(".tile-status").textContent(), "Linked");
    assert.equal(await dialog(win).evaluate((d) => d.open), false);
  } finally {
    await win.close();
  }
});

test("link mode ways out: the banner's close, Cancel, Escape, and the banner's Add card", async () => {
  const win = await openWindow(browser, { replay: [...CARDS, readerEvent("Reader A", { iccid: "77FF000000000009" })] });
  try {
    const link = () => win.page.getByRole("button", { name: "Link this card" }).click();
    const linking = () => win.page.locator(".link-banner").isVisible();

    await link();
    await win.page.getByRole("button", { name: "Leave link mode" }).click();
    assert.equal(await linking(), false);
    assert.equal((await tiles(win)).length, 3);

    await link();
    await win.page.locator(".link-banner").getByRole("button", { name: "Add card" }).click();
    assert.equal(await dialog(win).getByLabel("ICCID").inputValue(), "77FF000000000009");
    await win.page.keyboard.press("Escape");
    assert.equal(await dialog(win).evaluate((d) => d.open), false);
    assert.equal(await linking(), true, "Escape only closes the dialog");
    await win.page.locator(".add-tile").click();
    await win.page.mouse.click(5, 5); // beside the dialog
    assert.equal(await dialog(win).evaluate((d) => d.open), false);
    assert.equal(await linking(), true, "a click beside it only closes the dialog");
    await win.page.locator(".add-tile").click();
    await dialog(win).getByRole("button", { name: "Cancel" }).click();
    assert.equal(await linking(), false, "Cancel leaves link mode");

    // Saving from link mode sends the ICCID and leaves link mode.
    await link();
    await win.page.locator(".add-tile").click();
    await dialog(win).getByLabel("Card number").fill("NEW0000000000001");
    await dialog(win).getByRole("button", { name: "Save" }).click();
    const [save] = await win.invokes("update_card");
    assert.deepEqual(save.args, { cardnumber: "NEW0000000000001", content: { name: "", iccid: "77FF000000000009" } });
    assert.equal(await linking(), false);
  } finally {
    await win.close();
  }
});

test("link mode with no unlinked card opens the add dialog with the ICCID", async () => {
  const win = await openWindow(browser, {
    replay: [cardEvent(CARD_A, TRUCK), readerEvent("Reader A", { iccid: "77FF000000000009" })],
  });
  try {
    await win.page.getByRole("button", { name: "Link this card" }).click();
    assert.equal(await dialog(win).evaluate((d) => d.open), true);
    assert.equal(await dialog(win).locator(".dialog-title").textContent(), "Add card");
    assert.equal(await dialog(win).getByLabel("ICCID").inputValue(), "77FF000000000009");
    assert.equal(await dialog(win).getByLabel("ICCID").getAttribute("readonly"), "");
    assert.equal(await win.text(".saved-cards .section-title"), "Saved cards (0)");
    assert.equal(await win.count(".card-tile"), 0);
    assert.equal(await win.count(".add-tile"), 1);
  } finally {
    await win.close();
  }
});

test("removal: a confirmation that a click beside it does not dismiss; the tile stays until the null event", async () => {
  const win = await openWindow(browser, { replay: CARDS, answers: { remove_card: { defer: true } } });
  try {
    const confirm = win.page.locator("dialog.confirm-dialog");
    await tile(win, CARD_B).locator(".tile-delete").click();
    assert.equal(await dialog(win).evaluate((d) => d.open), false, "the click does not reach the tile");
    assert.equal(await confirm.locator(".dialog-title").textContent(), "Remove card");
    assert.equal(await confirm.locator(".dialog-message").textContent(), `Remove card "${CARD_B}" from the configuration? This cannot be undone.`);
    await win.page.mouse.click(5, 5);
    await win.page.keyboard.press("Escape");
    assert.equal(await confirm.evaluate((d) => d.open), true);
    await confirm.getByRole("button", { name: "Cancel" }).click();
    assert.equal(await confirm.count(), 0);
    assert.deepEqual(await win.invokes(), []);

    await tile(win, CARD_B).locator(".tile-delete").click();
    await confirm.getByRole("button", { name: "Remove" }).click();
    const [remove] = await win.invokes("remove_card");
    assert.deepEqual(remove.args, { cardnumber: CARD_B });
    await win.settle(remove.id, { value: null });
    await win.settled();
    assert.equal(await tile(win, CARD_B).count(), 1, "still shown after the answer");
    await win.deliver(...cardEvent(CARD_B, null));
    assert.equal(await tile(win, CARD_B).count(), 0);
    assert.deepEqual((await tiles(win)).map((t) => t[0]), [CARD_A, CARD_C]);
  } finally {
    await win.close();
  }
});

test("a refused removal keeps the card and shows why for 8 s", async () => {
  const win = await openWindow(browser, { replay: CARDS, answers: { remove_card: { error: "Failed to get config path: no HOME" } } });
  try {
    await tile(win, CARD_A).locator(".tile-delete").click();
    await win.page.locator("dialog.confirm-dialog").getByRole("button", { name: "Remove" }).click();
    await win.waitFor(() => document.querySelector(".notice") !== null, undefined, "the notice");
    assert.deepEqual(await win.notices(), [{ text: `Failed to remove card ${CARD_A}: Failed to get config path: no HOME`, kind: "notice notice-error" }]);
    assert.deepEqual(win.logs.filter((l) => l.type === "error").map((l) => l.text), ["Failed to remove card: Failed to get config path: no HOME"]);
    assert.equal(await tile(win, CARD_A).count(), 1);
    await win.advance(7999);
    assert.equal((await win.notices()).length, 1);
    await win.advance(1);
    assert.equal((await win.notices()).length, 0);
  } finally {
    await win.close();
  }
});

test("a refused save is put back, with its notice for 8 s", async () => {
  const win = await openWindow(browser, { replay: CARDS, answers: { update_card: { defer: true } } });
  try {
    // An edit: the previous record comes back.
    await tile(win, CARD_B).click();
    await dialog(win).getByLabel("Card name").fill("Renamed");
    await dialog(win).getByRole("button", { name: "Save" }).click();
    assert.equal(await tile(win, CARD_B).locator(".tile-name").textContent(), "Renamed");
    // An addition: the added card goes again.
    await openAdd(win);
    await dialog(win).getByLabel("Card number").fill("NEW0000000000001");
    await dialog(win).getByRole("button", { name: "Save" }).click();
    assert.equal(await tile(win, "NEW0000000000001").count(), 1);

    const [edit, add] = await win.invokes("update_card");
    await win.settle(edit.id, { error: "ICCID 11 is already linked to card X; unlink it there before assigning it to Y" });
    await win.settle(add.id, { error: "configuration file is unavailable: no HOME" });
    await win.settled();
    assert.equal(await tile(win, CARD_B).locator(".tile-name").textContent(), "Spare card");
    assert.equal(await tile(win, "NEW0000000000001").count(), 0);
    assert.deepEqual((await tiles(win)).map((t) => t[0]), [CARD_A, CARD_B, CARD_C]);
    assert.deepEqual((await win.notices()).map((n) => [n.text, n.kind]), [
      [`Failed to save card ${CARD_B}: ICCID 11 is already linked to card X; unlink it there before assigning it to Y`, "notice notice-error"],
      ["Failed to save card NEW0000000000001: configuration file is unavailable: no HOME", "notice notice-error"],
    ]);
    await win.advance(7999);
    assert.equal((await win.notices()).length, 2);
    await win.advance(1);
    assert.equal((await win.notices()).length, 0);

    // A card the back end sent meanwhile is not overwritten by the undo.
    await tile(win, CARD_C).click();
    await dialog(win).getByLabel("Card name").fill("Mine");
    await dialog(win).getByRole("button", { name: "Save" }).click();
    const [, , third] = await win.invokes("update_card");
    await win.deliver(...cardEvent(CARD_C, record({ name: "From the back end" })));
    await win.settle(third.id, { error: "refused" });
    await win.settled();
    assert.equal(await tile(win, CARD_C).locator(".tile-name").textContent(), "From the back end");
  } finally {
    await win.close();
  }
});
