// TachoMainComponent: the main panel. Connection state, the Activation ID,
// the readers with their cards, and the saved cards (SmartCardList). It
// listens to the back end's events, then sends "frontend-loaded" once; the
// back end answers by sending its whole state again.

import { h, replaceChildren } from "./dom.js";
import { icon } from "./icons.js";
import { applyCardConfig, hasUnlinkedCard } from "./cards.js";
import { authTime, expiryDate, generationLabel, isExpired, lastAuth, shownIdent } from "./format.js";
import { ClickCounter } from "./ident.js";
import { applyReaderSync, rowKind, sessionState } from "./readers.js";
import { EMPTY_SETTINGS, applyConfigServer, resetIdentity } from "./settings.js";
import { SmartCardList } from "./smart_card_list.js";

const SAVE_ERROR_MS = 8000;
const REMOVE_ERROR_MS = 8000;
const RESET_ERROR_MS = 3000;
const COPIED_MS = 1500;
const COPY_ERROR_MS = 3000;

const randomBytes = (n) => crypto.getRandomValues(new Uint8Array(n));

export class TachoMain {
  constructor({ bridge, notices, now = () => Date.now() }) {
    this.bridge = bridge;
    this.notices = notices;
    this.now = now;
    this.readers = [];
    this.cards = new Map();
    this.online = false;
    this.settings = EMPTY_SETTINGS;
    this.resetting = false;
    this.counter = new ClickCounter(() => this.reset());
    this.unlisteners = [];
    this.destroyed = false;

    this.list = new SmartCardList({ cards: this.cards, now });
    this.list.element.addEventListener("add-card", (e) => this.saveCard(e.detail.cardNumber, e.detail.record));
    this.list.element.addEventListener("update-card", (e) => this.saveCard(e.detail.cardNumber, e.detail.record));
    this.list.element.addEventListener("delete-card", (e) => this.removeCard(e.detail.cardNumber));

    this.connection = h("div", { class: "connection" });
    this.identValue = h("div", { class: "ident-value mono", onclick: () => this.identClicked() });
    this.copyButton = h(
      "button",
      { type: "button", class: "round-button ident-copy", "aria-label": "Copy the Activation ID", title: "Copy", onclick: () => this.copyIdent() },
      icon("copy", 18),
    );
    this.readerList = h("div", { class: "reader-list" });
    this.element = h(
      "div",
      { class: "tacho-main" },
      h(
        "header",
        { class: "app-header" },
        h("div", { class: "brand" }, h("img", { class: "logo", src: "img/logo.svg", alt: "Orvana GPS" }), h("span", { class: "version caption" }, "v2.0")),
        this.connection,
      ),
      h(
        "section",
        { class: "panel ident-panel" },
        h("div", { class: "ident-text" }, h("h2", { class: "ident-heading" }, "Activation ID"), this.identValue),
        this.copyButton,
      ),
      h(
        "section",
        { class: "readers" },
        h(
          "div",
          { class: "section-header" },
          h("div", { class: "icon-box" }, icon("usb", 22)),
          h("div", {}, h("h2", { class: "section-title" }, "Tachograph reader"), h("div", { class: "caption" }, "The company card currently in the reader")),
        ),
        this.readerList,
      ),
      this.list.element,
    );
    this.drawConnection();
    this.drawIdent();
    this.drawReaders();
  }

  // ---- life cycle ----

  // Attaches the listeners, then sends "frontend-loaded". With a bridge whose
  // listen answers at once (the shell's), the request leaves in the same turn,
  // so the back end's answer (the whole state) is on its way while the page
  // lays itself out for the first time; a listen that answers with a promise
  // is waited for.
  start() {
    const handlers = [
      ["global-cards-sync", (payload) => this.onReaderSync(payload)],
      ["global-card-config-updated", (payload) => this.onCardConfig(payload)],
      ["app-connection-status", (payload) => this.onConnection(payload)],
      ["global-config-server", (payload) => this.onConfigServer(payload)],
    ];
    const waiting = [];
    for (const [event, handler] of handlers) {
      const failed = (error) => console.error(`Failed to listen to ${event}:`, error);
      try {
        const unlisten = this.bridge.listen(event, (message) => handler(message?.payload));
        if (typeof unlisten?.then === "function") waiting.push(Promise.resolve(unlisten).then((u) => this.unlisteners.push(u), failed));
        else this.unlisteners.push(unlisten);
      } catch (error) {
        failed(error);
      }
    }
    if (waiting.length === 0) return this.loaded();
    return Promise.all(waiting).then(() => this.loaded());
  }

  loaded() {
    if (this.destroyed) {
      this.detach();
      return Promise.resolve();
    }
    let sent;
    try {
      sent = Promise.resolve(this.bridge.emit("frontend-loaded", { message: "Hello from frontend!" }));
    } catch (error) {
      sent = Promise.reject(error);
    }
    return sent.catch((error) => console.error("Failed to send frontend-loaded:", error));
  }

  destroy() {
    this.destroyed = true;
    this.counter.stop();
    this.detach();
  }

  detach() {
    for (const unlisten of this.unlisteners.splice(0)) {
      try {
        if (typeof unlisten === "function") unlisten();
      } catch (error) {
        console.error("Failed to stop listening:", error);
      }
    }
  }

  // ---- events ----

  onReaderSync(payload) {
    const rows = applyReaderSync(this.readers, payload);
    if (rows === null) {
      console.warn("global-cards-sync: ignoring malformed payload");
      return;
    }
    this.readers = rows;
    this.drawReaders();
  }

  onCardConfig(payload) {
    const warning = applyCardConfig(this.cards, payload);
    if (warning !== "") {
      console.warn(warning);
      return;
    }
    this.cardsChanged();
  }

  onConnection(payload) {
    this.online = payload === true;
    this.drawConnection();
  }

  onConfigServer(payload) {
    this.settings = applyConfigServer(this.settings, payload);
    this.drawIdent();
  }

  cardsChanged() {
    this.list.refresh();
    this.drawReaders();
  }

  // ---- saved cards ----

  async saveCard(cardNumber, record) {
    const had = this.cards.has(cardNumber);
    const previous = this.cards.get(cardNumber);
    this.cards.set(cardNumber, record);
    this.cardsChanged();
    try {
      await this.bridge.invoke("update_card", { cardnumber: cardNumber, content: record });
    } catch (error) {
      console.error("Failed to save card:", error);
      // Undo what was shown, unless the back end has sent the card since.
      if (this.cards.get(cardNumber) === record) {
        if (had) this.cards.set(cardNumber, previous);
        else this.cards.delete(cardNumber);
        this.cardsChanged();
      }
      this.notices.show(`Failed to save card ${cardNumber}: ${error}`, { kind: "error", timeout: SAVE_ERROR_MS });
    }
  }

  async removeCard(cardNumber) {
    try {
      await this.bridge.invoke("remove_card", { cardnumber: cardNumber });
    } catch (error) {
      console.error("Failed to remove card:", error);
      this.notices.show(`Failed to remove card ${cardNumber}: ${error}`, { kind: "error", timeout: REMOVE_ERROR_MS });
    }
  }

  // ---- the Activation ID ----

  identClicked() {
    if (this.resetting) return;
    this.counter.click();
  }

  async reset() {
    this.resetting = true;
    this.identValue.classList.add("busy");
    try {
      await resetIdentity((command, args) => this.bridge.invoke(command, args), this.settings, randomBytes, (ident) => {
        this.settings = { ...this.settings, ident };
        this.drawIdent();
      });
    } catch (error) {
      console.error("Failed to reset activation ID:", error instanceof Error ? error.message : error);
      this.notices.show("Could not reset the activation ID", { kind: "error", timeout: RESET_ERROR_MS });
    } finally {
      this.resetting = false;
      this.identValue.classList.remove("busy");
    }
  }

  async copyIdent() {
    const text = shownIdent(this.settings.ident);
    let copied = false;
    try {
      if (navigator.clipboard && typeof navigator.clipboard.writeText === "function") {
        await navigator.clipboard.writeText(text);
        copied = true;
      } else {
        copied = copyThroughSelection(text);
      }
    } catch (error) {
      console.error("Failed to copy the Activation ID:", error);
      copied = false;
    }
    if (copied) this.notices.show("Activation ID copied", { kind: "dark", timeout: COPIED_MS });
    else this.notices.show("Could not copy the ID", { kind: "error", timeout: COPY_ERROR_MS });
  }

  // ---- drawing ----

  drawConnection() {
    replaceChildren(
      this.connection,
      h("span", { class: `dot ${this.online ? "dot-online" : "dot-error"}` }),
      this.online ? "Server connected" : "Server disconnected",
    );
  }

  drawIdent() {
    this.identValue.textContent = shownIdent(this.settings.ident);
    this.copyButton.disabled = this.settings.ident === "";
  }

  drawReaders() {
    if (this.readers.length === 0) {
      replaceChildren(
        this.readerList,
        h(
          "div",
          { class: "panel placeholder reader-placeholder" },
          icon("usb", 48),
          h("div", { class: "placeholder-title" }, "Connect a card reader"),
          h("div", { class: "caption" }, "Your company card will appear here automatically"),
        ),
      );
      return;
    }
    replaceChildren(this.readerList, this.readers.map((row) => this.readerPanel(row)));
  }

  readerPanel(row) {
    const kind = rowKind(row);
    if (kind === "card") return this.cardPanel(row);
    if (kind === "new-card") {
      return h(
        "div",
        { class: "panel reader-row new-card", dataset: { reader: row.name } },
        h("div", { class: "status-line" }, h("span", { class: "dot dot-amber" }), "Not linked"),
        h("div", { class: "row-title" }, "New card detected"),
        h("div", { class: "grey" }, "ICCID ", h("span", { class: "mono" }, row.iccid)),
        h(
          "button",
          { type: "button", class: "button button-primary link-button", onclick: () => this.linkNewCard(row.iccid) },
          icon("link", 18),
          "Link this card",
        ),
      );
    }
    return h(
      "div",
      { class: "panel placeholder reader-row", dataset: { reader: row.name } },
      icon("card", 40),
      h("div", { class: "placeholder-title" }, "Insert your company card"),
      h("div", { class: "caption" }, "The reader is connected and waiting"),
    );
  }

  cardPanel(row) {
    const saved = this.cards.get(row.card_number);
    const now = this.now();
    const state = sessionState(row);
    const name = typeof saved?.name === "string" && saved.name !== "" ? saved.name : "Company card";
    const generation = generationLabel(saved?.structure_version);
    const company =
      typeof saved?.company_name === "string" && saved.company_name !== "" && saved.company_name !== saved?.name ? saved.company_name : "";
    const expiry = expiryDate(saved?.expire);
    const auth = lastAuth(saved);
    const left = [];
    if (company !== "") left.push(h("span", { class: "row-company" }, company));
    if (expiry !== "") left.push(h("span", { class: `row-expiry${isExpired(saved?.expire, now) ? " expired" : ""}` }, "Expires ", expiry));
    return h(
      "div",
      { class: "panel reader-row with-card", dataset: { reader: row.name } },
      h("div", { class: "status-line" }, h("span", { class: `dot dot-${state.kind}` }), state.text),
      h("div", { class: "row-title" }, name),
      h("div", { class: "row-number" }, h("span", { class: "mono" }, row.card_number), generation !== "" ? ` · ${generation}` : null),
      h(
        "div",
        { class: "row-footer grey" },
        h("div", { class: "row-footer-left" }, left),
        auth
          ? h(
              "div",
              { class: "row-auth" },
              "Last auth ",
              authTime(auth.seconds),
              " ",
              h("span", { class: auth.success ? "auth-ok" : "auth-failed" }, auth.success ? "✓" : "✗"),
            )
          : null,
      ),
    );
  }

  linkNewCard(iccid) {
    this.list.linkMode(iccid);
    if (!hasUnlinkedCard(this.cards)) this.list.openAddDialog();
  }
}

// The copy command of the page, through a temporary off-screen text field.
function copyThroughSelection(text) {
  const field = h("textarea", { class: "offscreen", readonly: true, "aria-hidden": "true" });
  field.value = text;
  document.body.append(field);
  field.select();
  try {
    return document.execCommand("copy");
  } finally {
    field.remove();
  }
}

