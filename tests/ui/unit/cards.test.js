// The card map, the number check and the number field's limit.
import { test } from "node:test";
import assert from "node:assert/strict";

import {
  NUMBER_FORMAT_ERROR, NUMBER_TAKEN_ERROR, applyCardConfig, hasUnlinkedCard, limitNumberField, numberError, shownCards,
} from "../../../ui/js/cards.js";

test("number check", () => {
  const cards = new Map([["ABCDEFGH12345678", { iccid: "" }]]);
  const cases = [
    ["ABCDEFGH12345679", false, ""],
    ["  abcdefgh12345679 ", false, ""],
    ["ABCDEFGH1234567", false, NUMBER_FORMAT_ERROR],
    ["ABCDEFGH123456789", false, NUMBER_FORMAT_ERROR],
    ["ABCDEFGH-2345678", false, NUMBER_FORMAT_ERROR],
    ["ABCDEFGH 2345678", false, NUMBER_FORMAT_ERROR],
    ["ÄBCDEFGH12345678", false, NUMBER_FORMAT_ERROR],
    ["", false, NUMBER_FORMAT_ERROR],
    ["ABCDEFGH12345678", false, NUMBER_TAKEN_ERROR],
    ["abcdefgh12345678", false, NUMBER_TAKEN_ERROR],
    ["ABCDEFGH12345678", true, ""],
  ];
  for (const [text, editing, error] of cases) assert.equal(numberError(text, { editing, cards }), error, `${text} editing=${editing}`);
});

test("the number field limit applies to the trimmed value", () => {
  const cases = [
    ["ABCDEFGH12345678", "ABCDEFGH12345678"],
    ["  ABCDEFGH12345678  ", "  ABCDEFGH12345678  "],
    ["ABCDEFGH123456789", "ABCDEFGH12345678"],
    [" ABCDEFGH123456789 ", "ABCDEFGH12345678"],
    ["abc", "abc"],
  ];
  for (const [value, limited] of cases) assert.equal(limitNumberField(value), limited, JSON.stringify(value));
});

test("card events add, replace in place and delete; numbers keep their order", () => {
  const cards = new Map();
  for (const number of ["ZZZZZZZZZZZZZZZZ", "123", "AAAAAAAAAAAAAAAA", "7"]) {
    assert.equal(applyCardConfig(cards, { card_number: number, content: { iccid: "", name: number } }), "");
  }
  assert.deepEqual([...cards.keys()], ["ZZZZZZZZZZZZZZZZ", "123", "AAAAAAAAAAAAAAAA", "7"]);
  applyCardConfig(cards, { card_number: "123", content: { iccid: "00", name: "new" } });
  assert.deepEqual([...cards.keys()], ["ZZZZZZZZZZZZZZZZ", "123", "AAAAAAAAAAAAAAAA", "7"]);
  assert.equal(cards.get("123").name, "new");
  applyCardConfig(cards, { card_number: "AAAAAAAAAAAAAAAA", content: null });
  assert.deepEqual([...cards.keys()], ["ZZZZZZZZZZZZZZZZ", "123", "7"]);

  // The stored record is a copy of the payload's.
  const content = { iccid: "", name: "a" };
  applyCardConfig(cards, { card_number: "7", content });
  content.name = "changed";
  assert.equal(cards.get("7").name, "a");
});

test("malformed card events", () => {
  const cards = new Map([["X", {}]]);
  const cases = [
    [null, "global-card-config-updated: ignoring malformed payload"],
    ["x", "global-card-config-updated: ignoring malformed payload"],
    [[], "global-card-config-updated: ignoring malformed payload"],
    [{ content: {} }, "global-card-config-updated: missing card_number"],
    [{ card_number: "", content: {} }, "global-card-config-updated: missing card_number"],
    [{ card_number: 5, content: null }, "global-card-config-updated: missing card_number"],
  ];
  for (const [payload, warning] of cases) assert.equal(applyCardConfig(cards, payload), warning, JSON.stringify(payload));
  assert.deepEqual([...cards.keys()], ["X"]);
});

test("shown cards in link mode are the unlinked ones", () => {
  const cards = new Map([
    ["A", { iccid: "0011" }],
    ["B", { iccid: "" }],
    ["C", {}],
    ["D", { iccid: "22" }],
  ]);
  assert.deepEqual(shownCards(cards, false).map(([n]) => n), ["A", "B", "C", "D"]);
  assert.deepEqual(shownCards(cards, true).map(([n]) => n), ["B", "C"]);
  assert.equal(hasUnlinkedCard(cards), true);
  assert.equal(hasUnlinkedCard(new Map([["A", { iccid: "1" }]])), false);
});
