// Display helpers shared by the readers panel and the saved cards. Pure: no
// DOM, no clock of their own (the caller passes "now").

const pad = (value, width) => String(value).padStart(width, "0");

// Generation label of a structure version [major, minor]; "" when there is none.
export function generationLabel(version) {
  if (!Array.isArray(version) || version.length !== 2) return "";
  const [major, minor] = version;
  if (major === 0 && minor === 0) return "Gen1";
  if (major === 1 && minor === 0) return "Gen2 v1";
  if (major === 1 && minor === 1) return "Gen2 v2";
  return `v${major}.${minor}`;
}

const CARD_TYPES = new Map([
  [1, "Driver Card"],
  [2, "Workshop Card"],
  [3, "Control Card"],
  [4, "Company Card"],
]);

// Card type label; "" when the record has no card type.
export function cardTypeLabel(cardType) {
  if (cardType === null || cardType === undefined) return "";
  return CARD_TYPES.get(cardType) ?? `Unknown (${cardType})`;
}

const hasExpiry = (expire) => typeof expire === "number" && expire !== 0;

// The expiry (Unix seconds) as its UTC calendar date, YYYY-MM-DD; "" when
// absent or 0.
export function expiryDate(expire) {
  if (!hasExpiry(expire)) return "";
  const d = new Date(expire * 1000);
  if (Number.isNaN(d.getTime())) return "";
  return `${pad(d.getUTCFullYear(), 4)}-${pad(d.getUTCMonth() + 1, 2)}-${pad(d.getUTCDate(), 2)}`;
}

// True when the expiry is set (not 0) and lies before `nowMs`.
export function isExpired(expire, nowMs) {
  return hasExpiry(expire) && expire * 1000 < nowMs;
}

// A time (Unix seconds) in local time: YYYY-MM-DD HH:MM:SS.
export function authTime(seconds) {
  if (typeof seconds !== "number") return "";
  const d = new Date(seconds * 1000);
  if (Number.isNaN(d.getTime())) return "";
  const date = `${pad(d.getFullYear(), 4)}-${pad(d.getMonth() + 1, 2)}-${pad(d.getDate(), 2)}`;
  return `${date} ${pad(d.getHours(), 2)}:${pad(d.getMinutes(), 2)}:${pad(d.getSeconds(), 2)}`;
}

// Status of a saved card: expired wins over linked.
export function cardStatus(card, nowMs) {
  if (isExpired(card?.expire, nowMs)) return { kind: "expired", text: "Expired" };
  if (typeof card?.iccid === "string" && card.iccid !== "") return { kind: "linked", text: "Linked" };
  return { kind: "unlinked", text: "Not linked" };
}

// The last authentication of a record as [seconds, success], or null.
export function lastAuth(card) {
  const value = card?.last_auth;
  if (!Array.isArray(value) || value.length !== 2 || typeof value[0] !== "number") return null;
  return { seconds: value[0], success: value[1] === true };
}

// The client ident as the user sees it: without its "VQT" prefix, or whole
// when it lacks the prefix.
export function shownIdent(ident) {
  if (typeof ident !== "string") return "";
  return ident.startsWith("VQT") ? ident.slice(3) : ident;
}
