// Errors in words, shown where the user acted: beside the button that sent
// the request, beside the field the browser refuses. What a failed request
// says (its status and body, as api.js's RouteError keeps them):
//
//   no answer          the server could not be reached;
//   422 with a list    FastAPI's field errors, one line per field in words;
//   {"detail": text}   the handler's own words (HTTPException(400, "No file
//                      chosen")), under "Something went wrong" for a 5xx;
//   5xx otherwise      "Something went wrong", and the server's own text
//                      under "Details" only when it sent some (FastAPI's
//                      debug traceback; its plain "Internal Server Error"
//                      says nothing more than the status);
//   4xx otherwise      what the status means, in words.
//
// Everything the server sent reaches the page as text; each error is also
// said in the urgent announcement region, and takes the place of the
// errors shown before it.

import { el, answerArea, announce, clearErrors, errorShown, showErrorBeside } from "./core.js";

// FastAPI's field errors: where the field was read, then its name (and the
// path inside it for nested values).
const PLACES = new Set(["body", "query", "path", "header", "cookie"]);

function fieldName(loc) {
  const parts = Array.isArray(loc) ? [...loc] : [];
  if (PLACES.has(parts[0])) parts.shift();
  return parts.map((part, i) => (typeof part === "number" ? `[${part}]` : `${i ? "." : ""}${part}`)).join("");
}

const WHOLE = "must be a whole number";
const NUMBER = "must be a number";
const PHRASES = {
  missing: () => "is required",
  int_parsing: () => WHOLE,
  int_type: () => WHOLE,
  int_from_float: () => WHOLE,
  float_parsing: () => NUMBER,
  float_type: () => NUMBER,
  bool_parsing: () => "must be yes or no",
  bool_type: () => "must be yes or no",
  string_too_short: (c) => `must be at least ${c.min_length} characters long`,
  string_too_long: (c) => `must be at most ${c.max_length} characters long`,
  greater_than: (c) => `must be greater than ${c.gt}`,
  greater_than_equal: (c) => `must be at least ${c.ge}`,
  less_than: (c) => `must be less than ${c.lt}`,
  less_than_equal: (c) => `must be at most ${c.le}`,
};

function fieldProblem(item) {
  const name = fieldName(item?.loc);
  const subject = name ? `“${name}”` : "The form";
  const phrase = PHRASES[item?.type];
  if (phrase) return `${subject} ${phrase(item.ctx ?? {})}.`;
  const said = typeof item?.msg === "string" ? item.msg : JSON.stringify(item);
  return `${subject}: ${said}`;
}

const REFUSED = {
  401: "You need to sign in for this.",
  403: "You may not do this.",
  404: "This action is not available.",
  405: "This action is not available.",
  408: "The server waited too long for the request. Please try again.",
  413: "What you sent is too large.",
  429: "Too many requests. Please wait a moment and try again.",
};

// {title, text, items, extra} of an error: a RouteError (status 0 for no
// answer), or anything else thrown on the way (said as it is).
export function describeError(error) {
  if (!error || typeof error.status !== "number") {
    return { title: "Something went wrong", text: String(error?.message ?? error ?? "") || null };
  }
  const { status, detail, json, text, plain, reason } = error;
  if (status === 0) return { title: "The server could not be reached", text: "Check your connection and try again." };
  if (status === 422 && json && Array.isArray(detail) && detail.length) {
    return { title: "Please check these fields", items: [...new Set(detail.map(fieldProblem))] };
  }
  // A detail that only repeats the status's name (HTTPException(404)) is no
  // message of the handler's.
  const said = json && typeof detail === "string" && detail.trim() && detail !== reason ? detail : null;
  const extra = json ? (said || detail === undefined || detail === reason ? null : JSON.stringify(detail, null, 2))
    : plain && text && text.trim() !== reason ? text : null;
  if (status >= 500) {
    return { title: "Something went wrong", text: said ?? `The server could not finish this (error ${status}).`, extra };
  }
  return { text: said ?? REFUSED[status] ?? `The server refused this (error ${status}).`, extra };
}

// One line for places that show text only (a page that could not be
// loaded, a card whose content could not be fetched).
export function errorText(error) {
  const { title, text, items } = describeError(error);
  return [title && text ? `${title}: ${text}` : title ?? text, ...(items ?? [])].filter(Boolean).join(" ");
}

export function errorNodes(error) {
  const { title, text, items, extra } = describeError(error);
  return el("div", { class: "quor-error" },
    title ? el("strong", { class: "quor-error-title" }, title) : null,
    text ? el("span", { class: "quor-error-text" }, text) : null,
    items ? el("ul", { class: "quor-error-items" }, items.map((item) => el("li", {}, item))) : null,
    extra ? el("details", { class: "quor-error-details" }, el("summary", {}, "Details"), el("pre", {}, extra)) : null);
}

// A failed request, shown beside the control that sent it.
export function showError(control, error) {
  announce(errorText(error), true);
  return showErrorBeside(control, errorNodes(error));
}

// Fields checked before a form or an AJAX call is sent: the browser's own
// constraints (a required file, a number field's kind), and a whole number
// written as one (the server reads "1e3" or "2.0" as no whole number). A
// field that the user left out is not checked. Each refused field gets its
// message beside it until it is edited; focus goes to the first. `keep`
// (a field name -> bool) limits the check to the fields being sent; a
// control without a name of its own belongs to its card's.
const WHOLE_TEXT = /^-?\d+$/;

function refusal(control) {
  const whole = control.type === "number" && control.step === "1";
  const value = control.value;
  if (control.validity.valid && !(whole && value !== "" && !WHOLE_TEXT.test(value))) return null;
  if (control.type === "file") return "Choose a file.";
  if (control.type === "number") {
    // Text that is no number leaves the value empty: it is missing too.
    if (control.validity.valueMissing && !control.validity.badInput) return whole ? "Enter a whole number." : "Enter a number.";
    return whole ? "Enter a whole number, such as 42 (no decimals)." : "Enter a number, such as 3.5.";
  }
  return control.validationMessage;
}

let fieldErrors = 0;

function describedBy(control, change) {
  const ids = new Set((control.getAttribute("aria-describedby") ?? "").split(/\s+/).filter(Boolean));
  change(ids);
  if (ids.size) control.setAttribute("aria-describedby", [...ids].join(" "));
  else control.removeAttribute("aria-describedby");
}

function markField(control, message) {
  const holder = control.closest(".quor-field") ?? control;
  const area = answerArea(holder);
  area.id ||= `quor-field-error-${++fieldErrors}`;
  area.className = "quor-answer error quor-field-error";
  area.replaceChildren(el("span", { class: "quor-error-text" }, message));
  area.hidden = false;
  control.setAttribute("aria-invalid", "true");
  describedBy(control, (ids) => ids.add(area.id));
  const clear = () => {
    control.removeAttribute("aria-invalid");
    describedBy(control, (ids) => ids.delete(area.id));
    area.replaceChildren();
    area.hidden = true;
  };
  control.addEventListener("input", clear, { once: true });
  control.addEventListener("change", clear, { once: true });
  errorShown(clear);
}

export function checkFields(scope, keep = null) {
  let first = null, said = null;
  const marked = new Set();
  for (const control of scope.querySelectorAll("input, select, textarea")) {
    if (!control.willValidate || control.hasAttribute("aria-disabled")) continue;
    const name = control.name || control.closest("[data-name]")?.dataset.name || "";
    if (keep && !keep(name)) continue;
    const message = refusal(control);
    if (message === null) continue;
    const holder = control.closest(".quor-field") ?? control;
    if (first === null) clearErrors();
    if (!marked.has(holder)) {
      marked.add(holder);
      markField(control, message);
    }
    first ??= control;
    said ??= message;
  }
  if (first) {
    first.focus();
    announce(said, true);
  }
  return first === null;
}
