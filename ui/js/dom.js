// A small element builder. Text is only ever inserted as text nodes: no
// markup is parsed from data anywhere in the window.

// h("div", { class: "x", role: "button", onclick: fn }, "text", child, ...)
// Attributes whose value is false, null or undefined are left out; "on..."
// keys add event listeners; "dataset" sets data-* values.
export function h(tag, attrs = {}, ...children) {
  const element = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs ?? {})) {
    if (value === false || value === null || value === undefined) continue;
    if (key.startsWith("on") && typeof value === "function") element.addEventListener(key.slice(2), value);
    else if (key === "dataset") Object.assign(element.dataset, value);
    else if (key === "class") element.className = value;
    else element.setAttribute(key, value === true ? "" : String(value));
  }
  append(element, children);
  return element;
}

export function append(element, children) {
  for (const child of children.flat(Infinity)) {
    if (child === null || child === undefined || child === false || child === "") continue;
    element.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return element;
}

// Replaces the children of `element`.
export function replaceChildren(element, ...children) {
  element.replaceChildren();
  return append(element, children);
}

// Makes a focusable role="button" element act on a click and on Enter or
// Space pressed on the element itself (not on a control inside it).
export function actAsButton(element, action) {
  element.setAttribute("role", "button");
  element.setAttribute("tabindex", "0");
  element.addEventListener("click", action);
  element.addEventListener("keydown", (event) => {
    if (event.target !== element) return;
    if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      action(event);
    }
  });
  return element;
}
