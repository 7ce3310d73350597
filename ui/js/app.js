// App: the root. MainLayout holds the routed page and the window-wide
// notices; the route "/" shows IndexPage (TachoMainComponent), every other
// path ErrorNotFound. Routes live in the fragment of the page address.

import { h, replaceChildren } from "./dom.js";
import { Notices } from "./notices.js";
import { TachoMain } from "./tacho_main.js";

const ACCESS_MS = 999000;
const ACCESS_TEXT =
  "The application cannot access the directory '~/Documents/vqt' and cannot continue to operate. " +
  "Perhaps such a directory has already been created by another version of the program, therefore it has local " +
  "access restrictions. A possible solution may be: rename the current directory, for example, to vqt1 and restart " +
  "the application. It will create a new directory with the necessary access rights.";

// The route of a page address fragment: "#/" and no fragment are "/".
export function routeOf(hash) {
  const path = hash.startsWith("#") ? hash.slice(1) : hash;
  return path === "" ? "/" : path;
}

class IndexPage {
  constructor(context) {
    this.main = new TachoMain(context);
    this.element = h("div", { class: "index-page" }, this.main.element);
    this.main.start();
  }
  destroy() {
    this.main.destroy();
  }
}

class ErrorNotFound {
  constructor() {
    this.element = h(
      "div",
      { class: "not-found" },
      h("div", { class: "not-found-code" }, "404"),
      h("div", { class: "not-found-text" }, "Oops. Nothing here..."),
      h("button", { type: "button", class: "button not-found-home", onclick: () => (location.hash = "#/") }, "Go Home"),
    );
  }
  destroy() {}
}

class MainLayout {
  constructor(root, bridge) {
    this.bridge = bridge;
    this.container = h("div", { class: "page-container" });
    replaceChildren(root, this.container);
    this.notices = new Notices(root);
    try {
      Promise.resolve(bridge.listen("global-notification", (message) => this.onNotification(message?.payload))).catch(
        (error) => console.error("Failed to listen to global-notification:", error),
      );
    } catch (error) {
      console.error("Failed to listen to global-notification:", error);
    }
  }

  onNotification(payload) {
    if (payload === null || typeof payload !== "object" || Array.isArray(payload)) return;
    const type = typeof payload.notification_type === "string" ? payload.notification_type : "";
    if (type === "access") {
      this.notices.show(ACCESS_TEXT, { kind: "error", timeout: ACCESS_MS });
    } else if (type !== "version") {
      console.log("global-notification: unknown type:", type);
    }
  }

  show(page) {
    this.page?.destroy();
    this.page = page;
    replaceChildren(this.container, page.element);
    window.scrollTo(0, 0);
  }
}

// Starts the window in `root` with the shell bridge.
export function startApp(root, bridge) {
  const layout = new MainLayout(root, bridge);
  let current = null;
  const route = () => {
    const path = routeOf(location.hash);
    if (path === current) return;
    current = path;
    layout.show(path === "/" ? new IndexPage({ bridge, notices: layout.notices }) : new ErrorNotFound());
  };
  window.addEventListener("hashchange", route);
  route();
  return layout;
}
