// The client ident and the hidden reset's click counter. Pure apart from the
// timer functions it is given.

export const RESET_CLICKS = 10;
export const RESET_PAUSE_MS = 2000;

// A new client ident: "VQT" and 13 decimal digits, each uniform over 0-9.
// `randomBytes(n)` returns n random bytes (crypto.getRandomValues in the page).
export function newIdent(randomBytes) {
  let digits = "";
  while (digits.length < 13) {
    for (const byte of randomBytes(16)) {
      // 250 is the largest multiple of 10 below 256: no digit is favoured.
      if (byte < 250 && digits.length < 13) digits += String(byte % 10);
    }
  }
  return `VQT${digits}`;
}

// Counts clicks that follow each other within the pause; calls `onReset`
// at the tenth and starts counting again.
export class ClickCounter {
  constructor(onReset, { setTimer = setTimeout, clearTimer = clearTimeout } = {}) {
    this.onReset = onReset;
    this.setTimer = setTimer;
    this.clearTimer = clearTimer;
    this.count = 0;
    this.timer = null;
  }

  click() {
    this.count += 1;
    if (this.timer !== null) this.clearTimer(this.timer);
    this.timer = this.setTimer(() => {
      this.timer = null;
      this.count = 0;
    }, RESET_PAUSE_MS);
    if (this.count >= RESET_CLICKS) {
      this.stop();
      this.onReset();
    }
  }

  stop() {
    if (this.timer !== null) this.clearTimer(this.timer);
    this.timer = null;
    this.count = 0;
  }
}
