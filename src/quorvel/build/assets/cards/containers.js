// Container cards: the cards that hold and arrange other cards. A card's
// inner cards come under "content" (one object or an array) or, for the
// split pane, inside "data".

import { register, render, el, applySx, cssLength, safeUrl } from "../core.js";
import { icon, iconButton, keepClear, openLayer, reducedMotion } from "../widgets.js";

let ids = 0;
const freshId = (kind) => `quor-${kind}-${++ids}`;

// A panel that slides in from an edge over a dimming backdrop. While open
// it keeps focus inside; it closes on the backdrop, its close button and
// Escape, and gives focus back to what opened it.
function slidingPanel({ edge, size, title, sxPanel, sxContainer, body }) {
  const horizontal = edge === "left" || edge === "right";
  const side = ["left", "right", "top", "bottom"].includes(edge) ? edge : "left";
  const heading = title ? el("h2", { class: "quor-panel-title", id: freshId("panel") }, String(title)) : el("span");
  const panel = el("div", { class: `quor-panel from-${side}`, role: "dialog", "aria-modal": "true",
    "aria-labelledby": title ? heading.id : null, "aria-label": title ? null : "Panel", tabindex: "-1" },
    el("div", { class: "quor-panel-head" }, heading,
      el("button", { type: "button", class: "quor-close", "aria-label": "Close" }, "×")),
    el("div", { class: "quor-panel-body" }, body));
  if (size) panel.style[horizontal ? "width" : "height"] = size;
  applySx(panel, sxPanel);
  const container = el("div", { class: "quor-panel-container", hidden: true }, el("div", { class: "quor-backdrop" }), panel);
  applySx(container, sxContainer);
  let release = null;
  const close = () => {
    container.hidden = true;
    container.classList.remove("open");
    release?.();
    release = null;
  };
  const open = () => {
    if (!container.hidden) return;
    container.hidden = false;
    requestAnimationFrame(() => container.classList.add("open"));
    release = openLayer(panel, { close, trap: true });
    panel.querySelector(".quor-close").focus({ preventScroll: true });
  };
  container.querySelector(".quor-backdrop").addEventListener("click", close);
  panel.querySelector(".quor-close").addEventListener("click", close);
  return { container, open, close, toggle: () => (container.hidden ? open() : close()) };
}

// A pop-up beside its button (tray, floating content): Escape closes it
// and focus goes back to the button.
function popup(button, body, onChange) {
  let release = null;
  const set = (open) => {
    body.hidden = !open;
    button.setAttribute("aria-expanded", String(open));
    onChange?.(open);
    if (open) release = openLayer(body.parentElement, { close: () => set(false) });
    else { release?.(true); release = null; }
  };
  button.addEventListener("click", () => set(body.hidden));
  return set;
}

const interactive = "a, button, input, select, textarea, label, summary, [contenteditable], [tabindex]";

// With reduced motion asked for, the pane flashes its outline instead.
function shake(node, payload) {
  const p = payload && typeof payload === "object" ? payload : {};
  const times = Math.max(1, Math.trunc(Number(p.times ?? 3)) || 1);
  const total = Math.max(1, Number(p.duration ?? 1000) || 1000);
  const amplitude = Number(p.amplitude ?? 2) || 2;
  const delay = Number(p.delay ?? 0) * 1000 || 0;
  node.dataset.shaken = String(Number(node.dataset.shaken ?? 0) + 1);
  if (reducedMotion()) {
    node.animate([{ boxShadow: "0 0 0 3px #b3261e" }, { boxShadow: "0 0 0 3px transparent" }], { duration: Math.min(total, 800), delay });
    return;
  }
  node.animate([
    { transform: "translateX(0)" },
    { transform: `translateX(${-amplitude}px) rotate(${-amplitude / 4}deg)` },
    { transform: `translateX(${amplitude}px) rotate(${amplitude / 4}deg)` },
    { transform: "translateX(0)" },
  ], { duration: total / times, iterations: times, delay, easing: "ease-in-out" });
}

// The fetch buttons of a fetch cluster are its requests: a change of a
// value inside the cluster repeats its first fetch button's request, a
// moment later. One user action sends one request: a change made on the
// way to one of the cluster's own buttons (the field loses focus to the
// button that is being pressed or was reached by Tab) waits for that
// button, whose press sends the request; the repeat goes only if focus
// leaves the button unpressed. A request of the cluster's buttons takes the
// place of a repeat still waiting.
function watchCluster(group) {
  let timer = null, waiting = false;
  const ownButton = (node) => {
    const button = node?.closest?.("[data-card='FetchtriggerCard'] button");
    return button && button.closest("[data-card='FetchclusterCard']") === group ? button : null;
  };
  const later = () => {
    clearTimeout(timer);
    timer = setTimeout(repeat, 250);
  };
  const repeat = () => {
    if (!waiting || ownButton(document.activeElement)) return;
    group.querySelector("[data-card='FetchtriggerCard'] button")?.click();
  };
  group.addEventListener("change", (event) => {
    if (event.target.closest("[data-card='FetchclusterCard']") !== group) return;
    waiting = true;
    later();
  });
  group.addEventListener("click", (event) => {
    if (ownButton(event.target)) waiting = false;
  });
  group.addEventListener("focusout", (event) => {
    if (waiting && ownButton(event.target) && !ownButton(event.relatedTarget)) later();
  });
}

function carousel(data, content, ctx) {
  const slides = (Array.isArray(content) ? content : [content]).filter((item) => item !== undefined);
  const track = el("div", { class: "quor-track" },
    slides.map((slide, i) => el("div", { class: "quor-slide", role: "group", "aria-roledescription": "slide", "aria-label": `${i + 1} / ${slides.length}` }, render(slide, ctx))));
  const viewport = el("div", { class: "quor-viewport" }, track);
  const dots = el("div", { class: "quor-dots", hidden: data.showDots === false || slides.length < 2 },
    slides.map((_, i) => el("button", { type: "button", class: "quor-dot", "aria-label": `Slide ${i + 1}` }, el("span", { "aria-hidden": "true" }))));
  const prev = el("button", { type: "button", class: "quor-arrow prev", "aria-label": "Previous" }, "‹");
  const next = el("button", { type: "button", class: "quor-arrow next", "aria-label": "Next" }, "›");
  const node = el("div", { class: "quor-carousel", "aria-roledescription": "carousel" }, viewport, prev, next, dots);
  let index = 0;
  // Right to left, the slides run leftwards: the track moves the other way.
  const rtl = () => getComputedStyle(node).direction === "rtl";
  const show = (i) => {
    const n = slides.length;
    if (!n) return;
    index = data.infinite === false ? Math.min(Math.max(i, 0), n - 1) : ((i % n) + n) % n;
    track.style.transform = `translateX(${(rtl() ? 100 : -100) * index}%)`;
    slides.forEach((_, k) => track.children[k].toggleAttribute("inert", k !== index));
    [...dots.children].forEach((dot, k) => dot.setAttribute("aria-current", k === index ? "true" : "false"));
    prev.disabled = data.infinite === false && index === 0;
    next.disabled = data.infinite === false && index === n - 1;
    node.dataset.index = String(index);
  };
  prev.addEventListener("click", () => show(index - 1));
  next.addEventListener("click", () => show(index + 1));
  [...dots.children].forEach((dot, k) => dot.addEventListener("click", () => show(k)));
  // Swiping (touch) and dragging (mouse).
  let start = null;
  viewport.addEventListener("pointerdown", (event) => {
    const allowed = event.pointerType === "mouse" ? data.draggable !== false : data.swipeable !== false;
    if (allowed && !event.target.closest(interactive)) start = event.clientX;
  });
  viewport.addEventListener("pointerup", (event) => {
    if (start === null) return;
    const moved = event.clientX - start;
    start = null;
    if (Math.abs(moved) > 40) show(index + ((moved < 0) !== rtl() ? 1 : -1));
  });
  if (data.autoPlay !== false && slides.length > 1) {
    let paused = false;
    node.addEventListener("mouseenter", () => { paused = true; });
    node.addEventListener("mouseleave", () => { paused = false; });
    node.addEventListener("focusin", () => { paused = true; });
    node.addEventListener("focusout", (event) => { if (!node.contains(event.relatedTarget)) paused = false; });
    const timer = setInterval(() => {
      if (!node.isConnected) return clearInterval(timer);
      if (!paused && !document.hidden) show(index + 1);
    }, 5000);
  }
  if (slides.length < 2) { prev.hidden = true; next.hidden = true; }
  show(0);
  return node;
}

const TRAY_NAMES = { left: "Left panel", right: "Right panel", top: "Top panel", bottom: "Bottom panel" };

function glidetray(data, content, ctx) {
  const side = ["left", "right", "top", "bottom"].includes(data.defaultSide) ? data.defaultSide : "left";
  const anchor = data.defaultAnchor && typeof data.defaultAnchor === "object" ? data.defaultAnchor : { start: "50%" };
  const closedIcon = icon(data.closedIconUrl, "Open");
  const openedIcon = icon(data.openedIconUrl, "Close");
  // The toggle keeps one name, the panel it shows, and says by
  // aria-expanded whether the panel is open.
  const toggle = el("button", { type: "button", class: "quor-tray-toggle", "aria-expanded": "false", "aria-label": TRAY_NAMES[side] },
    closedIcon ?? el("span", { class: "closed", "aria-hidden": "true" }, "☰"), openedIcon ?? el("span", { class: "opened", "aria-hidden": "true" }, "✕"));
  const body = el("div", { class: "quor-tray-body", hidden: true }, render(content, ctx));
  body.style.padding = cssLength(data.padding) ?? "0";
  const node = el("div", { class: `quor-tray side-${side}` }, toggle, body);
  const along = side === "left" || side === "right" ? ["top", "bottom"] : ["left", "right"];
  if (anchor.start !== undefined) node.style[along[0]] = cssLength(anchor.start);
  else if (anchor.end !== undefined) node.style[along[1]] = cssLength(anchor.end);
  popup(toggle, body, (open) => node.classList.toggle("open", open));
  return node;
}

function splitpane(data, content, ctx) {
  const upper = el("div", { class: "quor-split-upper" }, render(data.upperContent, ctx));
  const lower = el("div", { class: "quor-split-lower" }, render(data.bottomContent, ctx));
  // A focusable separator. Its value is where it stands along the way it
  // can move, in percent: 0 with the upper part at its least, 100 with the
  // lower part at its least (24 px, or its padding if that is more).
  const divider = el("div", { class: "quor-split-divider", role: "separator", "aria-orientation": "horizontal", tabindex: "0",
    "aria-label": "Resize the upper part", "aria-valuemin": "0", "aria-valuemax": "100", "aria-valuenow": "50" });
  const node = el("div", { class: "quor-split" }, upper, divider, lower);
  const least = (part) => {
    const style = getComputedStyle(part);
    return Math.max(24, parseFloat(style.paddingTop) + parseFloat(style.paddingBottom));
  };
  const height = (part) => part.getBoundingClientRect().height;
  // The way the divider can move: the upper part's least and greatest heights.
  const way = () => [least(upper), height(upper) + height(lower) - least(lower)];
  const measure = () => {
    const [low, high] = way();
    if (high <= low) return;
    const at = Math.round((100 * (height(upper) - low)) / (high - low));
    divider.setAttribute("aria-valuenow", String(Math.min(100, Math.max(0, at))));
  };
  // Once the divider moves, the box keeps the height it has: the lower
  // part takes what the upper one leaves, and no move makes the box grow.
  const resize = (to) => {
    if (!node.style.height) node.style.height = `${node.getBoundingClientRect().height}px`;
    const [low, high] = way();
    upper.style.flexBasis = `${Math.max(low, Math.min(high, to))}px`;
    measure();
  };
  new ResizeObserver(measure).observe(upper);
  let startY = null, startHeight = 0;
  divider.addEventListener("pointerdown", (event) => {
    startY = event.clientY;
    startHeight = upper.getBoundingClientRect().height;
    divider.setPointerCapture(event.pointerId);
  });
  divider.addEventListener("pointermove", (event) => {
    if (startY === null) return;
    resize(startHeight + event.clientY - startY);
  });
  divider.addEventListener("pointerup", () => { startY = null; });
  // The keys of a separator: the arrows move it by a step, Page Up and Page
  // Down by a tenth of the two parts, Home and End to either end of its way.
  divider.addEventListener("keydown", (event) => {
    const now = height(upper);
    const [low, high] = way();
    const page = Math.max(16, (now + height(lower)) / 10);
    const moves = { ArrowUp: now - 16, ArrowDown: now + 16, PageUp: now - page, PageDown: now + page, Home: low, End: high };
    if (!Object.hasOwn(moves, event.key)) return;
    resize(moves[event.key]);
    event.preventDefault();
  });
  return node;
}

const DRAWER_SIZES = { sm: "240px", md: "360px", lg: "560px" };

function drawer(data, content, ctx) {
  const edge = data.anchor ?? "left";
  const size = DRAWER_SIZES[data.size] ?? (typeof data.size === "string" || typeof data.size === "number" ? cssLength(data.size) : DRAWER_SIZES.md);
  const panel = slidingPanel({ edge, size, title: data.title, body: render(content, ctx) });
  const iconUrl = typeof data.icon === "string" && safeUrl(data.icon) && /[./]/.test(data.icon) ? data.icon : null;
  const button = iconButton(data.title ?? "Open the panel", iconUrl, data.iconPosition, { "aria-haspopup": "dialog" });
  if (!iconUrl && data.icon) button.prepend(el("span", { class: "quor-icon-text", "aria-hidden": "true" }, data.icon === "menu" ? "☰" : String(data.icon)));
  button.addEventListener("click", panel.open);
  return el("div", { class: "quor-drawer" }, button, panel.container);
}

function glidesheet(data, content, ctx) {
  const sxMap = data.sxMap && typeof data.sxMap === "object" ? data.sxMap : {};
  const edge = data.slidingType ?? "left";
  const unit = edge === "top" || edge === "bottom" ? "vh" : "vw";
  const panel = slidingPanel({ edge, size: cssLength(data.slidingSize ?? 30, unit), title: data.buttonTitle,
    sxPanel: sxMap.panel, sxContainer: sxMap.panelContainer, body: render(content, ctx) });
  const button = iconButton(data.buttonTitle, data.buttonIconUrl, data.buttonIconPosition, { "aria-haspopup": "dialog" });
  applySx(button, sxMap.button);
  button.addEventListener("click", panel.open);
  return el("div", { class: "quor-glidesheet" }, button, panel.container);
}

function fab(data, content, ctx) {
  const sxMap = data.sxMap && typeof data.sxMap === "object" ? data.sxMap : {};
  const corner = ["top-left", "top-right", "bottom-left", "bottom-right"].includes(data.position) ? data.position : "bottom-left";
  const [vertical, horizontal] = corner.split("-");
  const pad = cssLength(data.positionPadding ?? 16) ?? "16px";
  const image = icon(data.iconUrl);
  // Named by what it does: the card's name identifies it to the page's code.
  const button = el("button", { type: "button", class: "quor-fab-button", "aria-expanded": "false", "aria-label": "Actions" },
    image ?? el("span", { "aria-hidden": "true" }, "+"));
  const area = el("div", { class: "quor-fab-content", hidden: true }, render(Array.isArray(content) ? content : [content], ctx));
  const node = el("div", { class: `quor-fab ${vertical} ${horizontal}` }, vertical === "top" ? [button, area] : [area, button]);
  node.style[vertical] = pad;
  node.style[horizontal] = pad;
  applySx(button, sxMap.button);
  applySx(area, sxMap.content);
  applySx(node, sxMap.container);
  popup(button, area);
  return node;
}

// A tip beside its own content, shown while the content is hovered or
// focused; hidden it takes no room. A tip that would leave the window goes
// below its content instead, and is moved back inside the window. Its
// sideways place is then set as its left edge: a box moved by a transform
// still widens the page by where it was laid out. The window's width is
// what the page is given (a scroll bar takes its part), measured again
// once the tip is placed: a tip that makes the page scroll leaves room for
// the scroll bar.
const SIDES = ["top", "bottom", "left", "right"];

function tooltip(data, content, ctx) {
  const sxMap = data.sxMap && typeof data.sxMap === "object" ? data.sxMap : {};
  const [side, align = "center"] = String(data.placement ?? "bottom").split("-");
  const placed = SIDES.includes(side) ? side : "bottom";
  const tip = el("span", { class: `quor-tip side-${placed} align-${align}`, role: "tooltip", id: freshId("tip") }, String(data.comment ?? ""));
  const inner = el("span", { class: "quor-tooltip-content", tabindex: "0", "aria-describedby": tip.id }, render(content, ctx));
  applySx(inner, sxMap.content);
  applySx(tip, sxMap.tooltip);
  const node = el("span", { class: "quor-tooltip" }, inner, tip);
  let release = null, hovered = false;
  const room = () => {
    const width = document.documentElement.clientWidth;
    tip.style.setProperty("--quor-room", `${width - 8}px`);
    return width;
  };
  const fit = () => {
    tip.className = `quor-tip side-${placed} align-${align}`;
    for (const property of ["left", "right", "transform"]) tip.style.removeProperty(property);
    let width = room();
    let box = tip.getBoundingClientRect();
    if (box.left < 4 || box.right > width - 4) {
      tip.className = "quor-tip side-bottom align-start";
      width = room();
      box = tip.getBoundingClientRect();
    }
    const shift = box.right > width - 4 ? width - 4 - box.right : 0;
    const back = box.left + shift < 4 ? 4 - box.left - shift : 0;
    tip.style.left = `${box.left + shift + back - node.getBoundingClientRect().left}px`;
    tip.style.right = "auto";
    // (A tip on the left or right keeps the transform that centres it
    // vertically.)
    if (!tip.matches(".side-left, .side-right")) tip.style.transform = "none";
  };
  const show = (open) => {
    if (open === node.classList.contains("open")) return;
    node.classList.toggle("open", open);
    if (open) {
      fit();
      release = openLayer(node, { close: () => show(false) });
    } else {
      release?.(false);
      release = null;
    }
  };
  node.addEventListener("mouseenter", () => { hovered = true; show(true); });
  node.addEventListener("mouseleave", () => { hovered = false; if (!node.contains(document.activeElement)) show(false); });
  node.addEventListener("focusin", () => show(true));
  node.addEventListener("focusout", (event) => { if (!hovered && !node.contains(event.relatedTarget)) show(false); });
  return node;
}

register({
  BoxCard: (data, content, ctx) => {
    const node = el("div", { class: "quor-box" }, render(content, ctx));
    const target = data.url ? safeUrl(data.url) : null;
    if (target) {
      node.classList.add("quor-clickable");
      node.setAttribute("role", "link");
      node.setAttribute("tabindex", "0");
      node.dataset.url = data.url;
      const go = (event) => {
        if (event.target !== node && event.target.closest(interactive) !== node) return;
        ctx.navigate(data.url);
      };
      node.addEventListener("click", go);
      node.addEventListener("keydown", (event) => { if (event.key === "Enter") go(event); });
    }
    return node;
  },

  TooltipCard: { ownSx: true, draw: tooltip },

  PinnedpaneCard: (data, content, ctx) => {
    const node = el("div", { class: "quor-pinned" }, render(content, ctx));
    node.style.top = cssLength(data.offsetTop ?? 10) ?? "10px";
    node.style.bottom = cssLength(data.offsetBottom ?? 10) ?? "10px";
    keepClear(node, "top");
    return node;
  },

  JigglepaneCard: {
    draw: (data, content, ctx) => el("div", { class: "quor-jiggle" }, render(content, ctx)),
    events: { shake },
  },

  FetchclusterCard: {
    draw: (data, content, ctx) => {
      const node = el("div", { class: "quor-fetchcluster" }, el("div", { class: "quor-cluster-body" }, render(content, ctx)));
      watchCluster(node);
      return node;
    },
    events: {
      changeContent: (node, payload, ctx) => {
        const content = payload && typeof payload === "object" && "content" in payload ? payload.content : payload;
        node.querySelector(".quor-cluster-body").replaceChildren(render(content, ctx));
      },
    },
  },

  SequenceCard: (data, content, ctx) =>
    el("div", { class: "quor-sequence" }, render(Array.isArray(content) ? content : [content], ctx)),

  CarouselCard: carousel,
  GlidesheetCard: { ownSx: false, draw: glidesheet },
  GlidetrayCard: glidetray,
  DrawerCard: drawer,
  SplitpaneCard: splitpane,
  FABCard: fab,

  Donebadge: (data) => el("div", { class: "quor-donebadge", role: "status" },
    el("span", { class: "quor-check", "aria-hidden": "true" }, "✓"),
    el("span", {}, data.message === null || data.message === undefined ? "Done" : String(data.message))),
});

