// Reader rows from "global-cards-sync": one row per reader, in the order
// first seen. Pure.

// The status inside a card state such as "State(CHANGED | PRESENT)": the
// text between the first "(" and the last ")" after it, split at "|"; the
// second piece trimmed, or the first piece when there is only one.
export function readerStatus(cardState) {
  const open = cardState.indexOf("(");
  if (open < 0) return "";
  const close = cardState.lastIndexOf(")");
  if (close <= open) return "";
  const pieces = cardState.slice(open + 1, close).split("|");
  if (pieces.length >= 2) return pieces[1].trim();
  return pieces[0];
}

// A reader the back end no longer lists: its state names UNKNOWN or IGNORE
// (case-sensitive, anywhere in the text).
export function readerGone(cardState) {
  return cardState.includes("UNKNOWN") || cardState.includes("IGNORE");
}

const isText = (value) => typeof value === "string";

// The row of one "global-cards-sync" payload, or null when the payload is
// malformed (not an object, or one of iccid, reader_name, card_state and
// card_number is not a text).
export function readerRow(payload) {
  if (payload === null || typeof payload !== "object" || Array.isArray(payload)) return null;
  const { iccid, reader_name: name, card_state: state, card_number: cardNumber } = payload;
  if (!isText(iccid) || !isText(name) || !isText(state) || !isText(cardNumber)) return null;
  return {
    name,
    state,
    status: readerStatus(state),
    iccid,
    card_number: cardNumber,
    online: payload.online === true,
    authentication: payload.authentication === true,
  };
}

// The rows after one payload: the reader's row replaced in place or
// appended, or dropped when the reader is gone. Returns null for a malformed
// payload (the rows stay as they are).
export function applyReaderSync(rows, payload) {
  const row = readerRow(payload);
  if (row === null) return null;
  const index = rows.findIndex((r) => r.name === row.name);
  if (readerGone(row.state)) return index < 0 ? rows : rows.filter((_, i) => i !== index);
  if (index < 0) return [...rows, row];
  const next = rows.slice();
  next[index] = row;
  return next;
}

// Which of the three views a reader row gets.
export function rowKind(row) {
  if (row.card_number !== "") return "card";
  if (row.iccid !== "") return "new-card";
  return "empty";
}

// The session state shown on a row with a card: authenticating wins over
// online, online over offline.
export function sessionState(row) {
  if (row.authentication) return { kind: "authenticating", text: "Authenticating" };
  if (row.online) return { kind: "online", text: "Online" };
  return { kind: "offline", text: "Offline" };
}
