// Widgets that several card families share, so that no family imports
// another: icon buttons, the copy button, boxes that scroll sideways, the
// room kept clear for panes at the window's edges, and the layers that open
// over the page (dialogs, panels, menus, tips) with their keyboard rules.

import { el, safeUrl, announce, showMessage } from "./core.js";

export const icon = (url, alt = "") => {
  const src = safeUrl(url);
  return src ? el("img", { class: "quor-icon", src, alt }) : null;
};

// A button with a label and an optional icon before ("start") or after
// ("end") it.
export function iconButton(label, iconUrl, position, attrs = {}) {
  const image = icon(iconUrl);
  const text = label === null || label === undefined || label === "" ? null : el("span", {}, String(label));
  return el("button", { type: "button", class: "quor-button", ...attrs },
    position === "end" ? [text, image] : [image, text]);
}

async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    const area = el("textarea", { class: "quor-offscreen", readonly: true, "aria-hidden": "true", tabindex: "-1" });
    area.value = text;
    document.body.append(area);
    area.select();
    try {
      return document.execCommand("copy");
    } catch {
      return false;   // a browser that refuses by throwing
    } finally {
      area.remove();
    }
  }
}

// A copy the browser refuses (no clipboard permission, no fallback) is
// said at once and shown beside the button, until a later copy succeeds.
export function copyButton(label, value, data) {
  const button = iconButton(label, data.iconUrl, data.iconPosition);
  let refused = null;
  button.addEventListener("click", async () => {
    if (value === null || value === undefined || value === "") return;
    const done = await copyText(String(value));
    button.dataset.copied = done ? "yes" : "no";
    button.classList.toggle("quor-copied", done);
    if (done) {
      announce("Copied");
      if (refused && refused.area.firstChild === refused.shown) {
        refused.area.replaceChildren();
        refused.area.hidden = true;
      }
      refused = null;
    } else {
      const area = showMessage(button, "Not copied: the browser did not allow this page to use the clipboard.");
      refused = { area, shown: area.firstChild };
    }
    setTimeout(() => button.classList.remove("quor-copied"), 1500);
  });
  return button;
}

export const reducedMotion = () => matchMedia("(prefers-reduced-motion: reduce)").matches;

// A box whose content is wider than it scrolls sideways: while it does, it
// is a Tab stop, so that the arrow keys can scroll it, and a region named
// `name` (what it holds), so that a screen reader has something to say when
// focus lands on it; a box that fits is neither. Measured whenever the box
// or its content changes size.
export function scrollStop(box, name) {
  const measure = () => {
    const stop = box.scrollWidth > box.clientWidth;
    if (stop) box.tabIndex = 0;
    else box.removeAttribute("tabindex");
    for (const [key, value] of [["role", "region"], ["aria-label", name]]) {
      if (stop) box.setAttribute(key, value); else box.removeAttribute(key);
    }
  };
  const sizes = new ResizeObserver(measure);
  sizes.observe(box);
  if (box.firstElementChild) sizes.observe(box.firstElementChild);
  return box;
}

// Panes that stay in the window while the page scrolls under them (a
// title pinned to its top, a bar fixed to its bottom) would cover what
// focus scrolls into view at that edge: the page's scroll padding keeps a
// strip along each edge clear, as deep as the deepest pane there (its
// offset from the edge and its height) and the focus ring (4 px outside
// the element). Panes are measured whenever their size changes, and
// forgotten once removed. (A :has() rule on the root would find them
// without a script, but the browser then restyles more on every change
// anywhere in the page.)
const edgePanes = new Map();   // pane -> "top" | "bottom"
const FOCUS_RING = 4;
const paneSizes = new ResizeObserver(() => {
  const clear = { top: 0, bottom: 0 };
  for (const [pane, edge] of edgePanes) {
    if (!pane.isConnected) {
      edgePanes.delete(pane);
      paneSizes.unobserve(pane);
      continue;
    }
    const height = pane.getBoundingClientRect().height;
    if (height > 0) clear[edge] = Math.max(clear[edge], (parseFloat(getComputedStyle(pane)[edge]) || 0) + height + FOCUS_RING);
  }
  const root = document.documentElement.style;
  root.scrollPaddingTop = clear.top > 0 ? `${Math.ceil(clear.top)}px` : "";
  root.scrollPaddingBottom = clear.bottom > 0 ? `${Math.ceil(clear.bottom)}px` : "";
});

export function keepClear(pane, edge) {
  edgePanes.set(pane, edge);
  paneSizes.observe(pane);
}

// Layers: what opens over the page. The last one opened answers Escape;
// a trapping layer (a modal dialog, a sliding panel) keeps Tab and focus
// inside itself; a layer opened with `outside` closes on a press elsewhere.
// openLayer returns release(restore): it forgets the layer and, with
// restore, gives focus back to what had it when the layer opened, or to the
// `opener` given (an element, or a function that finds it then), when focus
// is not already somewhere else that the user chose. An opener no longer
// shown, an entry of a menu that has closed, hands focus to the button that
// shows the menu.
const FOCUSABLE = "a[href], button:not([disabled]), input:not([type=hidden]):not([disabled]), select:not([disabled]), "
  + "textarea:not([disabled]), [tabindex]:not([tabindex='-1']), [contenteditable='true']";
const layers = [];

export const focusables = (box) =>
  [...box.querySelectorAll(FOCUSABLE)].filter((node) => node.getClientRects().length > 0);

const live = () => {
  for (let i = layers.length - 1; i >= 0; i--) if (!layers[i].box.isConnected) layers.splice(i, 1);
  return layers;
};
const topTrap = () => live().findLast((layer) => layer.trap);

const shownFor = (node) => {
  if (node.getClientRects().length > 0) return node;
  const part = node.closest("[hidden][id]");
  return (part && document.querySelector(`[aria-controls="${CSS.escape(part.id)}"]`)) ?? node;
};

export function openLayer(box, { close, trap = false, outside = false, opener = null }) {
  const layer = { box, close, trap, outside, opener: opener ?? document.activeElement };
  layers.push(layer);
  return (restore = trap) => {
    const at = layers.indexOf(layer);
    if (at < 0) return;
    layers.splice(at, 1);
    const focus = document.activeElement;
    const lost = !focus || focus === document.body || box.contains(focus) || !focus.isConnected;
    const opener = typeof layer.opener === "function" ? layer.opener() : layer.opener;
    if (restore && lost && opener && opener.isConnected && opener !== document.body) {
      shownFor(opener).focus({ preventScroll: true });
    }
  };
}

document.addEventListener("keydown", (event) => {
  if (event.key === "Escape" && !event.defaultPrevented) {
    const layer = live().at(-1);
    if (layer) {
      event.preventDefault();
      layer.close("escape");
    }
  } else if (event.key === "Tab") {
    const layer = topTrap();
    if (!layer) return;
    const list = focusables(layer.box);
    const focus = document.activeElement;
    const first = list[0] ?? layer.box, last = list.at(-1) ?? layer.box;
    if (!layer.box.contains(focus) || (event.shiftKey ? focus === first || focus === layer.box : focus === last)) {
      event.preventDefault();
      (event.shiftKey ? last : first).focus();
    }
  }
});

document.addEventListener("focusin", (event) => {
  const layer = topTrap();
  if (layer && !layer.box.contains(event.target)) (focusables(layer.box)[0] ?? layer.box).focus();
});

document.addEventListener("pointerdown", (event) => {
  for (const layer of [...live()].reverse()) {
    if (layer.outside && !layer.box.contains(event.target)) layer.close("outside");
  }
}, true);
