// The page asks for all its modules and fonts at once: index.html preloads
// exactly the modules that its entry imports, directly or not, and the fonts
// that its style sheet uses.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { dirname, join, normalize, relative } from "node:path";
import { fileURLToPath } from "node:url";

const UI = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "..", "ui");
const read = (path) => readFileSync(join(UI, path), "utf8");
const links = (html, rel) => Array.from(html.matchAll(new RegExp(`<link rel="${rel}" href="([^"]+)"[^>]*>`, "g")), (m) => m[1]);

// Every module reachable from `entry` through static imports, as paths below ui/.
function imported(entry) {
  const found = new Set();
  const todo = [entry];
  while (todo.length > 0) {
    const path = todo.pop();
    if (found.has(path)) continue;
    found.add(path);
    for (const m of read(path).matchAll(/^\s*import\s[^;]*?from\s+"([^"]+)";/gms)) {
      todo.push(relative(UI, normalize(join(UI, dirname(path), m[1]))));
    }
  }
  return found;
}

test("every module of the page is preloaded, and nothing else", () => {
  const html = read("index.html");
  const entry = html.match(/<script type="module" src="([^"]+)"><\/script>/)[1];
  const modules = imported(entry);
  assert.ok(modules.size > 5, `the import walk found only ${[...modules]}`);
  assert.deepEqual(new Set(links(html, "modulepreload")), modules);
});

test("the fonts of the style sheet are preloaded", () => {
  const fonts = Array.from(read("style.css").matchAll(/src: url\("([^"]+)"\)/g), (m) => m[1]);
  assert.ok(fonts.length > 0);
  assert.deepEqual(new Set(links(read("index.html"), "preload")), new Set(fonts));
  for (const font of fonts) assert.ok(readFileSync(join(UI, font)).length > 0, font);
});
