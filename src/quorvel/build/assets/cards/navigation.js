// Navigation cards: the navigation bar, the side menu and the bottom bar
// (each around the page content it wraps), and the page stepper. Links go
// through the URL check; page paths are routed inside the application.

import { register, render, el, applySx, safeUrl, imageUrl, isCard } from "../core.js";
import { keepClear, openLayer } from "../widgets.js";

const styles = (value) => (value && typeof value === "object" ? value : {});

function anchor(href, attrs, ...children) {
  const target = safeUrl(href);
  return el("a", { ...attrs, href: target ? href : null, "aria-disabled": target ? null : "true" }, ...children);
}

// The drop-down of a link: its content mapping, shown as entries (an entry
// whose value is an address becomes a link).
let lists = 0;

function dropdown(spec, ctx) {
  const content = styles(spec.content);
  const options = styles(spec.options);
  const list = el("div", { class: "quor-dropdown", id: `quor-dropdown-${++lists}`, hidden: true },
    Object.entries(content).map(([key, value]) => {
      if (typeof value === "string" && safeUrl(value) && /^(\/|\.|https?:|mailto:)/.test(value)) return anchor(value, {}, key);
      if (isCard(value)) return el("div", {}, render(value, ctx));
      return el("div", {}, typeof value === "object" ? `${key}` : `${key}: ${value}`);
    }));
  if (options.shiftX) list.style.marginLeft = options.shiftX;
  if (options.shiftY) list.style.marginTop = options.shiftY;
  return list;
}

function linkItem(link, ctx, extraSx) {
  if (link && isCard(link.content)) {
    return el("div", { class: `quor-nav-item align-${link.align ?? "center"}`, "data-link": link.id ?? null }, render(link.content, ctx));
  }
  const l = styles(link);
  const image = imageUrl(l.active && l.altImageUrl ? l.altImageUrl : l.imageUrl ?? l.altImageUrl);
  const a = anchor(l.href, { class: `quor-nav-link${l.active ? " active" : ""}`, "data-link": l.id ?? null, "aria-current": l.active ? "page" : null },
    image ? el("img", { class: "quor-icon", src: image, alt: "" }) : null,
    el("span", {}, String(l.title ?? l.id ?? "")),
    l.count === null || l.count === undefined ? null : el("span", { class: "quor-count" }, String(l.count)));
  applySx(a, extraSx);
  applySx(a, l.sx);
  const item = el("div", { class: `quor-nav-item align-${["left", "right", "center"].includes(l.align) ? l.align : "center"}` }, a);
  if (l.dropdown && typeof l.dropdown === "object") {
    // A disclosure: the button shows and hides the list; Escape, a press
    // outside the item and focus moving on from the button and the list
    // close it.
    const list = dropdown(l.dropdown, ctx);
    const toggle = el("button", { type: "button", class: "quor-dropdown-toggle", "aria-expanded": "false", "aria-controls": list.id,
      "aria-label": `${l.title ?? l.id} menu` }, el("span", { "aria-hidden": "true" }, "▾"));
    let release = null;
    const set = (open, restore = false) => {
      if (open === !list.hidden) return;
      list.hidden = !open;
      toggle.setAttribute("aria-expanded", String(open));
      if (open) release = openLayer(item, { close: (why) => set(false, why === "escape"), outside: true });
      else { release?.(restore); release = null; }
    };
    toggle.addEventListener("click", () => set(list.hidden));
    // (Focus going nowhere, as on a press on an entry's text, leaves it open.)
    const leave = (event) => {
      const to = event.relatedTarget;
      if (to && to !== toggle && !list.contains(to)) set(false);
    };
    toggle.addEventListener("focusout", leave);
    list.addEventListener("focusout", leave);
    item.append(toggle, list);
    const follow = Boolean(styles(l.dropdown.options).followCursor);
    item.addEventListener("mouseenter", () => { if (follow) set(true); });
    item.addEventListener("mouseleave", () => { if (follow) set(false); });
  }
  return item;
}

function navigationBar(data, content, ctx) {
  const sxMap = styles(data.sxMap);
  const groups = { left: [], center: [], right: [] };
  for (const link of Array.isArray(data.links) ? data.links : []) {
    const align = ["left", "right", "center"].includes(link?.align) ? link.align : "center";
    groups[align].push(linkItem(link, ctx));
  }
  const priority = ["left", "right", "center"].includes(data.alignPriority) ? data.alignPriority : "center";
  const nav = el("nav", { class: `quor-navbar priority-${priority}`, "aria-label": "Main" },
    ["left", "center", "right"].map((side) => el("div", { class: `quor-nav-group ${side}` }, groups[side])));
  applySx(nav, sxMap.nav);
  const node = el("div", { class: "quor-navigation" }, nav, el("div", { class: "quor-nav-page" }, render(content, ctx)));
  applySx(node, sxMap.root);
  return node;
}

function sideMenu(data, content, ctx) {
  const menu = el("nav", { class: "quor-sidemenu", "aria-label": "Side menu" }, (Array.isArray(data.links) ? data.links : []).map((link) => linkItem(link, ctx)));
  return el("div", { class: "quor-flank" }, menu, el("div", { class: "quor-flank-page" }, render(content, ctx)));
}

function bottomBar(data, content, ctx) {
  const sxMap = styles(data.sxMap);
  const links = (Array.isArray(data.links) ? data.links : []).map((link) => {
    const item = linkItem({ ...link, imageUrl: link.altImageUrl, altImageUrl: null }, ctx, link.active ? { ...sxMap.link, ...sxMap.active } : sxMap.link);
    return item;
  });
  const nav = el("nav", { class: "quor-bottombar", "aria-label": "Bottom bar" }, links);
  applySx(nav, sxMap.nav);
  keepClear(nav, "bottom");
  const page = el("div", { class: "quor-bottom-page" }, render(content, ctx));
  applySx(page, sxMap.page);
  return el("div", { class: "quor-thumbbar" }, page, nav);
}

function stepper(data) {
  const total = Math.max(0, Math.trunc(Number(data.totalPages)) || 0);
  const current = Math.trunc(Number(data.currentPage)) || 1;
  const template = typeof data.urlConstructor === "string" ? data.urlConstructor : "/?page={value}";
  const href = (n) => template.split("{value}").join(String(n));
  const item = (n, label, aria) => (n < 1 || n > total
    ? el("span", { class: "quor-step disabled", "aria-hidden": "true" }, label)
    : anchor(href(n), { class: `quor-step${n === current ? " current" : ""}`, "aria-current": n === current ? "page" : null, "aria-label": aria ?? `Page ${n}` }, label));
  // Pages shown: the first, the last and two either side of the current one.
  const shown = [];
  for (let n = 1; n <= total; n++) {
    if (n === 1 || n === total || Math.abs(n - current) <= 2) shown.push(n);
    else if (shown.at(-1) !== "…") shown.push("…");
  }
  return el("nav", { class: "quor-stepper", "aria-label": "Pages" },
    item(current - 1, "‹", "Previous page"),
    shown.map((n) => (n === "…" ? el("span", { class: "quor-step gap" }, "…") : item(n, String(n)))),
    item(current + 1, "›", "Next page"));
}

register({
  NavigationCard: { ownSx: false, draw: navigationBar },
  FlankmenuCard: sideMenu,
  ThumbbarCard: bottomBar,
  Leafstepper: stepper,
});
