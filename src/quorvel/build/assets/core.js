// The renderer core: turns card JSON objects ({"card", "content", "data"})
// into DOM nodes through a registry of card modules, one module per card
// family. The core knows no card: a family registers, per card name,
//
//   draw(data, content, ctx, card) -> Node    the card's element
//   events: { eventName(element, payload, ctx) }   live events it applies
//   ownSx: true                                   the card places "sx" itself
//
// Every drawn element carries data-card (its card name) and, for a named
// card, data-name and id: live events, AJAX answers and fetch buttons find
// cards by name. Untrusted text reaches the page only as text, through
// sanitizeHtml (HTML and Markdown) or through safeUrl (links).

export const registry = new Map();

export function register(family) {
  for (const [name, entry] of Object.entries(family)) {
    registry.set(name, typeof entry === "function" ? { draw: entry } : entry);
  }
}

export const isCard = (value) =>
  value !== null && typeof value === "object" && !Array.isArray(value) && typeof value.card === "string";

// el("div", {class: "x"}, child, "text", null) -- attributes with null,
// undefined or false values are left out; null children are skipped.
export function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs ?? {})) {
    if (value === null || value === undefined || value === false) continue;
    node.setAttribute(key, value === true ? "" : String(value));
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : String(child));
  }
  return node;
}

// sx / sxMap entries: camelCase CSS properties to inline styles. A number
// is a length in pixels except for the unitless properties.
const UNITLESS = new Set(["zIndex", "fontWeight", "lineHeight", "opacity", "flex", "flexGrow",
  "flexShrink", "order", "zoom", "columnCount", "gridRow", "gridColumn"]);

export function cssName(key) {
  if (key.startsWith("--")) return key;
  return key.replace(/^(Webkit|Moz|ms)(?=[A-Z])/, "-$1").replace(/[A-Z]/g, (c) => "-" + c.toLowerCase()).toLowerCase();
}

export function applySx(node, sx) {
  if (!node || !node.style || !sx || typeof sx !== "object") return node;
  for (const [key, value] of Object.entries(sx)) {
    if (value === null || value === undefined || typeof value === "object" || typeof value === "boolean") continue;
    const text = typeof value === "number" && value !== 0 && !UNITLESS.has(key) ? `${value}px` : String(value);
    node.style.setProperty(cssName(key), text);
  }
  return node;
}

// A length given as a number (pixels) or as a CSS text.
export const cssLength = (value, unit = "px") =>
  value === null || value === undefined || value === "" ? null : typeof value === "number" ? `${value}${unit}` : String(value);

// The one URL check: http(s), mailto and relative addresses pass (resolved
// against the page); anything else (javascript:, data:, vbscript:...) gives
// null.
const SAFE_PROTOCOLS = new Set(["http:", "https:", "mailto:"]);

export function safeUrl(value) {
  if (typeof value !== "string" || value.trim() === "") return null;
  let url;
  try { url = new URL(value, document.baseURI); } catch { return null; }
  return SAFE_PROTOCOLS.has(url.protocol) ? url.href : null;
}

// Image sources: what safeUrl lets through, and inline raster images
// (data:image/... as a page makes them from an image in memory).
export function imageUrl(value) {
  if (typeof value === "string" && /^data:image\/(png|jpe?g|gif|webp|bmp|avif);base64,[a-z0-9+/=\s]*$/i.test(value.trim())) return value.trim();
  return safeUrl(value);
}

// Vendored libraries load on first use only.
const vendorBase = new URL("./vendor/", import.meta.url);
const loaded = new Map();

export function loadModule(file) {
  if (!loaded.has(file)) loaded.set(file, import(new URL(file, vendorBase).href));
  return loaded.get(file);
}

export function loadScript(file, globalName) {
  if (!loaded.has(file)) {
    loaded.set(file, new Promise((resolve, reject) => {
      const script = el("script", { src: new URL(file, vendorBase).href });
      script.onload = () => resolve(window[globalName]);
      script.onerror = () => reject(new Error(`could not load ${file}`));
      document.head.append(script);
    }));
  }
  return loaded.get(file);
}

// The one sanitising function for untrusted HTML: DOMPurify with an allowed
// tag list (given by the card family that shows the HTML), event-handler and
// style attributes dropped, no script, style, frame or form elements, and
// every link and source address through safeUrl.
let purifierReady = null;

async function purifier() {
  if (!purifierReady) {
    purifierReady = loadModule("purify.es.js").then(({ default: DOMPurify }) => {
      DOMPurify.addHook("uponSanitizeAttribute", (node, hook) => {
        const name = hook.attrName;
        // No handlers; and no field names or form owners, so that shown
        // markup adds nothing to what the page's form posts.
        if (name.startsWith("on") || ["srcdoc", "formaction", "name", "form"].includes(name)) hook.keepAttr = false;
        else if (["href", "src", "action", "xlink:href", "poster", "background"].includes(name)
                 && safeUrl(hook.attrValue) === null) hook.keepAttr = false;
      });
      DOMPurify.addHook("afterSanitizeAttributes", (node) => {
        if (node.tagName === "A" && node.getAttribute("target") === "_blank") node.setAttribute("rel", "noopener noreferrer");
      });
      return DOMPurify;
    });
  }
  return purifierReady;
}

export async function sanitizeHtml(html, allowedTags) {
  const DOMPurify = await purifier();
  const options = { RETURN_DOM_FRAGMENT: true, FORBID_TAGS: ["script", "style", "iframe", "object", "embed", "frame", "frameset", "base", "meta", "link", "form"], FORBID_ATTR: ["srcdoc", "formaction", "style"],
    // data-* attributes would let markup pass for a drawn card (data-card,
    // data-name) that events and answers look for.
    ALLOW_DATA_ATTR: false };
  if (allowedTags) options.ALLOWED_TAGS = allowedTags;
  return DOMPurify.sanitize(String(html ?? ""), options);
}

// Rendering.
export function placeholder(cardName, why) {
  return el("div", { class: "quor-unknown", role: "note" },
    el("b", {}, cardName === undefined ? "not a card" : String(cardName)), why ?? " — this card type is not known to the frontend");
}

export function render(node, ctx) {
  if (Array.isArray(node)) {
    const fragment = document.createDocumentFragment();
    for (const item of node) fragment.append(render(item, ctx));
    return fragment;
  }
  if (node === null || node === undefined) return document.createTextNode("");
  if (!isCard(node)) {
    if (typeof node === "string" || typeof node === "number") return document.createTextNode(String(node));
    return placeholder(undefined, `: ${JSON.stringify(node).slice(0, 120)}`);
  }
  const data = node.data !== null && typeof node.data === "object" ? node.data : {};
  const entry = registry.get(node.card);
  let dom;
  if (!entry) {
    dom = placeholder(node.card);
  } else {
    try {
      dom = entry.draw(data, node.content, ctx, node);
    } catch (error) {
      console.warn(`card ${node.card} could not be drawn`, error);
      dom = placeholder(node.card, ` could not be drawn: ${error.message}`);
    }
  }
  if (!(dom instanceof Element)) return dom ?? document.createTextNode("");
  dom.dataset.card = node.card;
  dom.quor = { card: node, data };
  const name = data.name;
  if (typeof name === "string" && name !== "") {
    dom.dataset.name = name;
    if (!dom.id) dom.id = name;
  }
  if (entry && !entry.ownSx) applySx(dom, data.sx);
  if (entry && entry.events && ctx && ctx.live && typeof name === "string") ctx.live.listen(name, data, Object.keys(entry.events));
  return dom;
}

export function findCards(name, root = document) {
  return [...root.querySelectorAll(`[data-name="${CSS.escape(String(name))}"]`)];
}

// An answer card replaces every drawn card of the same name; false when
// the page has no such card.
function placeCard(card, ctx) {
  const name = card.data && card.data.name;
  if (typeof name !== "string" || name === "") return [];
  return findCards(name, ctx.root).map((target) => {
    const node = render(card, ctx);
    target.replaceWith(node);
    return node;
  });
}

export const replaceCard = (card, ctx) => placeCard(card, ctx).length > 0;

// Apply a live event to the drawn card(s) of that name.
export function applyEvent(name, event, payload, ctx) {
  for (const target of findCards(name, ctx.root)) {
    const entry = registry.get(target.dataset.card);
    const apply = entry && entry.events && Object.hasOwn(entry.events, event) ? entry.events[event] : null;
    if (apply) apply(target, payload, ctx);
  }
}

// Announcements for screen readers: two live regions, polite and urgent,
// that exist from the start (a region made together with its first
// message is often not read). Each message is a new line in its region;
// the last few are kept. Only the new line is read: a status or alert
// region is otherwise read whole on every change, and would say the
// earlier lines again.
const regions = {
  polite: el("div", { class: "quor-sr-only", id: "quor-announce", role: "status", "aria-live": "polite",
    "aria-atomic": "false", "aria-relevant": "additions" }),
  urgent: el("div", { class: "quor-sr-only", id: "quor-announce-urgent", role: "alert", "aria-live": "assertive",
    "aria-atomic": "false", "aria-relevant": "additions" }),
};
document.body.append(regions.polite, regions.urgent);

export function announce(text, urgent = false) {
  const said = String(text ?? "").replace(/\s+/g, " ").trim();
  if (!said) return;
  const region = urgent ? regions.urgent : regions.polite;
  region.append(el("p", {}, said.length > 400 ? said.slice(0, 400) + "…" : said));
  while (region.childElementCount > 3) region.firstElementChild.remove();
}

// Read out what drawn nodes show. Nodes whose content arrives later
// (sanitised markup) hold the promise of it in `settled`: they are read
// once it is there.
export function announceNodes(nodes) {
  const pending = nodes.flatMap((node) => (node instanceof Element ? [node, ...node.querySelectorAll("[data-html]")] : []));
  return Promise.all(pending.map((node) => node.settled)).then(() => announce(nodes.map((node) => node.textContent).join(" ")));
}

// "Beside the control": the answer area that follows a control.
const answers = new WeakMap();

export function answerArea(control) {
  let area = answers.get(control);
  if (!area || !area.isConnected) {
    area = el("div", { class: "quor-answer" });
    control.after(area);
    answers.set(control, area);
  }
  return area;
}

// Errors on screen: a new error (a failed request, fields refused before
// sending) takes away every error shown before it, so that an earlier one
// never stands beside it. Whoever shows an error says how to take it away.
const errorsShown = [];

export function clearErrors() {
  for (const clear of errorsShown.splice(0)) clear();
}

export const errorShown = (clear) => { errorsShown.push(clear); };

// An error beside a control, in place of the errors shown before it. It
// goes when a newer error comes, unless its area shows something else by
// then (an answer).
export function showErrorBeside(control, node) {
  clearErrors();
  const area = answerArea(control);
  area.className = "quor-answer error";
  area.replaceChildren(node);
  area.hidden = false;
  errorShown(() => {
    if (area.firstChild !== node) return;
    area.replaceChildren();
    area.hidden = true;
  });
  return area;
}

// An error of the frontend's own, in words.
export function showMessage(control, text) {
  announce(text, true);
  return showErrorBeside(control, el("span", {}, text));
}

// An AJAX answer: card JSON objects replace the cards of the same names;
// anything else (and any card the page does not hold) is shown beside the
// control, text as text.
export function applyAnswer(value, control, ctx) {
  const cards = Array.isArray(value) && value.length && value.every(isCard) ? value : isCard(value) ? [value] : null;
  const area = answerArea(control);
  area.className = "quor-answer";
  let shown = [];
  if (cards) {
    const rest = cards.filter((card) => {
      const placed = placeCard(card, ctx);
      shown.push(...placed);
      return placed.length === 0;
    });
    const drawn = rest.map((card) => render(card, ctx));
    area.replaceChildren(...drawn);
    shown.push(...drawn);
  } else if (value === null || value === undefined || value === "") {
    area.replaceChildren();
  } else if (typeof value === "string" || typeof value === "number" || typeof value === "boolean") {
    area.replaceChildren(el("span", { class: "quor-text" }, String(value)));
    shown = [area];
  } else {
    area.replaceChildren(el("pre", {}, JSON.stringify(value, null, 2)));
    shown = [area];
  }
  area.hidden = area.childNodes.length === 0;
  announceNodes(shown);
}
