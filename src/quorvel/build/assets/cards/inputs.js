// Input and button cards: the values the page's form posts back, and the
// buttons that post it, call AJAX routes or copy text.

import { register, el, applySx, applyAnswer, applyEvent, showMessage, isCard, render, replaceCard, announceNodes } from "../core.js";
import { callAjax, RouteError } from "../api.js";
import { iconButton, copyButton } from "../widgets.js";
import { showError, checkFields } from "../errors.js";

const field = (labelText, control, extra) =>
  el("label", { class: "quor-field" }, el("span", { class: "quor-label" }, labelText), control, extra);

// An optional field gets a switch that posts name + "__quorvel__disabled"
// = "on" when the user leaves the field out.
function optionalSwitch(name, controls) {
  const box = el("input", { type: "checkbox", name: `${name}__quorvel__disabled`, value: "on" });
  box.addEventListener("change", () => {
    for (const control of controls) control.toggleAttribute("aria-disabled", box.checked);
  });
  return el("label", { class: "quor-switch" }, box, el("span", {}, "leave out"));
}

// A file field drawn like the page's buttons: the native input (hidden from
// view, still reached by the keyboard) inside a "Choose a file" button, the
// chosen file's name, and a button that clears the choice.
function fileCard(data) {
  const name = data.name ?? "file";
  const attrs = { type: "file", name: data.name ?? "", class: "quor-file-input", "aria-label": `${name}: choose a file` };
  if (data.accept && data.accept !== "*") attrs.accept = data.accept;
  if (!data.optional) attrs.required = true;
  const input = el("input", attrs);
  const chosen = el("span", { class: "quor-file-name" }, "No file chosen");
  const clear = el("button", { type: "button", class: "quor-button quor-file-clear", hidden: true, "aria-label": `Remove the file chosen for ${name}` }, "Remove");
  const show = () => {
    const file = input.files && input.files[0];
    chosen.textContent = file ? file.name : "No file chosen";
    chosen.classList.toggle("chosen", Boolean(file));
    clear.hidden = !file;
  };
  input.addEventListener("change", show);
  clear.addEventListener("click", () => {
    input.value = "";
    show();
    input.dispatchEvent(new Event("input", { bubbles: true }));
    input.focus();
  });
  const picker = el("span", { class: "quor-file-row" },
    el("span", { class: "quor-button quor-file-pick" }, input, el("span", { "aria-hidden": "true" }, "Choose a file")), chosen, clear);
  return el("div", { class: "quor-file" }, field(name, picker), data.optional ? optionalSwitch(data.name, [input]) : null);
}

// A tuple's values by kind: whole and decimal numbers get number inputs,
// everything else a text input; labels and hints say the kind in words.
const KINDS = {
  int: { word: "whole number", attrs: { type: "number", step: "1", inputmode: "numeric", required: true } },
  float: { word: "number", attrs: { type: "number", step: "any", inputmode: "decimal", required: true } },
  str: { word: "text", attrs: { type: "text" } },
};
const OTHER = { word: "value", attrs: { type: "text" } };

function tupleCard(data) {
  const types = Array.isArray(data.types) ? data.types : [];
  const length = Number.isInteger(data.length) ? data.length : types.length;
  const name = data.name ?? "values";
  const joined = el("input", { type: "hidden", name: data.name ?? "" });
  const parts = Array.from({ length }, (_, i) => {
    const kind = Object.hasOwn(KINDS, types[i] ?? "str") ? KINDS[types[i] ?? "str"] : OTHER;
    const label = length === 1 ? `${name} (${kind.word})` : `${name} ${i + 1} (${kind.word})`;
    const input = el("input", { ...kind.attrs, "aria-label": label, placeholder: kind.word });
    input.addEventListener("input", () => { joined.value = parts.map((p) => p.value).join("\n"); });
    return input;
  });
  joined.value = parts.map(() => "").join("\n");
  const row = el("div", { class: "quor-tuple-values" }, parts);
  return el("div", { class: "quor-tuple" }, field(name, row), joined, data.optional ? optionalSwitch(data.name, parts) : null);
}

// The AJAX request of a fetch button: the named dependencies (or, without
// any, the fields of its fetch cluster, else of the whole form) plus the
// button's extra parameters. Inside a fetch cluster the cluster's options
// apply: a loader while the request runs, no answer, or an answer of events.
function fieldsFor(button, data, ctx) {
  const form = ctx.form;
  const all = form ? new FormData(form) : new FormData();
  const deps = Array.isArray(data.depsNames) ? data.depsNames.map(String) : [];
  const cluster = button.closest("[data-card='FetchclusterCard']");
  let keep = null;
  if (deps.length) {
    keep = (name) => deps.includes(name) || deps.some((dep) => name.startsWith(`${dep}__quorvel__`));
  } else if (cluster) {
    const inside = new Set([...cluster.querySelectorAll("[name]")].map((node) => node.getAttribute("name")));
    keep = (name) => inside.has(name);
  }
  const fields = new FormData();
  for (const [name, value] of all) if (!keep || keep(name)) fields.append(name, value);
  const extra = data.kwargs && typeof data.kwargs === "object" ? data.kwargs : {};
  for (const [name, value] of Object.entries(extra)) {
    fields.set(name, typeof value === "string" ? value : JSON.stringify(value));
  }
  return { fields, cluster, keep };
}

export function applyEvents(answer, ctx) {
  for (const item of Array.isArray(answer) ? answer : [answer]) {
    if (!item || typeof item !== "object" || typeof item.event !== "string") continue;
    const match = /^quor([^_]+)_(.+)$/.exec(item.event);
    if (match) applyEvent(match[2], match[1], item.data, ctx);
    else if (typeof item.name === "string") applyEvent(item.name, item.event, item.data, ctx);
  }
}

async function runFetch(button, data, ctx) {
  // While the request runs the button refuses clicks but keeps focus (a
  // disabled button would drop it).
  if (button.getAttribute("aria-disabled") === "true") return;
  const key = typeof data.pathname === "string" ? data.pathname : "";
  if (!key) return showMessage(button, "This button has no action.");
  const { fields, cluster, keep } = fieldsFor(button, data, ctx);
  // The fields it names (its own, or its cluster's) are checked first; a
  // button that sends the whole form leaves the form's checks to its post.
  if (keep && ctx.form && !checkFields(ctx.form, keep)) return;
  const options = cluster?.quor?.data ?? {};
  const busy = options.useLoader === false ? null : cluster ?? button;
  busy?.classList.add("quor-busy");
  button.setAttribute("aria-disabled", "true");
  try {
    await ctx.live?.recheck();
    let answer;
    try {
      answer = await callAjax(key, fields, "POST");
    } catch (error) {
      if (!(error instanceof RouteError) || error.status !== 405) throw error;
      answer = await callAjax(key, fields, "GET");
    }
    if (options.noReturn) return;
    if (options.returnType === "events") return applyEvents(answer, ctx);
    const cards = isCard(answer) ? [answer] : Array.isArray(answer) && answer.length && answer.every(isCard) ? answer : null;
    if (cluster && cards && !cards.some((card) => replaceCard(card, ctx))) {
      const drawn = render(cards, ctx);
      const shown = [...drawn.childNodes];
      cluster.querySelector(".quor-cluster-body").replaceChildren(drawn);
      announceNodes(shown);
      return;
    }
    applyAnswer(answer, button.closest(".quor-fetch") ?? button, ctx);
  } catch (error) {
    showError(button.closest(".quor-fetch") ?? button, error);
  } finally {
    busy?.classList.remove("quor-busy");
    button.removeAttribute("aria-disabled");
  }
}

register({
  FileCard: fileCard,
  TupleCard: tupleCard,

  HiddenCard: {
    draw: (data) => {
      const input = el("input", { type: "hidden", name: data.name ?? "" });
      input.value = typeof data.value === "string" ? data.value : JSON.stringify(data.value ?? null);
      return input;
    },
    events: {
      update: (input, payload) => {
        const value = payload && typeof payload === "object" && "value" in payload ? payload.value : payload;
        input.value = typeof value === "string" ? value : JSON.stringify(value ?? null);
      },
    },
  },

  SendtriggerCard: {
    ownSx: true,
    draw: (data) => {
      if (data.name === "submit") throw new Error('a submit button must not be named "submit" (it would hide the form\'s submit method)');
      const button = iconButton(data.title ?? data.name, data.iconUrl, data.iconPosition,
        { type: "submit", name: data.name ?? null, value: data.marker ?? data.name ?? "" });
      button.classList.add("primary");
      button.addEventListener("click", (event) => {
        // requestSubmit() keeps the button as the submitter, so its name
        // and marker are posted, and works whatever the fields are named.
        event.preventDefault();
        const form = button.form;
        if (form) form.requestSubmit(button);
      });
      return applySx(el("div", { class: "quor-send" }, button), data.sx);
    },
  },

  FetchtriggerCard: {
    ownSx: true,
    draw: (data, content, ctx) => {
      const button = iconButton(data.title, data.iconUrl, data.iconPosition);
      applySx(button, data.sx);
      button.addEventListener("click", () => runFetch(button, data, ctx));
      const wrap = el("div", { class: "quor-fetch" }, button);
      return wrap;
    },
  },

  CopytriggerCard: {
    ownSx: true,
    draw: (data) => applySx(copyButton(data.title, data.value, data), data.sx),
  },
});
