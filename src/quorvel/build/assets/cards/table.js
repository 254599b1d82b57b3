// The table card: header rows, body rows whose cells are text or cards, a
// link per body row, and the live row events (addrow, insertrow, delrow,
// clear). Rows that arrive are read out politely.

import { register, render, el, applySx, safeUrl, isCard, announce } from "../core.js";
import { scrollStop } from "../widgets.js";

const styles = (node) => {
  const sxMap = node.quor?.data?.sxMap;
  return sxMap && typeof sxMap === "object" ? sxMap : {};
};

// Dates, identifiers and phone numbers (2024-01-15, a UUID, +1-555-0100)
// stay whole in a cell: the browser may end a line after any hyphen or
// dash, and a table squeezes its columns down to such breaks before it
// scrolls. Text around them still wraps at its spaces.
const HYPHENATED = /\S*[-\u2010\u2013]\S*/g;

function cellText(text) {
  const parts = [];
  let at = 0;
  for (const found of text.matchAll(HYPHENATED)) {
    parts.push(text.slice(at, found.index), el("span", { class: "quor-whole" }, found[0]));
    at = found.index + found[0].length;
  }
  parts.push(text.slice(at));
  return parts.filter((part) => part !== "");
}

function cell(tag, value, ctx, sxMap) {
  const node = el(tag, {}, isCard(value) ? render(value, ctx) : value === null || value === undefined ? "" : cellText(String(value)));
  applySx(node, sxMap.cell);
  return node;
}

// A body row with a link shows it as a real link (reached by Tab, read as a
// link): around the text of its first cell of text, else as "Open" at the
// start of the row (a card's content may hold links of its own, or arrive
// later). A click elsewhere in the row follows it too.
function bodyRow(cells, url, ctx, sxMap) {
  const values = Array.isArray(cells) ? cells : [cells];
  const row = el("tr", {}, values.map((value) => cell("td", value, ctx, sxMap)));
  applySx(row, sxMap.row);
  const target = url ? safeUrl(url) : null;
  if (target) {
    row.classList.add("quor-row-link");
    row.dataset.url = url;
    const link = el("a", { href: url });
    const at = values.findIndex((value) => !isCard(value) && value !== null && value !== undefined && String(value).trim() !== "");
    if (at >= 0) {
      link.append(...row.cells[at].childNodes);
      row.cells[at].append(link);
    } else {
      link.textContent = "Open";
      if (row.cells.length) row.cells[0].prepend(link, " ");
      else row.append(el("td", {}, link));
    }
    row.addEventListener("click", (event) => {
      if (event.target.closest("a, button, input, select, textarea, label")) return;
      ctx.navigate(url);
    });
  }
  return row;
}

// A row that arrives alone is read by its cells; rows that arrive together
// (within a moment) by their number, so a burst is one message.
function sayRow(node, row) {
  const arrived = node.arrived ??= [];
  arrived.push(row);
  if (arrived.length > 1) return;
  setTimeout(async () => {
    const rows = arrived.splice(0);
    if (rows.length > 1) return announce(`${rows.length} rows added`);
    await Promise.all([...rows[0].querySelectorAll("[data-html]")].map((cellCard) => cellCard.settled));
    announce(`Row added: ${[...rows[0].cells].map((c) => c.textContent.trim()).join(", ")}`);
  }, 250);
}

// A table is named by its columns (the text headers of its first row), so
// that two tables of a page are told apart.
function tableName(headers) {
  const first = headers.length ? (Array.isArray(headers[0]) ? headers[0] : [headers[0]]) : [];
  const columns = first.filter((value) => typeof value === "string" && value.trim()).map((value) => value.trim());
  return columns.length ? `Table: ${columns.join(", ")}` : "Table";
}

register({
  TableCard: {
    ownSx: true,
    draw: (data, content, ctx) => {
      const sxMap = data.sxMap && typeof data.sxMap === "object" ? data.sxMap : {};
      const headers = Array.isArray(data.headers) ? data.headers : [];
      const rows = Array.isArray(data.rows) ? data.rows : [];
      const urls = Array.isArray(data.rowUrls) ? data.rowUrls : [];
      const head = el("thead", {}, headers.map((cells) => {
        const row = el("tr", {}, (Array.isArray(cells) ? cells : [cells]).map((value) => cell("th", value, ctx, sxMap)));
        applySx(row, sxMap.row);
        return row;
      }));
      const body = el("tbody", {}, rows.map((cells, k) => bodyRow(cells, urls[k], ctx, sxMap)));
      const table = el("table", { class: "quor-table" }, headers.length ? head : null, body);
      applySx(table, sxMap.table);
      const node = scrollStop(el("div", { class: "quor-table-wrap" }, table), tableName(headers));
      applySx(node, data.sx);
      return node;
    },
    events: {
      addrow: (node, payload, ctx) => {
        const row = bodyRow(payload?.row ?? [], payload?.url, ctx, styles(node));
        node.querySelector("tbody").append(row);
        sayRow(node, row);
      },
      insertrow: (node, payload, ctx) => {
        const body = node.querySelector("tbody");
        const row = bodyRow(payload?.row ?? [], payload?.url, ctx, styles(node));
        const count = body.rows.length;
        let idx = Math.trunc(Number(payload?.idx ?? count));
        if (Number.isNaN(idx)) idx = count;
        if (idx < 0) idx = Math.max(0, count + idx);
        body.insertBefore(row, body.rows[Math.min(idx, count)] ?? null);
        sayRow(node, row);
      },
      delrow: (node, payload) => {
        const body = node.querySelector("tbody");
        let idx = Math.trunc(Number(payload?.idx));
        if (idx < 0) idx += body.rows.length;
        body.rows[idx]?.remove();
      },
      clear: (node) => node.querySelector("tbody").replaceChildren(),
    },
  },
});
