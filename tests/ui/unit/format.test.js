// Display helpers: labels, dates in UTC and local time, card status.
import { test } from "node:test";
import assert from "node:assert/strict";

import { authTime, cardStatus, cardTypeLabel, expiryDate, generationLabel, isExpired, lastAuth, shownIdent } from "../../../ui/js/format.js";

// Local times below are Berlin's whatever zone the machine is in. Node applies
// a TZ assigned at run time from the next date computation on; nothing has
// computed a local time yet when the module body runs.
process.env.TZ = "Europe/Berlin";

test("generation label of a structure version", () => {
  const cases = [
    [[0, 0], "Gen1"],
    [[1, 0], "Gen2 v1"],
    [[1, 1], "Gen2 v2"],
    [[2, 3], "v2.3"],
    [[0, 1], "v0.1"],
    [[1, 2], "v1.2"],
    [null, ""],
    [undefined, ""],
    [[1], ""],
  ];
  for (const [version, label] of cases) assert.equal(generationLabel(version), label, JSON.stringify(version));
});

test("card type label", () => {
  const cases = [
    [1, "Driver Card"],
    [2, "Workshop Card"],
    [3, "Control Card"],
    [4, "Company Card"],
    [0, "Unknown (0)"],
    [7, "Unknown (7)"],
    [null, ""],
    [undefined, ""],
  ];
  for (const [type, label] of cases) assert.equal(cardTypeLabel(type), label, String(type));
});

test("expiry is the UTC calendar date whatever the local zone", () => {
  // 2027-01-01T00:30:00Z is still 2026-12-31 in New York and already 01:30 in Berlin.
  const cases = [
    [1798763400, "2027-01-01"],
    [1798761599, "2026-12-31"],
    [86400, "1970-01-02"],
    [0, ""],
    [null, ""],
    [undefined, ""],
  ];
  for (const [expire, date] of cases) assert.equal(expiryDate(expire), date, String(expire));
});

test("expired only when set, not 0, and before now", () => {
  const now = 1_700_000_000_000;
  const cases = [
    [1_699_999_999, true],
    [1_700_000_000, false],
    [1_700_000_001, false],
    [0, false],
    [null, false],
  ];
  for (const [expire, expired] of cases) assert.equal(isExpired(expire, now), expired, String(expire));
});

test("authentication time is local time with two-digit fields", () => {
  // In Berlin time (set at the top of this file).
  const cases = [
    [1704067200, "2024-01-01 01:00:00"], // winter: UTC+1
    [1719792000, "2024-07-01 02:00:00"], // summer: UTC+2
    [1711846799, "2024-03-31 01:59:59"], // the second before the change to summer time
    [1711846800, "2024-03-31 03:00:00"],
    [5, "1970-01-01 01:00:05"],
  ];
  for (const [seconds, text] of cases) assert.equal(authTime(seconds), text, String(seconds));
});

test("card status: expired wins over linked", () => {
  const now = 1_700_000_000_000;
  const cases = [
    [{ iccid: "0011", expire: 1_600_000_000 }, "Expired", "expired"],
    [{ iccid: "", expire: 1_600_000_000 }, "Expired", "expired"],
    [{ iccid: "0011", expire: 1_800_000_000 }, "Linked", "linked"],
    [{ iccid: "0011", expire: null }, "Linked", "linked"],
    [{ iccid: "", expire: 0 }, "Not linked", "unlinked"],
    [{}, "Not linked", "unlinked"],
  ];
  for (const [card, text, kind] of cases) assert.deepEqual(cardStatus(card, now), { kind, text }, JSON.stringify(card));
});

test("last authentication pair", () => {
  assert.deepEqual(lastAuth({ last_auth: [100, true] }), { seconds: 100, success: true });
  assert.deepEqual(lastAuth({ last_auth: [100, false] }), { seconds: 100, success: false });
  assert.equal(lastAuth({ last_auth: null }), null);
  assert.equal(lastAuth({}), null);
  assert.equal(lastAuth(undefined), null);
});

test("shown ident drops only a leading VQT", () => {
  const cases = [
    ["VQT0123456789012", "0123456789012"],
    ["ABC0123456789012", "ABC0123456789012"],
    ["vqt0123", "vqt0123"],
    ["XVQT1", "XVQT1"],
    ["", ""],
    [undefined, ""],
  ];
  for (const [ident, shown] of cases) assert.equal(shownIdent(ident), shown, String(ident));
});
