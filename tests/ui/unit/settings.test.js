// The hidden reset: the new ident, the counter, and the command sequence.
import { test } from "node:test";
import assert from "node:assert/strict";

import { ClickCounter, RESET_PAUSE_MS, newIdent } from "../../../ui/js/ident.js";
import { EMPTY_SETTINGS, ResetRefused, applyConfigServer, resetIdentity, updateServerArgs } from "../../../ui/js/settings.js";

test("a new ident is VQT and 13 digits; bytes of 250 and above are skipped", () => {
  let calls = 0;
  // First batch: only high bytes and three usable ones; the rest comes after.
  const bytes = (n) => {
    calls += 1;
    if (calls === 1) return Uint8Array.from([255, 250, 9, 251, 19, 249, ...Array(n - 6).fill(252)]);
    return Uint8Array.from(Array(n).fill(0).map((_, i) => i * 17));
  };
  const ident = newIdent(bytes);
  assert.match(ident, /^VQT\d{13}$/);
  assert.equal(ident.slice(3, 6), "999");
  assert.equal(calls, 2);
});

test("each digit comes from exactly 25 of the 250 usable byte values", () => {
  const counts = new Map();
  for (let b = 0; b < 256; b++) {
    let call = 0;
    const bytes = (n) => new Uint8Array(n).fill(call++ === 0 ? b : 0);
    const ident = newIdent(bytes);
    if (b >= 250) {
      assert.equal(ident, "VQT0000000000000", `byte ${b} is skipped`);
      continue;
    }
    assert.equal(new Set(ident.slice(3)).size, 1);
    counts.set(ident[3], (counts.get(ident[3]) ?? 0) + 1);
  }
  assert.deepEqual([...counts.entries()].sort(), [..."0123456789"].map((d) => [d, 25]));
});

test("the counter resets at the tenth click within the pause", () => {
  const timers = [];
  const fake = {
    setTimer: (fn, ms) => timers.push({ fn, ms, live: true }) - 1,
    clearTimer: (id) => { timers[id].live = false; },
  };
  const fire = () => timers.filter((t) => t.live).forEach((t) => { t.live = false; t.fn(); });
  let resets = 0;
  const counter = new ClickCounter(() => resets++, fake);
  for (let i = 0; i < 9; i++) counter.click();
  assert.equal(resets, 0);
  assert.ok(timers.every((t) => t.ms === RESET_PAUSE_MS));
  fire(); // the pause ran out
  for (let i = 0; i < 9; i++) counter.click();
  assert.equal(resets, 0);
  counter.click();
  assert.equal(resets, 1);
  for (let i = 0; i < 9; i++) counter.click();
  assert.equal(resets, 1);
});

test("settings from global-config-server keep the update options", () => {
  let s = applyConfigServer(EMPTY_SETTINGS, {
    ident: "VQT1", host: "h:1", dark_theme: "Dark", beta_updates: "true", auto_install_updates: "false", other: "x",
  });
  assert.deepEqual(s, { ident: "VQT1", host: "h:1", theme: "Dark", betaUpdates: true, autoInstallUpdates: false });
  s = applyConfigServer(s, { ident: 5, host: null, beta_updates: "yes" });
  assert.deepEqual(s, { ident: "VQT1", host: "h:1", theme: "Dark", betaUpdates: true, autoInstallUpdates: false });
  assert.equal(applyConfigServer(s, null), s);
  assert.deepEqual(updateServerArgs(s, "VQT2"), { host: "h:1", ident: "VQT2", theme: "Dark", betaUpdates: true, autoInstallUpdates: false });
  assert.equal(updateServerArgs({ ...s, theme: "" }, "VQT2").theme, "Auto");
});

const bytes = (n) => new Uint8Array(n);

test("reset: commands in order, each after the previous answer", async () => {
  const calls = [];
  const invoke = async (command, args) => {
    calls.push([command, args]);
    return command === "update_server" ? true : null;
  };
  const saved = [];
  const ident = await resetIdentity(invoke, { ...EMPTY_SETTINGS, host: "h:1" }, bytes, (i) => saved.push(i));
  assert.equal(ident, "VQT0000000000000");
  assert.deepEqual(saved, [ident]);
  assert.deepEqual(calls, [
    ["update_server", { host: "h:1", ident, theme: "Auto", betaUpdates: false, autoInstallUpdates: false }],
    ["manual_sync_cards", { readername: "", restart: true }],
    ["app_connection", {}],
  ]);
});

test("reset stops at the first failure", async () => {
  const cases = [
    ["update_server answers false", { update_server: false }, ["update_server"], false],
    ["update_server fails", { update_server: new Error("x") }, ["update_server"], false],
    ["manual_sync_cards fails", { manual_sync_cards: new Error("x") }, ["update_server", "manual_sync_cards"], true],
    ["app_connection fails", { app_connection: new Error("x") }, ["update_server", "manual_sync_cards", "app_connection"], true],
  ];
  for (const [name, answers, expected, savedIdent] of cases) {
    const calls = [];
    const invoke = async (command) => {
      calls.push(command);
      const answer = command in answers ? answers[command] : command === "update_server" ? true : null;
      if (answer instanceof Error) throw "refused";
      return answer;
    };
    const saved = [];
    await assert.rejects(resetIdentity(invoke, EMPTY_SETTINGS, bytes, (i) => saved.push(i)), name);
    assert.deepEqual(calls, expected, name);
    assert.equal(saved.length === 1, savedIdent, name);
  }
  const refused = await resetIdentity(async () => false, EMPTY_SETTINGS, bytes, () => {}).catch((e) => e);
  assert.ok(refused instanceof ResetRefused);
});
