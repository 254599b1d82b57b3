// The server's routes as the page shell names them: the admin prefix P
// (meta quorvel-prefix) stands twice in the API routes, P + "api/content/"
// + P without its first "/" + the page path.

import { errorText } from "./errors.js";

const meta = (name) => document.querySelector(`meta[name="${name}"]`)?.content ?? "";

export const prefix = meta("quorvel-prefix") || "/";
const inner = prefix.slice(1);

export const routes = {
  content: (path) => `${prefix}api/content/${inner}${path}`,
  process: (path) => `${prefix}api/process/${inner}${path}`,
  ajax: (key) => `${prefix}api/ajax_content/${inner}${key}`,
  support: (name) => `/api/support/${name}`,
  token: "/api/centrifuge/gen_token",
};

export const config = {
  title: meta("quorvel-title"),
  centrifugo: meta("quorvel-centrifugo"),
};

// The page path of an address under the prefix, or null outside it.
export function pagePathOf(url) {
  const { pathname } = new URL(url, location.href);
  if (pathname + "/" === prefix) return "/";
  if (!pathname.startsWith(prefix)) return null;
  return "/" + pathname.slice(prefix.length);
}

// The session id that the live connection adopted ("quorinit"), sent along
// as a header so handlers may address this browser.
export const session = { sid: null };

function headers() {
  return session.sid ? { "X-Quorvel-Sid": session.sid } : {};
}

// A request that failed: `status` (0 when no answer came) and what the body
// said: `detail` of a JSON body (`json`), else its `text` (`plain` for a
// text/plain one); `reason` is the status's own name. errors.js puts it in
// words.
export class RouteError extends Error {
  constructor(status, { detail, json = false, text = "", plain = false, reason = "" } = {}) {
    const about = { status, detail, json, text, plain, reason };
    super(errorText(about));
    Object.assign(this, about);
  }
}

async function failure(reply) {
  const text = await reply.text().catch(() => "");
  const type = reply.headers.get("content-type") ?? "";
  const found = { text: text.length > 4000 ? text.slice(0, 4000) + "…" : text, plain: type.startsWith("text/plain"),
    reason: reply.statusText };
  if (type.includes("json")) {
    try {
      const body = JSON.parse(text);
      if (body && typeof body === "object" && "detail" in body) return new RouteError(reply.status, { ...found, detail: body.detail, json: true });
    } catch { /* not JSON after all */ }
  }
  return new RouteError(reply.status, found);
}

async function send(url, init) {
  let reply;
  try {
    reply = await fetch(url, { credentials: "same-origin", ...init, headers: { ...headers(), ...(init?.headers ?? {}) } });
  } catch (error) {
    throw new RouteError(0, { text: error.message });
  }
  if (!reply.ok) throw await failure(reply);
  return reply;
}

const isHtml = (reply) => (reply.headers.get("content-type") ?? "").includes("text/html");

// The page's content: its card tree. A path that no page serves reaches the
// frontend's own catch-all, which answers HTML: that is "not found".
export async function fetchContent(path, search) {
  const reply = await send(routes.content(path) + (search ?? ""), { headers: { Accept: "application/json" } });
  if (isHtml(reply)) return { found: false };
  return { found: true, content: await reply.json() };
}

// Call an AJAX route with form fields (FormData); GET sends the text fields
// as the query string. The answer is the parsed JSON, or the text.
export async function callAjax(key, fields, method = "POST") {
  let url = routes.ajax(key);
  const init = { method };
  if (method === "GET") {
    const query = new URLSearchParams();
    for (const [name, value] of fields) if (typeof value === "string") query.append(name, value);
    const text = query.toString();
    if (text) url += "?" + text;
  } else {
    init.body = fields;
  }
  const reply = await send(url, init);
  const text = await reply.text();
  if (isHtml(reply)) throw new RouteError(404, { text: `no AJAX route ${key}`, reason: "Not Found" });
  try { return JSON.parse(text); } catch { return text; }
}

// Post the page's form to its process route. The server answers with a 303
// redirect (followed by fetch; the final address is where to go) or with a
// response of the page's own.
export async function submitForm(path, fields) {
  const reply = await send(routes.process(path), { method: "POST", body: fields });
  if (reply.redirected || isHtml(reply)) return { redirect: reply.url };
  const text = await reply.text();
  try { return { value: JSON.parse(text) }; } catch { return { value: text }; }
}

export async function supports(name) {
  try {
    const reply = await send(routes.support(name));
    return (await reply.json()) === true;
  } catch {
    return false;
  }
}

export async function centrifugeToken() {
  const reply = await send(routes.token);
  return (await reply.json()).token;
}
