// The window's icons: our own line drawings on a 24 x 24 grid, built as SVG
// elements (no markup strings).

const SVG = "http://www.w3.org/2000/svg";

// Each icon: a list of [element, attributes].
const ICONS = {
  usb: [
    ["path", { d: "M12 3v14.5" }],
    ["path", { d: "M9.5 5.5 12 3l2.5 2.5" }],
    ["path", { d: "M12 15.5l-5.5-3V10" }],
    ["circle", { cx: "6.5", cy: "8.5", r: "1.5" }],
    ["path", { d: "M12 13l5.5-3V8.5" }],
    ["rect", { x: "16", y: "5.5", width: "3", height: "3", rx: "0.4" }],
    ["circle", { cx: "12", cy: "19.5", r: "2" }],
  ],
  card: [
    ["rect", { x: "3", y: "5", width: "18", height: "14", rx: "2.5" }],
    ["rect", { x: "6", y: "9", width: "5", height: "4", rx: "1" }],
    ["path", { d: "M14 10h4M14 13h3M6 16h8" }],
  ],
  cards: [
    ["path", { d: "M7 5.5V5a2 2 0 0 1 2-2h10a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2h-.5" }],
    ["rect", { x: "3", y: "8", width: "15", height: "12", rx: "2" }],
    ["rect", { x: "5.5", y: "11", width: "4", height: "3.2", rx: "0.8" }],
    ["path", { d: "M5.5 17h7" }],
  ],
  copy: [
    ["rect", { x: "8.5", y: "8.5", width: "11.5", height: "11.5", rx: "2" }],
    ["path", { d: "M15.5 8.5V6a2 2 0 0 0-2-2H6a2 2 0 0 0-2 2v7.5a2 2 0 0 0 2 2h2.5" }],
  ],
  link: [
    ["rect", { x: "2.5", y: "9", width: "11", height: "6", rx: "3", transform: "rotate(-45 8 12)" }],
    ["rect", { x: "10.5", y: "9", width: "11", height: "6", rx: "3", transform: "rotate(-45 16 12)" }],
  ],
  plus: [["path", { d: "M12 5v14M5 12h14" }]],
  close: [["path", { d: "M6.5 6.5l11 11M17.5 6.5l-11 11" }]],
  trash: [
    ["path", { d: "M4 7h16" }],
    ["path", { d: "M9.5 7V4.5h5V7" }],
    ["path", { d: "M6 7l1 12.5a1.5 1.5 0 0 0 1.5 1.5h7a1.5 1.5 0 0 0 1.5-1.5L18 7" }],
    ["path", { d: "M10 11v6M14 11v6" }],
  ],
};

// An icon element of the given pixel size, drawn in the current text colour.
export function icon(name, size = 20) {
  const svg = document.createElementNS(SVG, "svg");
  svg.setAttribute("viewBox", "0 0 24 24");
  svg.setAttribute("width", String(size));
  svg.setAttribute("height", String(size));
  svg.setAttribute("fill", "none");
  svg.setAttribute("stroke", "currentColor");
  svg.setAttribute("stroke-width", "1.8");
  svg.setAttribute("stroke-linecap", "round");
  svg.setAttribute("stroke-linejoin", "round");
  svg.setAttribute("aria-hidden", "true");
  svg.setAttribute("class", `icon icon-${name}`);
  for (const [tag, attrs] of ICONS[name]) {
    const part = document.createElementNS(SVG, tag);
    for (const [key, value] of Object.entries(attrs)) part.setAttribute(key, value);
    svg.append(part);
  }
  return svg;
}
