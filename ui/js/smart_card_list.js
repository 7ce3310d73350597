// SmartCardList: the saved cards. It only shows and edits; every change goes
// to the parent as an event on `element`:
//   "add-card" / "update-card"  detail {cardNumber, record}
//   "delete-card"               detail {cardNumber}
// The parent owns the card map and calls refresh() after changing it.

import { actAsButton, h, replaceChildren } from "./dom.js";
import { icon } from "./icons.js";
import { limitNumberField, normalizeNumber, numberError, shownCards } from "./cards.js";
import { cardStatus, cardTypeLabel, expiryDate, generationLabel, isExpired } from "./format.js";

export class SmartCardList {
  constructor({ cards, now = () => Date.now() }) {
    this.cards = cards;
    this.now = now;
    this.linking = false;
    this.linkIccid = "";
    this.editing = false;

    this.banner = h("div", { class: "link-banner", hidden: true });
    this.count = h("span", { class: "count" });
    this.grid = h("div", { class: "card-grid" });
    this.element = h(
      "section",
      { class: "saved-cards" },
      this.banner,
      h(
        "div",
        { class: "section-header" },
        h("div", { class: "icon-box" }, icon("cards", 22)),
        h("div", {}, h("h2", { class: "section-title" }, "Saved cards ", this.count), h("div", { class: "caption" }, "Company cards known to this app")),
      ),
      this.grid,
    );
    this.buildDialog();
    this.refresh();
  }

  // ---- operations offered to the parent ----

  linkMode(iccid) {
    this.linking = true;
    this.linkIccid = typeof iccid === "string" ? iccid : "";
    this.refresh();
  }

  openAddDialog() {
    this.editing = false;
    this.fill({ number: "", name: "", iccid: this.linkIccid });
  }

  // ---- drawing ----

  refresh() {
    const focused = document.activeElement?.dataset?.cardNumber;
    this.drawBanner();
    const shown = shownCards(this.cards, this.linking);
    this.count.textContent = `(${shown.length})`;
    const tiles = shown.map(([number, card]) => this.tile(number, card));
    replaceChildren(this.grid, tiles, this.addTile());
    if (focused !== undefined) this.grid.querySelector(`[data-card-number="${CSS.escape(focused)}"]`)?.focus();
  }

  drawBanner() {
    this.banner.hidden = !this.linking;
    if (!this.linking) {
      this.banner.replaceChildren();
      return;
    }
    replaceChildren(
      this.banner,
      h("span", { class: "link-banner-text" }, "Select a card below to link it, or "),
      h("button", { type: "button", class: "button button-flat-white", onclick: () => this.openAddDialog() }, icon("plus", 18), "Add card"),
      h("button", { type: "button", class: "round-button banner-close", "aria-label": "Leave link mode", onclick: () => this.leaveLinkMode() }, icon("close", 18)),
    );
  }

  tile(number, card) {
    const now = this.now();
    const status = cardStatus(card, now);
    const corner = this.linking
      ? h("span", { class: "tile-link-mark" }, icon("link", 18))
      : h(
          "button",
          {
            type: "button",
            class: "round-button tile-delete",
            "aria-label": `Remove card ${number}`,
            onclick: (event) => {
              event.stopPropagation();
              this.confirmRemove(number);
            },
          },
          icon("trash", 16),
        );
    const details = [generationLabel(card?.structure_version), cardTypeLabel(card?.card_type)].filter((s) => s !== "");
    const name = typeof card?.name === "string" && card.name !== "" ? card.name : "";
    const company = typeof card?.company_name === "string" && card.company_name !== "" && card.company_name !== name ? card.company_name : "";
    const expiry = expiryDate(card?.expire);
    const iccid = typeof card?.iccid === "string" ? card.iccid : "";
    const tile = h(
      "div",
      { class: `tile card-tile${this.linking ? " tile-linking" : ""}`, dataset: { cardNumber: number } },
      h("div", { class: "tile-caption" }, h("span", { class: `dot dot-${status.kind}` }), h("span", { class: "tile-status" }, status.text), corner),
      h("div", { class: "tile-name" }, name === "" ? "Unnamed card" : name),
      h("div", { class: "tile-number mono" }, number),
      details.length > 0 ? h("div", { class: "tile-details" }, details.join(" | ")) : null,
      company !== "" ? h("div", { class: "tile-company grey" }, company) : null,
      expiry !== ""
        ? h("div", { class: `tile-expiry${isExpired(card?.expire, now) ? " expired" : " grey"}` }, "Expires ", expiry)
        : null,
      iccid !== "" ? h("div", { class: "tile-iccid grey" }, "ICCID ", h("span", { class: "mono" }, iccid)) : null,
    );
    return actAsButton(tile, () => this.tileClicked(number));
  }

  addTile() {
    return actAsButton(
      h("div", { class: "tile add-tile", dataset: { addTile: "" } }, icon("plus", 24), h("div", {}, "Add card")),
      () => this.openAddDialog(),
    );
  }

  // ---- actions ----

  tileClicked(number) {
    const card = this.cards.get(number);
    if (this.linking) {
      const record = { ...structuredClone(card ?? {}), iccid: this.linkIccid };
      this.send("update-card", { cardNumber: number, record });
      this.leaveLinkMode();
      return;
    }
    this.editing = true;
    this.fill({
      number,
      name: typeof card?.name === "string" ? card.name : "",
      iccid: typeof card?.iccid === "string" ? card.iccid : "",
    });
  }

  leaveLinkMode() {
    this.linking = false;
    this.linkIccid = "";
    this.refresh();
  }

  send(type, detail) {
    this.element.dispatchEvent(new CustomEvent(type, { detail }));
  }

  // ---- the add / edit dialog ----

  buildDialog() {
    this.title = h("h3", { class: "dialog-title" });
    this.subtitle = h("div", { class: "caption" });
    this.iccidField = h("input", { class: "field-input mono", readonly: true, "aria-label": "ICCID" });
    this.iccidRow = h("label", { class: "field" }, h("span", { class: "field-label" }, "ICCID"), this.iccidField);
    this.numberField = h("input", {
      class: "field-input mono",
      autocomplete: "off",
      spellcheck: "false",
      "aria-label": "Card number",
      oninput: () => this.numberChanged(),
    });
    this.numberHint = h("div", { class: "field-hint" });
    this.nameField = h("textarea", { class: "field-input field-grow", rows: "1", "aria-label": "Card name", oninput: () => this.grow() });
    this.dialog = h(
      "dialog",
      { class: "dialog card-dialog" },
      h(
        "form",
        {
          class: "dialog-body",
          method: "dialog",
          onsubmit: (event) => {
            event.preventDefault();
            this.save();
          },
        },
        this.title,
        this.subtitle,
        this.iccidRow,
        h("label", { class: "field" }, h("span", { class: "field-label" }, "Card number"), this.numberField, this.numberHint),
        h("label", { class: "field" }, h("span", { class: "field-label" }, "Card name"), this.nameField),
        h(
          "div",
          { class: "dialog-actions" },
          h("button", { type: "button", class: "button button-flat", onclick: () => this.cancel() }, "Cancel"),
          h("button", { type: "submit", class: "button button-black" }, "Save"),
        ),
      ),
    );
    // A click beside the dialog (on its backdrop) closes it; link mode stays.
    this.dialog.addEventListener("click", (event) => {
      if (event.target === this.dialog) this.dialog.close();
    });
    this.element.append(this.dialog);
  }

  fill({ number, name, iccid }) {
    this.title.textContent = this.editing ? "Edit card" : "Add card";
    this.subtitle.textContent = this.editing
      ? "The card number identifies the card and cannot change."
      : "Enter the number printed on the front of the company card.";
    this.numberField.value = number;
    this.numberField.readOnly = this.editing;
    this.nameField.value = name;
    this.iccidField.value = iccid;
    this.iccidRow.hidden = iccid === "";
    this.showError("");
    if (!this.dialog.open) this.dialog.showModal();
    this.grow();
    (this.editing ? this.nameField : this.numberField).focus();
  }

  numberChanged() {
    const limited = limitNumberField(this.numberField.value);
    if (limited !== this.numberField.value) this.numberField.value = limited;
    this.check();
  }

  check() {
    const error = numberError(this.numberField.value, { editing: this.editing, cards: this.cards });
    this.showError(error);
    return error === "";
  }

  showError(error) {
    this.numberHint.textContent = error === "" ? "16 characters, A-Z and 0-9" : error;
    this.numberHint.classList.toggle("field-error", error !== "");
    this.numberField.classList.toggle("invalid", error !== "");
  }

  grow() {
    this.nameField.style.height = "auto";
    this.nameField.style.height = `${this.nameField.scrollHeight}px`;
  }

  save() {
    const number = normalizeNumber(this.numberField.value);
    const name = this.nameField.value.trim();
    if (!this.check()) return;
    const stored = this.cards.get(number);
    const record = { ...(this.editing && stored ? structuredClone(stored) : {}), name, iccid: this.iccidField.value };
    this.send(this.editing ? "update-card" : "add-card", { cardNumber: number, record });
    this.dialog.close();
    this.leaveLinkMode();
  }

  cancel() {
    this.dialog.close();
    this.leaveLinkMode();
  }

  // ---- removal ----

  confirmRemove(number) {
    const dialog = h("dialog", { class: "dialog confirm-dialog" });
    const close = () => {
      dialog.close();
      dialog.remove();
    };
    replaceChildren(
      dialog,
      h(
        "div",
        { class: "dialog-body" },
        h("h3", { class: "dialog-title" }, "Remove card"),
        h("p", { class: "dialog-message" }, `Remove card "${number}" from the configuration? This cannot be undone.`),
        h(
          "div",
          { class: "dialog-actions" },
          h("button", { type: "button", class: "button button-flat", onclick: close }, "Cancel"),
          h(
            "button",
            {
              type: "button",
              class: "button button-black",
              onclick: () => {
                close();
                this.send("delete-card", { cardNumber: number });
              },
            },
            "Remove",
          ),
        ),
      ),
    );
    // Neither a click beside it nor Escape dismisses the confirmation.
    dialog.addEventListener("cancel", (event) => event.preventDefault());
    this.element.append(dialog);
    dialog.showModal();
  }
}
