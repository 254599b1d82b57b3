// The node-graph board: nodes of the offered node types placed on a snap
// grid, handles on their sides, edges from a source handle to a target
// handle. The user adds nodes from the palette, drags them, draws edges by
// dragging from a source handle onto a target handle, and removes a
// selected node or edge with Delete. From the keyboard: Tab reaches each
// node (and selects it), the arrow keys move it by a grid step, Delete
// removes it; Enter on a node starts an edge from it and Enter on another
// node ends the edge there (connectFromKeys picks the handles), Escape
// gives it up. The board's current graph, JSON text {"nodes": [...],
// "edges": [...]}, is posted under the board's name.

import { register, render, el, applySx, announce } from "../core.js";

const SVG = "http://www.w3.org/2000/svg";
const NODE_WIDTH = 160;
let boards = 0;

function board(data, content, ctx) {
  const types = data.nodeTypes && typeof data.nodeTypes === "object" ? data.nodeTypes : {};
  const [gridX, gridY] = Array.isArray(data.snapGrid) && data.snapGrid.length === 2 ? data.snapGrid.map(Number) : [60, 60];
  const prefix = data.nodePrefix ?? data.name ?? "node";
  const colors = data.subtypeColors && typeof data.subtypeColors === "object" ? data.subtypeColors : {};
  const nodes = (Array.isArray(data.nodes) ? data.nodes : []).map((n) => structuredClone(n));
  const edges = (Array.isArray(data.edges) ? data.edges : []).map((e) => structuredClone(e));
  let counter = nodes.length + edges.length;
  let selected = null;
  // An edge being drawn from the keyboard: {source, handle}.
  let pending = null;

  const value = el("input", { type: "hidden", name: data.name ?? "" });
  const hint = el("p", { class: "quor-sr-only", id: `quor-board-keys-${++boards}` },
    "Tab to a node to select it; the arrow keys move it, Delete removes it. "
    + "To draw an edge, press Enter on one node, then Enter on another; Escape cancels.");
  const canvas = el("div", { class: "quor-board-canvas", tabindex: "0", role: "group", "aria-label": "Node graph",
    "aria-describedby": hint.id });
  const lines = document.createElementNS(SVG, "svg");
  lines.setAttribute("class", "quor-board-edges");
  canvas.append(lines);
  const palette = el("div", { class: "quor-board-palette" }, Object.keys(types).map((type) => {
    const add = el("button", { type: "button", class: "quor-button" }, `+ ${type}`);
    add.addEventListener("click", () => {
      const id = freshId(`${prefix}_`, nodes);
      const column = nodes.length % 4, row = Math.floor(nodes.length / 4);
      const handles = (types[type].handles ?? []).map((h) => ({ ...h }));
      nodes.push({ id, type, position: { x: snap(column * 3 * gridX, gridX), y: snap(row * 2 * gridY, gridY) }, data: { handles } });
      draw();
    });
    return add;
  }));
  const node = el("div", { class: "quor-board" }, palette, hint, canvas, value);

  function snap(v, step) { return step > 0 ? Math.round(v / step) * step : v; }
  function freshId(head, list) {
    let id;
    do { id = `${head}${counter++}`; } while (list.some((item) => item.id === id));
    return id;
  }
  // Own entries only: a node type, side or subtype named like an object's
  // inherited member ("constructor", "toString") is an unknown one.
  const own = (map, key) => (typeof key === "string" && Object.hasOwn(map, key) ? map[key] : undefined);
  const handlesOf = (n) => (n.data && Array.isArray(n.data.handles) ? n.data.handles : own(types, n.type)?.handles ?? []);
  const sync = () => {
    value.value = JSON.stringify({ nodes, edges });
    value.dispatchEvent(new Event("change", { bubbles: true }));
  };

  function reaches(from, to) {
    const seen = new Set();
    const stack = [from];
    while (stack.length) {
      const id = stack.pop();
      if (id === to) return true;
      if (seen.has(id)) continue;
      seen.add(id);
      for (const e of edges) if (e.source === id) stack.push(e.target);
    }
    return false;
  }

  // Adds the edge; says why not ("cycle", "exists") or null.
  function connect(source, sourceHandle, target, targetHandle) {
    if (source === target && data.preventCycles) return "cycle";
    if (edges.some((e) => e.source === source && e.sourceHandle === sourceHandle && e.target === target && e.targetHandle === targetHandle)) return "exists";
    if (data.preventCycles && reaches(target, source)) {
      node.dataset.refused = "cycle";
      return "cycle";
    }
    edges.push({ id: freshId(`${prefix}-e`, edges), source, sourceHandle, target, targetHandle, style: {} });
    draw();
    return null;
  }

  // Enter on node n: starts an edge from its first source handle (the next
  // one when the edge already starts there), or ends the edge on n's first
  // target handle that the edge's handle does not reach yet, one of the
  // same subtype first.
  function connectFromKeys(n) {
    if (!pending || pending.source === n.id) {
      const sources = handlesOf(n).filter((h) => h.type === "source");
      if (!sources.length) return announce(`${n.id} has no source handle`);
      const next = pending ? sources.findIndex((h) => h.id === pending.handle.id) + 1 : 0;
      pending = { source: n.id, handle: sources[next % sources.length] };
      draw();
      return announce(`Edge from ${n.id}, handle ${pending.handle.id}: press Enter on the node to connect it to, Escape to cancel`);
    }
    const from = pending;
    pending = null;
    const kind = (h) => h.subtype ?? "default";
    const targets = handlesOf(n).filter((h) => h.type === "target")
      .sort((h, k) => Number(kind(k) === kind(from.handle)) - Number(kind(h) === kind(from.handle)));
    const target = targets.find((h) => !edges.some((e) => e.source === from.source && e.sourceHandle === from.handle.id
      && e.target === n.id && e.targetHandle === h.id));
    const refused = target ? connect(from.source, from.handle.id, n.id, target.id) : "taken";
    if (refused) draw();
    announce(refused === "cycle" ? `No edge from ${from.source} to ${n.id}: it would close a cycle`
      : refused ? `No edge from ${from.source} to ${n.id}: no target handle left there`
        : `Edge from ${from.source} (${from.handle.id}) to ${n.id} (${target.id})`);
  }

  function draw() {
    const focused = document.activeElement?.closest?.(".quor-node")?.dataset.node;
    canvas.querySelectorAll(".quor-node").forEach((n) => n.remove());
    for (const n of nodes) {
      const type = own(types, n.type);
      const box = el("div", { class: "quor-node", "data-node": n.id, tabindex: "0", role: "group", "aria-roledescription": "node",
        "aria-label": `${n.type} ${n.id}` },
        el("div", { class: "quor-node-title" }, `${n.type} · ${n.id}`),
        el("div", { class: "quor-node-body" }, type ? render(type.content, ctx) : el("em", {}, "unknown node type")));
      box.style.left = `${Number(n.position?.x) || 0}px`;
      box.style.top = `${Number(n.position?.y) || 0}px`;
      box.style.width = `${NODE_WIDTH}px`;
      if (selected === n.id) box.classList.add("selected");
      if (pending?.source === n.id) box.classList.add("connecting");
      const sides = { left: [], right: [], top: [], bottom: [] };
      for (const h of handlesOf(n)) (own(sides, h.position) ?? sides.left).push(h);
      for (const [side, list] of Object.entries(sides)) {
        list.forEach((h, k) => {
          const dot = el("span", { class: `quor-handle ${h.type === "source" ? "source" : "target"} side-${side}`,
            "data-handle": h.id, "data-type": h.type, title: `${h.id} (${h.subtype ?? "default"})` });
          const along = `${((k + 1) * 100) / (list.length + 1)}%`;
          if (side === "left" || side === "right") dot.style.top = along; else dot.style.left = along;
          const color = own(colors, h.subtype ?? "default");
          if (color) dot.style.background = color;
          box.append(dot);
        });
      }
      canvas.append(box);
      if (focused === n.id) box.focus({ preventScroll: true });
    }
    drawEdges();
    sync();
  }

  const select = (id) => {
    selected = id;
    canvas.querySelectorAll(".quor-node").forEach((b) => b.classList.toggle("selected", b.dataset.node === id));
    drawEdges();
  };

  function centre(nodeId, handleId) {
    const box = canvas.querySelector(`.quor-node[data-node="${CSS.escape(nodeId)}"]`);
    const dot = box?.querySelector(`.quor-handle[data-handle="${CSS.escape(handleId ?? "")}"]`) ?? box;
    if (!dot) return null;
    const a = dot.getBoundingClientRect(), c = canvas.getBoundingClientRect();
    return [a.left + a.width / 2 - c.left + canvas.scrollLeft, a.top + a.height / 2 - c.top + canvas.scrollTop];
  }

  function drawEdges() {
    lines.replaceChildren();
    for (const e of edges) {
      const from = centre(e.source, e.sourceHandle), to = centre(e.target, e.targetHandle);
      if (!from || !to) continue;
      const path = document.createElementNS(SVG, "path");
      const dx = Math.max(40, Math.abs(to[0] - from[0]) / 2);
      path.setAttribute("d", `M${from[0]},${from[1]} C${from[0] + dx},${from[1]} ${to[0] - dx},${to[1]} ${to[0]},${to[1]}`);
      path.setAttribute("class", `quor-edge${selected === e.id ? " selected" : ""}`);
      path.dataset.edge = e.id;
      const handle = handlesOf(nodes.find((n) => n.id === e.source) ?? {}).find((h) => h.id === e.sourceHandle);
      const color = own(colors, handle?.subtype ?? "default");
      if (color) path.style.stroke = color;
      lines.append(path);
    }
  }

  // Dragging nodes, drawing edges, selecting.
  let drag = null;
  canvas.addEventListener("pointerdown", (event) => {
    const handle = event.target.closest(".quor-handle");
    const box = event.target.closest(".quor-node");
    const edge = event.target.closest(".quor-edge");
    if (edge) { selected = edge.dataset.edge; drawEdges(); return; }
    if (!box) { selected = null; draw(); return; }
    if (handle && handle.dataset.type === "source") {
      drag = { kind: "edge", source: box.dataset.node, sourceHandle: handle.dataset.handle };
    } else if (!event.target.closest("input, select, textarea, button, a")) {
      const n = nodes.find((item) => item.id === box.dataset.node);
      drag = { kind: "node", n, box, x: event.clientX, y: event.clientY, at: { ...n.position } };
      selected = n.id;
      canvas.querySelectorAll(".quor-node.selected").forEach((b) => b.classList.remove("selected"));
      box.classList.add("selected");
    }
    if (drag) { canvas.setPointerCapture(event.pointerId); event.preventDefault(); }
  });
  canvas.addEventListener("pointermove", (event) => {
    if (!drag || drag.kind !== "node") return;
    drag.n.position = { x: Math.max(0, drag.at.x + event.clientX - drag.x), y: Math.max(0, drag.at.y + event.clientY - drag.y) };
    drag.box.style.left = `${drag.n.position.x}px`;
    drag.box.style.top = `${drag.n.position.y}px`;
    drawEdges();
  });
  canvas.addEventListener("pointerup", (event) => {
    const was = drag;
    drag = null;
    if (!was) return;
    if (was.kind === "node") {
      was.n.position = { x: snap(was.n.position.x, gridX), y: snap(was.n.position.y, gridY) };
      draw();
    } else {
      const under = document.elementFromPoint(event.clientX, event.clientY)?.closest(".quor-handle");
      const box = under?.closest(".quor-node");
      if (under && box && under.dataset.type === "target") connect(was.source, was.sourceHandle, box.dataset.node, under.dataset.handle);
    }
  });
  // A node that focus reaches (by Tab, or again once moved by the arrow
  // keys) is shown whole inside the canvas: the browser leaves a partly
  // shown one as it is, at the canvas's edge. A node drawn anew has its
  // whole size once its content (sanitised markup) is filled in.
  canvas.addEventListener("focusin", (event) => {
    const box = event.target.closest(".quor-node");
    if (!box) return;
    if (selected !== box.dataset.node) select(box.dataset.node);
    Promise.all([...box.querySelectorAll("[data-html]")].map((part) => part.settled))
      .then(() => box.scrollIntoView({ block: "nearest", inline: "nearest" }));
  });
  const STEPS = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] };
  canvas.addEventListener("keydown", (event) => {
    const box = event.target.closest(".quor-node");
    if (box && event.target === box && Object.hasOwn(STEPS, event.key)) {
      const n = nodes.find((item) => item.id === box.dataset.node);
      const [dx, dy] = STEPS[event.key];
      n.position = { x: Math.max(0, (Number(n.position?.x) || 0) + dx * (gridX || 10)), y: Math.max(0, (Number(n.position?.y) || 0) + dy * (gridY || 10)) };
      draw();
      announce(`${n.id} at ${n.position.x}, ${n.position.y}`);
      event.preventDefault();
      return;
    }
    if (box && event.target === box && event.key === "Enter") {
      connectFromKeys(nodes.find((item) => item.id === box.dataset.node));
      event.preventDefault();
      return;
    }
    if (pending && event.key === "Escape") {
      pending = null;
      draw();
      announce("No edge drawn");
      event.preventDefault();
      return;
    }
    if ((event.key !== "Delete" && event.key !== "Backspace") || !selected || event.target.closest("input, textarea")) return;
    const gone = selected;
    for (let i = edges.length - 1; i >= 0; i--) {
      if (edges[i].id === gone || edges[i].source === gone || edges[i].target === gone) edges.splice(i, 1);
    }
    const at = nodes.findIndex((n) => n.id === gone);
    if (at >= 0) nodes.splice(at, 1);
    if (pending?.source === gone) pending = null;
    selected = null;
    draw();
    if (!canvas.contains(document.activeElement) || document.activeElement === document.body) canvas.focus();
    announce(`${gone} removed`);
    event.preventDefault();
  });
  // Exposed for scripted use (and tests): connect two handles.
  node.connect = connect;
  requestAnimationFrame(draw);
  draw();
  return node;
}

register({ NodeboardCard: board });
