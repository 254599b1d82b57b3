// Display cards: HTML and Markdown embeds (sanitised), images, Lottie
// animations, progress rings and bars, lazy content, the URL-driven modal,
// the onboarding tour, stream output, page configuration, clipboard, and
// the custom and empty cards.

import { register, render, el, applySx, sanitizeHtml, safeUrl, imageUrl, loadModule, loadScript, isCard, announceNodes } from "../core.js";
import { copyButton, openLayer, reducedMotion, scrollStop } from "../widgets.js";

// The tags an HTML embed shows; everything else is dropped by the
// sanitiser (its text kept).
export const EMBED_TAGS = ["p", "div", "span", "h1", "h2", "h3", "h4", "h5", "h6", "ul", "ol", "li", "a", "b", "i", "strong", "em", "#text"];
// Markdown adds what its syntax makes.
export const MARKDOWN_TAGS = [...EMBED_TAGS, "br", "hr", "code", "pre", "blockquote", "del", "img",
  "table", "thead", "tbody", "tr", "th", "td", "input"];

const styles = (value) => (value && typeof value === "object" ? value : {});
const valueOf = (payload, key) => (payload && typeof payload === "object" && key in payload ? payload[key] : payload);

// Fill `node` with sanitised markup; the node is marked ready (or failed)
// once the sanitiser has run.
export function fillHtml(node, html, tags = EMBED_TAGS) {
  node.dataset.html = "pending";
  return node.settled = sanitizeHtml(html, tags).then((fragment) => {
    node.replaceChildren(fragment);
    node.dataset.html = "ready";
  }, (error) => {
    node.replaceChildren(el("span", { class: "quor-answer error" }, `This content could not be shown (${error.message}).`));
    node.dataset.html = "failed";
  });
}

// A Markdown document's address; a GitHub page address is read from its
// raw form.
function markdownSource(address) {
  const blob = /^https:\/\/github\.com\/([^/]+)\/([^/]+)\/blob\/(.+)$/.exec(address ?? "");
  return blob ? `https://raw.githubusercontent.com/${blob[1]}/${blob[2]}/${blob[3]}` : address;
}

function showMarkdown(node, address) {
  node.dataset.html = "pending";
  node.settled = readMarkdown(node, address);
}

async function readMarkdown(node, address) {
  try {
    const source = safeUrl(markdownSource(address));
    if (!source) throw new Error("the document's address is not allowed");
    const reply = await fetch(source);
    if (!reply.ok) throw new Error(`Error ${reply.status}`);
    let text = await reply.text();
    if ((reply.headers.get("content-type") ?? "").includes("json")) {
      try { const value = JSON.parse(text); if (typeof value === "string") text = value; } catch { /* the text itself */ }
    }
    const { marked } = await loadModule("marked.esm.js");
    await fillHtml(node, marked.parse(text, { async: false }), MARKDOWN_TAGS);
    node.querySelectorAll("pre").forEach((pre) => scrollStop(pre, "Code"));
  } catch (error) {
    node.replaceChildren(el("span", { class: "quor-answer error" }, `The document could not be shown: ${error.message}`));
    node.dataset.html = "failed";
  }
}

// Progress: {value} in the label is the share of maxProgress in percent.
function percent(progress, max) {
  const p = Number(progress), m = Number(max) || 100;
  return Number.isFinite(p) ? Math.max(0, Math.min(100, (100 * p) / m)) : 0;
}
const labelOf = (label, share) => String(label ?? "{value}%").split("{value}").join(String(Math.round(share)));

// A progress figure's name: the words of its label before the value
// ("Upload: {value}%" is "Upload"), the whole label when it shows no value,
// else "Progress". The card's name is an identifier for the page's code,
// not words for its readers.
function progressName(label) {
  const text = String(label ?? "");
  const words = text.split("{value}")[0].replace(/[\s:(\-–—]+$/u, "").trim();
  return /\p{L}/u.test(words) ? words : "Progress";
}

// Gives a progress figure its setProgress(progress) (the share drawn by
// `draw`, the label, the accessible value) and shows the card's progress.
// The figure is named by its label, its value read as the label shows it.
function progressing(node, text, data, draw) {
  node.setAttribute("aria-label", progressName(data.label));
  text.setAttribute("aria-hidden", "true");
  node.setProgress = (progress) => {
    const share = percent(progress, data.maxProgress);
    draw(share);
    text.textContent = labelOf(data.label, share);
    node.setAttribute("aria-valuenow", String(progress));
    node.setAttribute("aria-valuetext", text.textContent);
    node.dataset.progress = String(progress);
  };
  node.setProgress(data.progress ?? 0);
  return node;
}

function ring(data) {
  const sxMap = styles(data.sxMap);
  const width = Number(data.strokeWidth) || 5;
  const radius = 50 - width / 2;
  const length = 2 * Math.PI * radius;
  const svg = `<svg viewBox="0 0 100 100" class="quor-ring-svg" aria-hidden="true">
    <circle class="trail" cx="50" cy="50" r="${radius}" stroke-width="${width}" fill="none"></circle>
    <circle class="path" cx="50" cy="50" r="${radius}" stroke-width="${width}" fill="none"
      stroke-dasharray="${length}" transform="rotate(-90 50 50)"></circle></svg>`;
  const holder = el("div", { class: "quor-ring-figure" });
  holder.innerHTML = svg;  // fixed markup of our own, numbers only
  const text = el("div", { class: "quor-ring-text" });
  const node = el("div", { class: "quor-ring", role: "progressbar", "aria-valuemin": "0", "aria-valuemax": String(data.maxProgress ?? 100) }, holder, text);
  applySx(node, sxMap.root);
  applySx(holder, sxMap.background);
  applySx(holder.querySelector(".path"), sxMap.path);
  applySx(holder.querySelector(".trail"), sxMap.trail);
  applySx(text, sxMap.text);
  const path = holder.querySelector(".path");
  return progressing(node, text, data, (share) => path.setAttribute("stroke-dashoffset", String(length * (1 - share / 100))));
}

function bar(data) {
  const fill = el("div", { class: "quor-bar-fill" });
  const text = el("div", { class: "quor-bar-text" });
  const node = el("div", { class: "quor-bar", role: "progressbar", "aria-valuemin": "0", "aria-valuemax": String(data.maxProgress ?? 100) },
    el("div", { class: "quor-bar-track" }, fill), text);
  return progressing(node, text, data, (share) => { fill.style.width = `${share}%`; });
}

// A Lottie animation and the button that pauses and plays it. It starts by
// itself when the card says so, unless the user asks for reduced motion:
// then it holds its first frame until the button is pressed. Once the user
// has paused or played it, a segment that the page selects keeps that
// choice.
function animation(data) {
  const source = safeUrl(data.src);
  if (!source) {
    return el("div", { class: "quor-lottie" }, el("span", { class: "quor-answer error" }, "The animation's address is not allowed."));
  }
  const stage = el("div", { class: "quor-lottie-stage", role: "img", "aria-label": "Animation" });
  const toggle = el("button", { type: "button", class: "quor-button quor-lottie-toggle", hidden: true }, "Pause animation");
  const node = el("div", { class: "quor-lottie" }, stage, toggle);
  let chosen = null;   // "play" or "pause", once the user has pressed the button
  let ended = false;   // a segment that does not repeat has played to its end
  const held = () => chosen === "pause" || (chosen === null && reducedMotion());
  const sync = (player) => { toggle.textContent = player.isPaused ? "Play animation" : "Pause animation"; };
  node.dataset.state = "loading";
  node.ready = loadScript("lottie_light.min.js", "lottie").then((lottie) => {
    const player = lottie.loadAnimation({ container: stage, renderer: "svg", loop: data.loop !== false, autoplay: false, path: source });
    node.player = player;
    // Plays [start, end] from its start, or shows its first frame when held.
    node.playSegment = (segment) => {
      player.playSegments(segment, true);
      if (held()) player.pause();
      ended = false;
      sync(player);
    };
    player.addEventListener("DOMLoaded", () => {
      node.dataset.state = "ready";
      const start = Number(data.startTime) || 0;
      if (data.endTime !== null && data.endTime !== undefined) player.playSegments([start, Number(data.endTime)], true);
      else player.goToAndStop(start, true);
      if (data.autoplay !== false && !held()) player.play(); else player.pause();
      toggle.hidden = false;
      sync(player);
    });
    player.addEventListener("complete", () => {
      ended = true;
      sync(player);
    });
    player.addEventListener("data_failed", () => { node.dataset.state = "failed"; });
    toggle.addEventListener("click", () => {
      chosen = player.isPaused ? "play" : "pause";
      if (chosen === "pause") player.pause();
      else if (ended) player.goToAndPlay(0, true);
      else player.play();
      ended = false;
      sync(player);
    });
    return player;
  }, (error) => {
    node.dataset.state = "failed";
    node.append(el("span", { class: "quor-answer error" }, error.message));
  });
  return node;
}

// The URL-driven modal: the page address's query key targetKey names the
// entry shown; with forceKey in the address the modal cannot be dismissed.
// Open, it keeps focus inside and is named by its first heading (else by
// its entry's key); closed, it gives focus back to what opened it (a link
// followed to the address that opened it counts, though the page was drawn
// anew), else, when that is gone or there was none (the modal came with a
// page drawn by Back or Forward), to the page's start. Opening adds a
// history entry, so that Back closes the modal; closing replaces the
// current one, so that no Back step opens again what was just closed.
function modal(data, content, ctx) {
  const entries = styles(data.contentMap);
  const key = String(data.targetKey ?? "modal");
  const body = el("div", { class: "quor-modal-body" });
  const close = el("button", { type: "button", class: "quor-close", "aria-label": "Close" }, "×");
  const dialog = el("div", { class: "quor-modal", role: "dialog", "aria-modal": "true", tabindex: "-1" }, close, body);
  const node = el("div", { class: "quor-modal-layer", hidden: true }, el("div", { class: "quor-backdrop" }), dialog);
  const forced = () => Boolean(data.forceKey) && new URL(location.href).searchParams.has(data.forceKey);
  let release = null;
  const name = (wanted) => {
    const heading = body.querySelector("h1, h2, h3, h4, h5, h6");
    if (heading && heading.textContent.trim()) dialog.setAttribute("aria-label", heading.textContent.trim());
    else dialog.setAttribute("aria-label", wanted);
  };
  node.sync = () => {
    const wanted = new URL(location.href).searchParams.get(key);
    const entry = wanted !== null && Object.hasOwn(entries, wanted) ? entries[wanted] : null;
    if (entry === null) {
      node.hidden = true;
      node.dataset.open = "";
      release?.();
      release = null;
      return;
    }
    const opening = node.hidden;
    if (node.dataset.open !== wanted) {
      const drawn = render(entry, ctx);
      body.replaceChildren(drawn);
      name(wanted);
      Promise.all([...body.querySelectorAll("[data-html]")].map((n) => n.settled)).then(() => name(wanted));
    }
    node.dataset.open = wanted;
    node.hidden = false;
    close.hidden = forced();
    if (opening) {
      const hold = () => {
        if (node.hidden || release) return;
        const focus = document.activeElement;
        const opener = focus && focus !== document.body ? focus : null;
        const followed = opener ? null : ctx.followed;
        release = openLayer(dialog, { close: dismiss, trap: true,
          opener: () => (opener?.isConnected ? opener : followed?.()) ?? ctx.pageStart() });
        dialog.focus({ preventScroll: true });
      };
      if (dialog.isConnected) hold(); else requestAnimationFrame(hold);
    }
  };
  const setKey = (value) => {
    const url = new URL(location.href);
    if (value === null) url.searchParams.delete(key); else url.searchParams.set(key, value);
    if (value === null) history.replaceState(null, "", url.href);
    else history.pushState(null, "", url.href);
    node.sync();
  };
  node.setKey = setKey;
  const dismiss = () => { if (!forced()) setKey(null); };
  close.addEventListener("click", dismiss);
  node.querySelector(".quor-backdrop").addEventListener("click", dismiss);
  queueMicrotask(node.sync);
  return node;
}

// The onboarding tour: a tooltip per step beside its target element, with
// back, next, skip and close buttons and the progress.
function findTarget(target) {
  if (typeof target !== "string" || !target) return null;
  try {
    return document.querySelector(target) ?? document.getElementById(target) ?? document.querySelector(`[data-name="${CSS.escape(target)}"]`);
  } catch {
    return document.getElementById(target) ?? document.querySelector(`[data-name="${CSS.escape(target)}"]`);
  }
}

function place(tip, target, placement) {
  const [side, align] = String(placement ?? "auto").split("-");
  const box = target ? target.getBoundingClientRect() : null;
  const t = tip.getBoundingClientRect();
  const gap = 10;
  let top, left;
  let where = side;
  if (!box || side === "center") {
    top = (innerHeight - t.height) / 2;
    left = (innerWidth - t.width) / 2;
  } else {
    if (where === "auto") where = box.bottom + t.height + gap < innerHeight ? "bottom" : "top";
    if (where === "top" || where === "bottom") {
      top = where === "top" ? box.top - t.height - gap : box.bottom + gap;
      left = align === "start" ? box.left : align === "end" ? box.right - t.width : box.left + (box.width - t.width) / 2;
    } else {
      left = where === "left" ? box.left - t.width - gap : box.right + gap;
      top = align === "start" ? box.top : align === "end" ? box.bottom - t.height : box.top + (box.height - t.height) / 2;
    }
  }
  tip.style.top = `${Math.max(4, Math.min(innerHeight - t.height - 4, top))}px`;
  tip.style.left = `${Math.max(4, Math.min(innerWidth - t.width - 4, left))}px`;
  tip.dataset.placement = where;
}

function tour(data, content, ctx) {
  const steps = Array.isArray(data.steps) ? data.steps : [];
  const start = el("button", { type: "button", class: "quor-button quor-tour-start" }, "Start the tour");
  const node = el("div", { class: "quor-onboarding" }, start);
  let layer = null;
  let index = 0;
  // While a step shows, its tip follows the target when the page scrolls
  // or the window changes size; Escape ends the tour, and focus goes back
  // to where it was when the tour began.
  let release = null, follow = null, opener = null;
  const end = (finished = true) => {
    const focusInside = layer?.contains(document.activeElement);
    layer?.remove();
    layer = null;
    if (follow) {
      window.removeEventListener("scroll", follow, true);
      window.removeEventListener("resize", follow);
      follow = null;
    }
    release?.(false);
    release = null;
    document.querySelectorAll(".quor-tour-target").forEach((t) => t.classList.remove("quor-tour-target"));
    node.dataset.step = "";
    if (finished) {
      const back = opener?.isConnected ? opener : node.isConnected ? start : null;
      if (focusInside || document.activeElement === document.body) back?.focus({ preventScroll: true });
      opener = null;
    }
  };
  const show = (i) => {
    if (!layer) opener = document.activeElement;
    end(false);
    if (i < 0 || i >= steps.length) return end();
    index = i;
    const step = styles(steps[i]);
    const parts = styles(step.styles);
    const target = findTarget(step.target);
    target?.classList.add("quor-tour-target");
    target?.scrollIntoView({ block: "center", behavior: "instant" });
    const button = (label, part, action, cls) => {
      const b = el("button", { type: "button", class: `quor-button ${cls ?? ""}` }, label);
      applySx(b, parts[part]);
      b.addEventListener("click", action);
      return b;
    };
    const last = i === steps.length - 1;
    const controls = el("div", { class: "quor-tour-controls" },
      step.showSkipButton !== false && !last ? button("Skip", "buttonSkip", () => end(), "skip") : null,
      el("span", { class: "quor-tour-spacer" }),
      i > 0 && data.continuous !== false ? button("Back", "buttonBack", () => show(i - 1), "back") : null,
      data.continuous !== false && !last ? button("Next", "buttonNext", () => show(i + 1), "primary next")
        : button(last ? "Done" : "Close", "buttonClose", last || data.continuous !== false ? () => end() : () => { end(); resume(i + 1); }, "primary close"));
    const tip = el("div", { class: "quor-tour-tip", role: "dialog", "aria-label": step.title ?? `Step ${i + 1}`, tabindex: "-1" },
      step.title ? el("strong", { class: "quor-tour-title" }, String(step.title)) : null,
      el("div", { class: "quor-tour-body" }, isCard(step.content) ? render(step.content, ctx) : String(step.content ?? "")),
      step.data && safeUrl(step.data.href) ? el("a", { href: step.data.href, class: "quor-tour-link" }, "Learn more") : null,
      step.showProgress !== false ? el("div", { class: "quor-tour-progress" }, `${i + 1} / ${steps.length}`) : null,
      controls);
    applySx(tip, parts.tooltip);
    applySx(controls, parts.options);
    layer = el("div", { class: "quor-tour-layer" }, tip);
    document.body.append(layer);
    place(tip, target, step.placement);
    let queued = false;
    follow = () => {
      if (queued) return;
      queued = true;
      requestAnimationFrame(() => { queued = false; if (tip.isConnected) place(tip, target, step.placement); });
    };
    window.addEventListener("scroll", follow, { capture: true, passive: true });
    window.addEventListener("resize", follow);
    release = openLayer(tip, { close: () => end() });
    node.dataset.step = String(i + 1);
    tip.focus({ preventScroll: true });
  };
  // Not continuous: the tour pauses after each step; a button resumes it.
  const resume = (i) => {
    if (i >= steps.length) return;
    start.textContent = `Continue the tour (${i + 1} / ${steps.length})`;
    start.onclick = () => show(i);
  };
  start.onclick = () => show(0);
  node.start = () => show(0);
  // The tip lives in the document's body: it goes when another page (or
  // an answer without this card) is drawn.
  const leave = () => {
    if (node.isConnected) return;
    end();
    window.removeEventListener("quorvel:rendered", leave);
  };
  window.addEventListener("quorvel:rendered", leave);
  if (data.runNow !== false && steps.length) setTimeout(() => node.isConnected && show(0), 0);
  return node;
}

function stream(data) {
  const src = typeof data.src === "string" ? data.src.trim() : "";
  if (!src) return el("div", { class: "quor-stream empty" }, "No stream yet.");
  if (/^rtsps?:\/\//i.test(src)) {
    let shown;
    try { shown = new URL(src).href; } catch { shown = null; }
    return el("div", { class: "quor-stream" }, shown
      ? el("a", { href: shown, class: "quor-stream-link" }, "Open the stream in a player (", shown, ")")
      : "This stream address is not valid.");
  }
  const safe = safeUrl(src);
  if (!safe || safe.startsWith("mailto:")) return el("div", { class: "quor-stream" }, "This stream address is not allowed.");
  return el("div", { class: "quor-stream" }, el("video", { src: safe, controls: true, autoplay: true, muted: true, playsinline: true }));
}

let baseFonts = null;

function pageSetup(data) {
  if (typeof data.title === "string" && data.title) document.title = data.title;
  const icon = imageUrl(data.favicon);
  if (icon) {
    let link = document.querySelector("link[rel~=icon]");
    if (!link) { link = el("link", { rel: "icon" }); document.head.append(link); }
    link.href = icon;
  }
  const names = [];
  for (const font of Array.isArray(data.fonts) ? data.fonts : []) {
    const href = typeof font === "string" && /[/.]/.test(font) ? safeUrl(font) : null;
    if (href && !document.querySelector(`link[data-font="${CSS.escape(href)}"]`)) {
      document.head.append(el("link", { rel: "stylesheet", href, "data-font": href }));
    } else if (typeof font === "string" && !href) {
      names.unshift(JSON.stringify(font));
    }
  }
  // Named fonts go before the stylesheet's own families (kept from the
  // first time), not before what an earlier drawing set.
  if (names.length) {
    baseFonts ??= getComputedStyle(document.body).fontFamily;
    document.body.style.fontFamily = [...names, baseFonts].join(", ");
  }
  applySx(document.body, data.bodySx);
  return el("span", { class: "quor-sitesetup", hidden: true });
}

register({
  MarkupframeCard: {
    draw: (data) => {
      const node = el("div", { class: "quor-html" });
      fillHtml(node, data.html);
      return node;
    },
    events: {
      update: (node, payload) => { fillHtml(node, valueOf(payload, "value")); },
      // AI generation needs a service this frontend does not have: say so.
      initializeAI: (node) => { node.dataset.ai = "unavailable"; },
      generateUsingAI: (node) => { node.dataset.ai = "unavailable"; },
    },
  },

  MarkdownCard: (data) => {
    const node = el("div", { class: "quor-markdown" });
    showMarkdown(node, data.githubUrl);
    return node;
  },

  PictureslotCard: {
    draw: (data) => {
      const src = imageUrl(data.src);
      // The card carries no words that describe its picture: the picture
      // is shown as decoration, not named by the card's identifier.
      return el("img", { class: "quor-image", src, alt: "" });
    },
    events: {
      update: (node, payload) => {
        const src = imageUrl(valueOf(payload, "src"));
        if (src) node.src = src; else node.removeAttribute("src");
      },
    },
  },

  AnimslotCard: {
    draw: animation,
    events: {
      setPlayingSegment: async (node, payload) => {
        const player = await node.ready;
        if (!player) return;
        const p = styles(payload);
        player.loop = p.loop !== false;
        const start = Number(p.startTime) || 0;
        const end = p.endTime === null || p.endTime === undefined ? player.totalFrames : Number(p.endTime);
        node.playSegment([start, end]);
        node.dataset.segment = `${start}-${end}`;
      },
    },
  },

  RingmeterCard: { ownSx: true, draw: ring, events: { update: (node, payload) => node.setProgress(valueOf(payload, "value")) } },
  ProgressCard: { draw: bar, events: { update: (node, payload) => node.setProgress(valueOf(payload, "value")) } },

  LazyCard: {
    draw: (data, content, ctx) => {
      const node = el("div", { class: "quor-lazy" }, el("div", { class: "quor-lazy-body" }, render(content, ctx)));
      node.classList.toggle("quor-busy", Boolean(data.defaultLoading));
      node.setAttribute("aria-busy", String(Boolean(data.defaultLoading)));
      return node;
    },
    events: {
      // "update" carries {"data": mapping}: a card JSON object (or
      // {"content": card}) replaces the content, which is read out
      // politely, and "loading" switches the loading state.
      update: (node, payload, ctx) => {
        const data = styles(valueOf(payload, "data"));
        const card = isCard(data) ? data : isCard(data.content) || Array.isArray(data.content) ? data.content : null;
        const body = node.querySelector(".quor-lazy-body");
        if (card) {
          body.replaceChildren(render(card, ctx));
          announceNodes([body]);
        }
        const loading = "loading" in data ? Boolean(data.loading) : card ? false : node.classList.contains("quor-busy");
        node.classList.toggle("quor-busy", loading);
        node.setAttribute("aria-busy", String(loading));
      },
    },
  },

  LinkdialogCard: {
    draw: modal,
    events: {
      openModal: (node, payload) => node.setKey(String(valueOf(payload, "modalName"))),
      closeModal: (node) => node.setKey(null),
    },
  },

  OnboardingCard: tour,
  RTSPCard: stream,
  SitesetupCard: { ownSx: true, draw: pageSetup },

  ClipboardCard: (data) => {
    const value = data.value === null || data.value === undefined ? "" : String(data.value);
    const field = data.isArea ? el("textarea", { readonly: true, rows: 4, "aria-label": "Text to copy" })
      : el("input", { type: "text", readonly: true, "aria-label": "Text to copy" });
    field.value = value;
    return el("div", { class: "quor-clipboard" }, field, copyButton("Copy", value, {}));
  },

  CustomCard: (data, content, ctx) => el("div", { class: "quor-custom" }, render(data.fields, ctx)),
  EmptyCard: () => el("div", { class: "quor-empty" }),
});

