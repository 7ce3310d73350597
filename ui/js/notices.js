// Toasts stacked at the bottom of the window; each goes after its time.

import { h } from "./dom.js";

export class Notices {
  constructor(root) {
    this.element = h("div", { class: "notices", "aria-live": "polite" });
    root.append(this.element);
  }

  // kind: "error" (red) or "dark" (black).
  show(text, { kind, timeout }) {
    const notice = h("div", { class: `notice notice-${kind}`, role: kind === "error" ? "alert" : "status" }, text);
    this.element.append(notice);
    setTimeout(() => notice.remove(), timeout);
    return notice;
  }
}
