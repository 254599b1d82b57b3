// Display cards: HTML embeds and the other cards that show content.

import { register, el, sanitizeHtml } from "../core.js";

// The tags an HTML embed shows; everything else is dropped by the
// sanitiser, and its text kept.
export const EMBED_TAGS = ["p", "div", "span", "h1", "h2", "h3", "h4", "h5", "h6", "ul", "ol", "li", "a", "b", "i", "strong", "em", "#text"];

// Fill `node` with sanitised markup; the node is marked ready (or failed)
// once the sanitiser has run.
export function fillHtml(node, html, tags = EMBED_TAGS) {
  node.dataset.html = "pending";
  sanitizeHtml(html, tags).then((fragment) => {
    node.replaceChildren(fragment);
    node.dataset.html = "ready";
  }, (error) => {
    node.replaceChildren(el("span", { class: "quor-answer error" }, `This content could not be shown (${error.message}).`));
    node.dataset.html = "failed";
  });
  return node;
}

register({
  MarkupframeCard: {
    draw: (data) => fillHtml(el("div", { class: "quor-html" }), data.html),
    events: {
      update: (node, payload) => {
        const value = payload && typeof payload === "object" && "value" in payload ? payload.value : payload;
        fillHtml(node, value);
      },
    },
  },
});
