// The event card: no content of its own; it applies the notices and
// commands that the page pushes: toasts, alerts (closing by themselves),
// push notifications (in the page), browser notifications (where the
// browser allows them), reloads, redirects and logged values.

import { register, el, applySx, safeUrl, imageUrl, announce } from "../core.js";

const POSITIONS = ["top-right", "top-center", "top-left", "bottom-right", "bottom-center", "bottom-left"];
const KINDS = { info: "ℹ", success: "✓", warn: "!", error: "✕" };

// One stack of notices per corner of the page, all in one region named
// "Notices". What a notice says is read out through the page's
// announcement regions (errors and warnings at once), which exist before
// the first notice.
function stack(position) {
  const where = POSITIONS.includes(position) ? position : "bottom-right";
  let node = document.querySelector(`.quor-notices.${where}`);
  if (!node) {
    let area = document.querySelector("body > .quor-notice-area");
    if (!area) {
      area = el("section", { class: "quor-notice-area", "aria-label": "Notices" });
      document.body.append(area);
    }
    node = el("div", { class: `quor-notices ${where}` });
    area.append(node);
  }
  return node;
}

// A notice that closes by itself waits while the pointer is over it or
// focus is inside it, and then runs the rest of its time.
function closeLater(node, ms, remove) {
  let left = ms, since = Date.now(), timer = setTimeout(remove, left);
  let hovered = false, focused = false;
  const hold = () => {
    if (timer === null) return;
    clearTimeout(timer);
    timer = null;
    left -= Date.now() - since;
  };
  const go = () => {
    if (hovered || focused || timer !== null) return;
    since = Date.now();
    timer = setTimeout(remove, Math.max(left, 1000));
  };
  node.addEventListener("mouseenter", () => { hovered = true; hold(); });
  node.addEventListener("mouseleave", () => { hovered = false; go(); });
  node.addEventListener("focusin", () => { focused = true; hold(); });
  node.addEventListener("focusout", (event) => { if (!node.contains(event.relatedTarget)) { focused = false; go(); } });
}

function notice({ kind, message, title, subtitle, icon, position, transition, sx, autoClose, theme }) {
  const known = Object.hasOwn(KINDS, kind) ? kind : "info";
  const image = imageUrl(icon);
  const close = el("button", { type: "button", class: "quor-close", "aria-label": "Close" }, "×");
  const node = el("div", {
    class: `quor-notice kind-${known} enter-${["bounce", "zoom", "flip", "slide"].includes(transition) ? transition : "slide"}${theme ? ` theme-${String(theme).replace(/[^a-z]/gi, "")}` : ""}`,
  },
  image ? el("img", { class: "quor-notice-icon", src: image, alt: "" }) : el("span", { class: "quor-notice-kind", "aria-hidden": "true" }, KINDS[known]),
  el("div", { class: "quor-notice-text" },
    title ? el("strong", {}, String(title)) : null,
    subtitle ? el("div", { class: "quor-notice-subtitle" }, String(subtitle)) : null,
    message === null || message === undefined ? null : el("div", {}, String(message))),
  close);
  applySx(node, sx);
  const remove = () => node.remove();
  close.addEventListener("click", remove);
  stack(position).append(node);
  const said = [title, subtitle, message].filter((part) => part !== null && part !== undefined && part !== "");
  announce(said.map(String).join(". "), known === "error" || known === "warn");
  const ms = Number(autoClose);
  if (Number.isFinite(ms) && ms > 0) closeLater(node, ms, remove);
  return node;
}

const asObject = (payload) => (payload && typeof payload === "object" && !Array.isArray(payload) ? payload : {});

register({
  PulsefeedCard: {
    draw: () => el("span", { class: "quor-pulsefeed", hidden: true }),
    events: {
      toast: (node, payload) => {
        const p = asObject(payload);
        notice({ kind: p.type, message: p.message, position: p.position, transition: p.transition, sx: p.sx, autoClose: 5000 });
      },
      alert: (node, payload) => {
        const p = asObject(payload);
        notice({ kind: p.alertType, message: p.message, position: p.position, transition: p.transition, sx: p.sx, autoClose: p.autoClose ?? 3000 });
      },
      push: (node, payload) => {
        const p = asObject(payload);
        if (p.vibrate && navigator.vibrate) navigator.vibrate(200);
        notice({ title: p.title, subtitle: p.subtitle, message: p.message, icon: p.icon, theme: p.theme,
          position: "top-right", autoClose: p.duration === null ? 0 : p.duration ?? 5000 });
      },
      notify: async (node, payload) => {
        const p = asObject(payload);
        const options = { body: p.body ?? undefined, tag: p.tag ?? undefined, silent: Boolean(p.silent) };
        const icon = imageUrl(p.icon);
        if (icon) options.icon = icon;
        let shown = false;
        if ("Notification" in window) {
          try {
            const permission = Notification.permission === "default" ? await Notification.requestPermission() : Notification.permission;
            if (permission === "granted") {
              new Notification(String(p.title ?? ""), options);
              shown = true;
            }
          } catch { /* not allowed here */ }
        }
        if (!shown) notice({ title: p.title, message: p.body, icon: p.icon, position: "top-right", autoClose: 5000 });
      },
      reload: (node, payload, ctx) => {
        const p = asObject(payload);
        if (p.to !== null && p.to !== undefined && p.to !== "") {
          if (p.forceReload) { const target = safeUrl(p.to); if (target) location.assign(target); } else ctx.navigate(p.to);
        } else if (p.forceReload) {
          location.reload();
        } else {
          ctx.reload();
        }
      },
      redirect: (node, payload, ctx) => {
        const to = asObject(payload).to;
        if (to === null || to === undefined || to === "") ctx.reload(); else ctx.navigate(String(to));
      },
      log: (node, payload) => {
        console.log("[quorvel]", payload);
        node.dataset.logged = String(Number(node.dataset.logged ?? 0) + 1);
      },
    },
  },
});
