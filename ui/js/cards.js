// The saved-card map and the card number rule. Pure. Cards are kept in a
// Map keyed by card number, so numbers such as "123" keep their order.

export const NUMBER_FORMAT_ERROR = "Card number must be 16 characters (A-Z, 0-9 only)";
export const NUMBER_TAKEN_ERROR = "Card number already exists";
export const NUMBER_LENGTH = 16;

const CARD_NUMBER = /^[A-Z0-9]{16}$/;

// The number as it is saved: trimmed and upper-cased.
export function normalizeNumber(text) {
  return String(text ?? "").trim().toUpperCase();
}

// The number check: "" when the number passes, else the error text.
export function numberError(text, { editing, cards }) {
  const number = normalizeNumber(text);
  if (!CARD_NUMBER.test(number)) return NUMBER_FORMAT_ERROR;
  if (!editing && cards.has(number)) return NUMBER_TAKEN_ERROR;
  return "";
}

// The number field holds at most 16 characters of trimmed text: a longer
// value is cut after trimming, so a pasted number with spaces around it is
// kept whole.
export function limitNumberField(value) {
  const trimmed = value.trim();
  return trimmed.length > NUMBER_LENGTH ? trimmed.slice(0, NUMBER_LENGTH) : value;
}

const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);

// Applies one "global-card-config-updated" payload to the map (in place).
// Returns "" when applied, else the console warning for a malformed payload.
export function applyCardConfig(cards, payload) {
  if (!isObject(payload)) return "global-card-config-updated: ignoring malformed payload";
  const number = payload.card_number;
  if (typeof number !== "string" || number === "") return "global-card-config-updated: missing card_number";
  if (isObject(payload.content)) cards.set(number, structuredClone(payload.content));
  else cards.delete(number);
  return "";
}

// The cards the list shows, in map order; in link mode only those without an ICCID.
export function shownCards(cards, linkMode) {
  const shown = [];
  for (const [number, card] of cards) {
    if (linkMode && typeof card?.iccid === "string" && card.iccid !== "") continue;
    shown.push([number, card]);
  }
  return shown;
}

// True when at least one saved card has no ICCID (so it can be linked).
export function hasUnlinkedCard(cards) {
  return shownCards(cards, true).length > 0;
}
