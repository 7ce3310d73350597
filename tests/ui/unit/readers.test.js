// Reader rows from "global-cards-sync": status text, validation, replace,
// append and drop.
import { test } from "node:test";
import assert from "node:assert/strict";

import { applyReaderSync, readerStatus, rowKind, sessionState } from "../../../ui/js/readers.js";

const sync = (reader, extra = {}) => ({
  iccid: "",
  reader_name: reader,
  card_state: "State(CHANGED | PRESENT)",
  card_number: "",
  online: null,
  authentication: null,
  problem: null,
  ...extra,
});

test("status inside the card state", () => {
  const cases = [
    ["State(CHANGED | PRESENT)", "PRESENT"],
    ["State(EMPTY)", "EMPTY"],
    ["State(CHANGED | PRESENT | INUSE)", "PRESENT"],
    ["State(0x0)", "0x0"],
    ["PRESENT", ""],
    ["State(", ""],
    ["a)b(c", ""],
    ["State(A | B) (x)", "B) (x"],
  ];
  for (const [state, status] of cases) assert.equal(readerStatus(state), status, state);
});

test("malformed payloads leave the rows alone", () => {
  const rows = applyReaderSync([], sync("R1"));
  const cases = [null, "text", 5, [], { ...sync("R1"), iccid: 5 }, { ...sync("R1"), reader_name: null },
    { ...sync("R1"), card_state: undefined }, { ...sync("R1"), card_number: false }];
  for (const payload of cases) assert.equal(applyReaderSync(rows, payload), null, JSON.stringify(payload));
});

test("rows are replaced in place, appended, and dropped when the reader is gone", () => {
  let rows = [];
  rows = applyReaderSync(rows, sync("B reader"));
  rows = applyReaderSync(rows, sync("A reader", { card_number: "ABCDEFGH12345678", online: true }));
  assert.deepEqual(rows.map((r) => r.name), ["B reader", "A reader"]);
  rows = applyReaderSync(rows, sync("B reader", { iccid: "00112233" }));
  assert.deepEqual(rows.map((r) => [r.name, r.iccid]), [["B reader", "00112233"], ["A reader", ""]]);
  assert.equal(rows[1].online, true);

  for (const gone of ["State(UNKNOWN)", "State(IGNORE | CHANGED)", "xUNKNOWNx"]) {
    const after = applyReaderSync(rows, sync("A reader", { card_state: gone }));
    assert.deepEqual(after.map((r) => r.name), ["B reader"], gone);
  }
  // Case matters, as in the back end.
  assert.equal(applyReaderSync(rows, sync("A reader", { card_state: "State(unknown)" })).length, 2);
  // A gone reader that has no row adds none.
  assert.equal(applyReaderSync(rows, sync("C reader", { card_state: "State(UNKNOWN)" })), rows);
});

test("row kinds and the session state order", () => {
  assert.equal(rowKind({ card_number: "X", iccid: "" }), "card");
  assert.equal(rowKind({ card_number: "X", iccid: "0011" }), "card");
  assert.equal(rowKind({ card_number: "", iccid: "0011" }), "new-card");
  assert.equal(rowKind({ card_number: "", iccid: "" }), "empty");
  const cases = [
    [{ authentication: true, online: true }, "Authenticating"],
    [{ authentication: true, online: false }, "Authenticating"],
    [{ authentication: false, online: true }, "Online"],
    [{ authentication: false, online: false }, "Offline"],
  ];
  for (const [row, text] of cases) assert.equal(sessionState(row).text, text, JSON.stringify(row));
});
