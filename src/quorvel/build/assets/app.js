// The page shell: routes page paths on the client, loads a page's content
// (its card tree), draws it inside the page's one form, posts that form to
// the page's process route and follows the redirect, and starts the live
// events of the drawn cards.

import { el, render, applyEvent, applyAnswer, safeUrl, announce } from "./core.js";
import { fetchContent, pagePathOf, submitForm, config } from "./api.js";
import { errorNodes, showError, checkFields } from "./errors.js";
import { Live } from "./live.js";
import "./cards/containers.js";
import "./cards/table.js";
import "./cards/nodeboard.js";
import "./cards/inputs.js";
import "./cards/display.js";
import "./cards/navigation.js";
import "./cards/events.js";

const root = document.getElementById("quorvel-root");
// Each page drawn starts from the site's title; a page configuration card
// in its content sets the page's own.
const baseTitle = config.title || "quorvel";
document.title = baseTitle;

const ctx = {
  root,
  form: null,
  pagePath: "/",
  navigate,
  reload: () => load(),
  live: null,
  // () => the link followed to draw the page, as found in the drawn page
  // (once its markup is in): a dialog that the new address opens gives
  // focus back to it.
  followed: null,
  pageStart,
};
ctx.live = new Live((name, event, payload) => applyEvent(name, event, payload, ctx));
window.quorvel = { bus: ctx.live.bus, ctx, navigate };

// While a live connection is lost the page says so, on screen and to
// screen readers; the note goes when the connection is back.
const LOST = "Live updates have stopped: the connection to the server is lost. Reconnecting…";
const connection = el("section", { class: "quor-connection", "aria-label": "Connection", hidden: true }, el("p", {}, LOST));
document.body.append(connection);
ctx.live.onstate = (lost) => {
  connection.hidden = !lost;
  announce(lost ? LOST : "Live updates are back.");
};

function view(kind, title, ...text) {
  return el("section", { class: `quor-view ${kind}`, role: kind === "error" ? "alert" : null },
    el("h1", {}, title), ...text.map((line) => el("p", {}, line)));
}

function showLoading() {
  root.setAttribute("aria-busy", "true");
  if (!root.firstChild || root.querySelector(".quor-view.loading")) {
    root.replaceChildren(view("loading", "Loading…"));
  } else {
    root.classList.add("quor-loading");
  }
}

// Loads may overlap (a link followed while the last page still loads, back
// and forward): only the latest one draws.
let loads = 0;
// The last address seen: going back or forward to an address that differs
// from it only in the fragment (an anchor of the drawn page) draws nothing
// again.
let lastAddress = null;
const withoutFragment = (href) => href.split("#")[0];

// After a page drawn by a navigation (a link, a form post, back and
// forward), focus goes to the control that sent the form when the new page
// has it, else to the page's first heading, else to the page itself; and
// the page is announced by its heading or title. The first load leaves
// focus to the browser. Headings inside markup are there once the markup
// has been sanitised (waited for a moment at most).
let arrival = null;

// The link of the drawn page that stands for one followed from the page
// before: the same address at the same place among the page's links, else
// the first with that address.
function linkAgain(followed) {
  const links = [...root.querySelectorAll("a[href]")];
  const same = (link) => link?.getAttribute("href") === followed.href;
  return same(links[followed.at]) ? links[followed.at] : links.find(same) ?? null;
}

const shown = (selector) => [...root.querySelectorAll(selector)].find((node) => node.getClientRects().length > 0);
const firstHeading = () => shown("h1") ?? shown("h2");

// The page's start: its first heading, else the page itself. Focus goes
// there after a navigation, and when a dialog closes whose opener is gone.
function pageStart() {
  const target = firstHeading() ?? root;
  if (!target.hasAttribute("tabindex")) target.setAttribute("tabindex", "-1");
  return target;
}

async function arrive() {
  const how = arrival;
  arrival = null;
  if (!how) return;
  const ticket = loads;
  const markup = Promise.all([...root.querySelectorAll("[data-html]")].map((node) => node.settled));
  await Promise.race([markup, new Promise((resolve) => setTimeout(resolve, 1500))]);
  if (ticket !== loads) return;
  const heading = firstHeading();
  let target = how.control ? ctx.form?.querySelector(`[name="${CSS.escape(how.control)}"]`) : null;
  if (!target || target.disabled) target = pageStart();
  target.focus();
  announce(heading?.textContent.trim() || document.title);
}

async function load() {
  const ticket = ++loads;
  lastAddress = location.href;
  const path = pagePathOf(location.href) ?? "/";
  ctx.pagePath = path;
  showLoading();
  let answer;
  try {
    answer = await fetchContent(path, location.search);
  } catch (error) {
    if (ticket !== loads) return;
    ctx.live.reset();
    document.title = baseTitle;
    const shown = view("error", "This page could not be loaded");
    shown.append(errorNodes(error), el("p", {}, `Page: ${path}`));
    root.replaceChildren(shown);
    return done();
  }
  if (ticket !== loads) return;
  ctx.live.reset();
  document.title = baseTitle;
  if (!answer.found) {
    root.replaceChildren(view("not-found", "Page not found", `No page is served at ${path}.`));
    return done();
  }
  performance.mark("quorvel:render-start");
  const form = el("form", { class: "quor-page", method: "post", enctype: "multipart/form-data", novalidate: true });
  form.addEventListener("submit", onSubmit);
  ctx.form = form;
  if (answer.content === null || answer.content === undefined) {
    form.append(view("empty", "This page has no cards."));
  } else {
    form.append(render(answer.content, ctx));
  }
  root.replaceChildren(form);
  const link = arrival?.link;
  ctx.followed = link ? () => linkAgain(link) : null;
  performance.measure("quorvel:render", "quorvel:render-start");
  done();
  await ctx.live.start();
  if (ticket === loads) root.dataset.live = "ready";
}

function done() {
  root.removeAttribute("aria-busy");
  root.classList.remove("quor-loading");
  root.dataset.state = "ready";
  arrive();
  window.dispatchEvent(new CustomEvent("quorvel:rendered"));
}

// Go to an address: a page path under the prefix is drawn here, any other
// (checked) address is left to the browser.
export function navigate(url, { replace = false, control = null, link = null } = {}) {
  const target = safeUrl(url);
  if (!target) {
    console.warn("refused to follow", url);
    return false;
  }
  const parsed = new URL(target);
  if (parsed.origin !== location.origin || pagePathOf(target) === null || isAsset(parsed.pathname)) {
    location.assign(target);
    return true;
  }
  if (replace || parsed.href === location.href) history.replaceState(null, "", parsed.href);
  else history.pushState(null, "", parsed.href);
  arrival = { control, link: link && { href: link.getAttribute("href"), at: [...root.querySelectorAll("a[href]")].indexOf(link) } };
  load();
  return true;
}

const isAsset = (pathname) => /\/(assets)\//.test(pathname) || pathname.startsWith("/api/");

// A form that the browser refuses is not sent; a failed post leaves the
// form as the user filled it, with the error beside the button that sent it.
async function onSubmit(event) {
  event.preventDefault();
  const form = event.currentTarget;
  const submitter = event.submitter ?? null;
  if (!checkFields(form)) return;
  let fields;
  try {
    fields = new FormData(form, submitter);
  } catch {
    fields = new FormData(form);
  }
  const anchor = submitter ?? form.lastElementChild ?? form;
  form.classList.add("quor-busy");
  try {
    await ctx.live.recheck();
    const answer = await submitForm(ctx.pagePath, fields);
    if (answer.redirect) navigate(answer.redirect, { replace: answer.redirect === location.href, control: submitter?.name || null });
    else applyAnswer(answer.value, anchor, ctx);
  } catch (error) {
    showError(anchor, error);
  } finally {
    form.classList.remove("quor-busy");
  }
}

// Links inside the page that point at page paths are routed here.
document.addEventListener("click", (event) => {
  if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
  const link = event.target.closest && event.target.closest("a[href]");
  if (!link || link.target === "_blank" || link.hasAttribute("download")) return;
  const url = new URL(link.href, location.href);
  if (url.origin !== location.origin || pagePathOf(url.href) === null || isAsset(url.pathname)) return;
  if (url.pathname === location.pathname && url.search === location.search && url.hash) return;
  event.preventDefault();
  navigate(url.href, { link });
});

window.addEventListener("popstate", () => {
  const anchorMove = lastAddress !== location.href && withoutFragment(lastAddress ?? "") === withoutFragment(location.href);
  lastAddress = location.href;
  if (anchorMove) return;
  arrival = {};
  load();
});

load().catch((error) => {
  root.replaceChildren(view("error", "This page could not be shown", String(error && error.message || error)));
  done();
});
