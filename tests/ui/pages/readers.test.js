// The reader rows: three kinds of row, the session state, unknown card
// numbers, replaced and appended rows, readers that go away, malformed
// payloads, dates on the paused clock, and card text shown only as text.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";

import { CARD_A, CARD_B, NOW, cardEvent, launch, openWindow, readerEvent, record, settingsEvent } from "./harness.js";

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const rows = (win) =>
  win.page.locator(".reader-row").evaluateAll((els) =>
    els.map((e) => ({
      reader: e.dataset.reader,
      status: e.querySelector(".status-line")?.textContent ?? null,
      dot: e.querySelector(".status-line .dot")?.className ?? null,
      title: e.querySelector(".row-title, .placeholder-title")?.textContent ?? null,
    })),
  );

test("the three kinds of reader row", async () => {
  const win = await openWindow(browser, {
    replay: [
      cardEvent(CARD_A, record({ name: "Truck 7", iccid: "89AB000000000001" })),
      readerEvent("Reader 1", { card_number: CARD_A, iccid: "89AB000000000001", online: true }),
      readerEvent("Reader 2", { iccid: "77FF000000000002" }),
      readerEvent("Reader 3"),
    ],
  });
  try {
    assert.deepEqual(await rows(win), [
      { reader: "Reader 1", status: "Online", dot: "dot dot-online", title: "Truck 7" },
      { reader: "Reader 2", status: "Not linked", dot: "dot dot-amber", title: "New card detected" },
      { reader: "Reader 3", status: null, dot: null, title: "Insert your company card" },
    ]);
    assert.equal(await win.text('[data-reader="Reader 2"] .mono'), "77FF000000000002");
    assert.equal(await win.text('[data-reader="Reader 2"] .grey'), "ICCID 77FF000000000002");
    assert.equal(await win.text('[data-reader="Reader 2"] button'), "Link this card");
    assert.equal(await win.text('[data-reader="Reader 3"] .caption'), "The reader is connected and waiting");
  } finally {
    await win.close();
  }
});

test("session state: authenticating wins over online, online over offline", async () => {
  const win = await openWindow(browser, { replay: [cardEvent(CARD_A, record({ name: "Truck 7" }))] });
  try {
    const cases = [
      [{ authentication: true, online: true }, "Authenticating", "dot dot-authenticating"],
      [{ authentication: true, online: false }, "Authenticating", "dot dot-authenticating"],
      [{ authentication: false, online: true }, "Online", "dot dot-online"],
      [{ authentication: null, online: true }, "Online", "dot dot-online"],
      [{ authentication: false, online: false }, "Offline", "dot dot-offline"],
      [{ authentication: null, online: null }, "Offline", "dot dot-offline"],
    ];
    for (const [state, text, dot] of cases) {
      await win.deliver(...readerEvent("R", { card_number: CARD_A, ...state }));
      const [row] = await rows(win);
      assert.deepEqual([row.status, row.dot], [text, dot], JSON.stringify(state));
    }
    await win.deliver(...readerEvent("R", { card_number: CARD_A, authentication: true }));
    const pulse = await win.page
      .locator(".dot-authenticating")
      .evaluate((e) => [getComputedStyle(e).animationName, getComputedStyle(e).animationDuration]);
    assert.deepEqual(pulse, ["pulse", "1.3s"]);
  } finally {
    await win.close();
  }
});

test("rows are replaced in place or appended; a reader that goes away loses its row", async () => {
  const win = await openWindow(browser, { replay: [cardEvent(CARD_A, record({ name: "Truck 7" }))] });
  try {
    await win.deliver(...readerEvent("Reader B"));
    await win.deliver(...readerEvent("Reader A", { iccid: "0011" }));
    assert.deepEqual((await rows(win)).map((r) => [r.reader, r.title]), [
      ["Reader B", "Insert your company card"],
      ["Reader A", "New card detected"],
    ]);
    // The card of Reader A gets registered: the next sync shows it, in place.
    await win.deliver(...readerEvent("Reader A", { iccid: "0011", card_number: CARD_A, online: false }));
    await win.deliver(...readerEvent("Reader B", { iccid: "2233" }));
    assert.deepEqual((await rows(win)).map((r) => [r.reader, r.title]), [
      ["Reader B", "New card detected"],
      ["Reader A", "Truck 7"],
    ]);

    await win.deliver(...readerEvent("Reader B", { card_state: "State(UNKNOWN)" }));
    assert.deepEqual((await rows(win)).map((r) => r.reader), ["Reader A"]);
    await win.deliver(...readerEvent("Reader C", { card_state: "State(IGNORE)" }));
    assert.deepEqual((await rows(win)).map((r) => r.reader), ["Reader A"], "a gone reader without a row adds none");
    await win.deliver(...readerEvent("Reader A", { card_state: "State(CHANGED | UNKNOWN)" }));
    assert.equal(await win.count(".reader-row"), 0);
    assert.equal(await win.text(".reader-placeholder .placeholder-title"), "Connect a card reader");
  } finally {
    await win.close();
  }
});

test("malformed payloads are ignored with their console warning", async () => {
  const win = await openWindow(browser, { replay: [readerEvent("Reader A", { iccid: "0011" })] });
  try {
    const [, good] = readerEvent("Reader A", { iccid: "0011" });
    const bad = [null, "Reader A", 7, [good], { ...good, iccid: null }, { ...good, reader_name: 5 },
      { ...good, card_state: undefined }, { ...good, card_number: false }];
    for (const payload of bad) await win.deliver("global-cards-sync", payload);
    assert.equal(win.warnings("global-cards-sync: ignoring malformed payload").length, bad.length);
    assert.deepEqual((await rows(win)).map((r) => [r.reader, r.title]), [["Reader A", "New card detected"]]);

    await win.deliver("global-card-config-updated", "x");
    await win.deliver("global-card-config-updated", { card_number: "", content: record() });
    await win.deliver("global-card-config-updated", { content: record() });
    assert.equal(win.warnings("global-card-config-updated: ignoring malformed payload").length, 1);
    assert.equal(win.warnings("global-card-config-updated: missing card_number").length, 2);
    assert.equal(await win.count(".card-tile"), 0);
    assert.deepEqual(win.errors, []);
  } finally {
    await win.close();
  }
});

test("a card number that is not saved shows as a company card", async () => {
  const win = await openWindow(browser, {
    replay: [readerEvent("Reader A", { card_number: CARD_B, iccid: "0011", online: true })],
  });
  try {
    assert.equal(await win.text(".reader-row .row-title"), "Company card");
    assert.equal(await win.text(".reader-row .row-number"), CARD_B);
    assert.equal(await win.count(".reader-row .row-auth"), 0);
    assert.equal(await win.count(".reader-row .row-expiry"), 0);
    // Saved later: the row follows the record.
    await win.deliver(...cardEvent(CARD_B, record({ name: "Spare", structure_version: [1, 1] })));
    assert.equal(await win.text(".reader-row .row-title"), "Spare");
    assert.equal(await win.text(".reader-row .row-number"), `${CARD_B} · Gen2 v2`);
  } finally {
    await win.close();
  }
});

test("dates: the expiry as a UTC date, the last authentication in Berlin time, expiry on the paused clock", async () => {
  const nowSecs = NOW / 1000;
  const win = await openWindow(browser, {
    replay: [
      // 2026-12-31 23:30 UTC is already 2027-01-01 in Berlin: the UTC date shows.
      cardEvent(CARD_A, record({ name: "Truck 7", company_name: "Spedition Nord", expire: 1798759800, last_auth: [1773570000, true] })),
      cardEvent(CARD_B, record({ name: "Summer", company_name: "Summer", expire: nowSecs + 10, last_auth: [1783330200, false] })),
      readerEvent("Reader A", { card_number: CARD_A }),
      readerEvent("Reader B", { card_number: CARD_B }),
    ],
  });
  try {
    const footer = (reader) =>
      win.page.locator(`[data-reader="${reader}"] .row-footer`).evaluate((e) => ({
        left: Array.from(e.querySelector(".row-footer-left").children, (c) => [c.textContent, c.className]),
        auth: e.querySelector(".row-auth")?.textContent ?? null,
        mark: e.querySelector(".row-auth span")?.className ?? null,
      }));
    assert.deepEqual(await footer("Reader A"), {
      left: [["Spedition Nord", "row-company"], ["Expires 2026-12-31", "row-expiry"]],
      auth: "Last auth 2026-03-15 11:20:00 ✓", // 10:20 UTC, winter time
      mark: "auth-ok",
    });
    // The company name equal to the name is not repeated; summer time is UTC+2.
    assert.deepEqual(await footer("Reader B"), {
      left: [["Expires 2026-03-15", "row-expiry"]],
      auth: "Last auth 2026-07-06 11:30:00 ✗",
      mark: "auth-failed",
    });
    assert.deepEqual(await win.texts(".card-tile .tile-expiry"), ["Expires 2026-12-31", "Expires 2026-03-15"]);

    // Ten seconds later the second card has expired; it shows once the page redraws.
    await win.advance(11_000);
    await win.deliver(...readerEvent("Reader B", { card_number: CARD_B }));
    await win.deliver(...cardEvent(CARD_B, record({ name: "Summer", expire: nowSecs + 10 })));
    assert.equal(await win.page.locator('[data-reader="Reader B"] .row-expiry').getAttribute("class"), "row-expiry expired");
    const tile = win.page.locator(`[data-card-number="${CARD_B}"]`);
    assert.equal(await tile.locator(".tile-status").textContent(), "Expired");
    assert.equal(await tile.locator(".tile-expiry").getAttribute("class"), "tile-expiry expired");
    // Without an expiry (or 0) there is no date line.
    await win.deliver(...cardEvent(CARD_B, record({ name: "Summer", expire: 0 })));
    assert.equal(await tile.locator(".tile-expiry").count(), 0);
    assert.equal(await win.page.locator('[data-reader="Reader B"] .row-expiry').count(), 0);
  } finally {
    await win.close();
  }
});

test("card text is shown literally, never as markup", async () => {
  const name = '<img src=x onerror="window.__pwned=1">';
  const company = "<b>Bold & Co</b>";
  const win = await openWindow(browser, {
    replay: [
      settingsEvent({ ident: "VQT<i>1</i>" }),
      cardEvent(CARD_A, record({ name, company_name: company, iccid: "<svg onload=alert(1)>" })),
      readerEvent('<script>window.__pwned=2</script>', { card_number: CARD_A }),
      readerEvent("Reader 2", { iccid: "<img src=y onerror=window.__pwned=3>" }),
    ],
  });
  try {
    assert.equal(await win.text(".card-tile .tile-name"), name);
    assert.equal(await win.text(".card-tile .tile-company"), company);
    assert.equal(await win.text(".reader-row .row-title"), name);
    assert.equal(await win.text(".ident-value"), "<i>1</i>");
    assert.equal(await win.text('[data-reader="Reader 2"] .mono'), "<img src=y onerror=window.__pwned=3>");
    await win.page.locator(".card-tile").click();
    assert.equal(await win.page.locator(".card-dialog textarea").inputValue(), name);
    assert.equal(await win.page.evaluate(() => document.querySelectorAll("main img, .page-container img:not(.logo), b, i, svg[onload], script:not([src])").length), 0);
    assert.equal(await win.page.evaluate(() => window.__pwned), undefined);
  } finally {
    await win.close();
  }
});
