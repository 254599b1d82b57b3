// A plain view of a quorvel page: it loads the page's content (its card
// tree as JSON) and shows every card as a box with its properties.
//
// - A card whose data holds "inputType" is a form input named after its
//   "name" ("text", "number", "textarea", "file", ...; "label" and "value"
//   optional). A page with inputs gets one form, posted to the page's
//   process route; the server answers with a redirect.
// - A card whose data holds "ajax" (an AJAX key such as "/on_search") is a
//   button that sends the form's fields to that AJAX route (POST, or GET
//   when "ajaxMethod" is "GET") and shows the JSON answer.

const prefix = document.querySelector('meta[name="quorvel-prefix"]').content;
const inner = prefix.slice(1);  // the prefix stands twice in the API routes
const pagePath = "/" + location.pathname.slice(prefix.length);
const api = (segment, tail) => prefix + "api/" + segment + "/" + inner + tail;

const HIDDEN = new Set(["name", "sx", "sxMap", "inputType", "label", "value", "ajax", "ajaxMethod"]);

function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (value !== undefined && value !== null) node.setAttribute(key, value);
  }
  node.append(...children);
  return node;
}

const isCard = (value) => value !== null && typeof value === "object" && typeof value.card === "string";

function input(data) {
  const label = el("label", {}, el("span", {}, data.label ?? data.name));
  if (data.inputType === "textarea") {
    const area = el("textarea", { name: data.name, rows: 3 });
    area.value = data.value ?? "";
    label.append(area);
  } else {
    label.append(el("input", { type: data.inputType, name: data.name, value: data.value }));
  }
  return label;
}

function ajaxButton(data, form) {
  const answer = el("pre", { hidden: "" });
  const button = el("button", { type: "button" }, data.label ?? "Send");
  button.addEventListener("click", async () => {
    const fields = form ? new FormData(form) : new FormData();
    const get = String(data.ajaxMethod ?? "POST").toUpperCase() === "GET";
    let url = api("ajax_content", data.ajax);
    const init = { method: get ? "GET" : "POST" };
    if (get) {
      const query = new URLSearchParams();
      for (const [key, value] of fields) if (typeof value === "string") query.append(key, value);
      url += "?" + query;
    } else {
      init.body = fields;
    }
    const reply = await fetch(url, init);
    const text = await reply.text();
    let shown = text;
    try { shown = JSON.stringify(JSON.parse(text), null, 2); } catch { /* not JSON */ }
    answer.textContent = reply.ok ? shown : `Error ${reply.status}: ${shown}`;
    answer.className = reply.ok ? "" : "error";
    answer.hidden = false;
  });
  return el("div", {}, button, answer);
}

function render(node, form) {
  if (Array.isArray(node)) return node.map((item) => render(item, form)).flat();
  if (!isCard(node)) return [el("pre", {}, JSON.stringify(node, null, 2))];
  const data = node.data ?? {};
  const box = el("section", { class: "card" },
    el("header", {}, el("b", {}, node.card), data.name ? ` · ${data.name}` : ""));
  if (data.inputType) box.append(input(data));
  if (data.ajax) box.append(ajaxButton(data, form));
  for (const [key, value] of Object.entries(data)) {
    if (HIDDEN.has(key) || value === null || value === false || value === "") continue;
    if (isCard(value) || (Array.isArray(value) && value.some(isCard))) {
      box.append(...render(value, form));
    } else if (key === "text") {
      box.append(el("p", { class: "text" }, String(value)));
    } else if (typeof value !== "object" || Object.keys(value).length) {
      const shown = typeof value === "object" ? JSON.stringify(value) : String(value);
      box.append(el("div", { class: "field" }, el("span", { class: "key" }, key), shown));
    }
  }
  if ("content" in node) box.append(...render(node.content, form));
  return [box];
}

function hasInputs(node) {
  if (Array.isArray(node)) return node.some(hasInputs);
  if (node === null || typeof node !== "object") return false;
  if (isCard(node) && node.data && node.data.inputType) return true;
  return Object.values(node).some(hasInputs);
}

async function main() {
  const root = document.getElementById("root");
  const reply = await fetch(api("content", pagePath) + location.search, { credentials: "same-origin" });
  if (!reply.ok) {
    root.replaceChildren(el("p", { class: "error" }, reply.status === 404
      ? `No page at ${pagePath}` : `The page could not be loaded (${reply.status}).`));
    return;
  }
  const content = await reply.json();
  if (content === null) {
    root.replaceChildren(el("p", { class: "note" }, "This page has no cards."));
  } else if (hasInputs(content)) {
    const form = el("form", { method: "post", enctype: "multipart/form-data", action: api("process", pagePath) });
    form.append(...render(content, form), el("button", { type: "submit" }, "Submit"));
    root.replaceChildren(form);
  } else {
    root.replaceChildren(...render(content, null));
  }
}

main().catch((error) => {
  document.getElementById("root").replaceChildren(el("p", { class: "error" }, String(error)));
});
