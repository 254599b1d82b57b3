// Live events. A card with a transport flag listens for its events, each
// named "quor" + event + "_" + card name:
//   useSocketioSupport    Socket.IO (when /api/support/socketio says so);
//   useCentrifugeSupport  Centrifugo (when /api/support/centrifuge says so),
//                         on the channel event name + "_" + centrifugeChannel
//                         ("None" when the card names no channel), with the
//                         token of the token route;
//   useMittSupport        the in-page event bus (window.quorvel.bus).
// A payload {"event", "data"} (the server's event envelope) is unwrapped to
// its "data". The libraries load only when a card needs them.
//
// A connection that was up and goes down is lost until it comes back
// (`onstate(lost)` tells the page shell); events sent meanwhile do not
// arrive. The transports try again by themselves, but a Socket.IO try can
// be seconds away: `recheck()` tries at once, before a request whose
// handler may emit.

import { supports, centrifugeToken, config, session } from "./api.js";
import { loadModule, loadScript } from "./core.js";

// The in-page event bus: on(type, handler), off(type, handler), emit(type, payload).
export function createBus() {
  const handlers = new Map();
  return {
    on(type, handler) {
      if (!handlers.has(type)) handlers.set(type, new Set());
      handlers.get(type).add(handler);
    },
    off(type, handler) {
      if (handler) handlers.get(type)?.delete(handler); else handlers.delete(type);
    },
    emit(type, payload) {
      for (const handler of [...(handlers.get(type) ?? [])]) handler(payload);
    },
    clear() { handlers.clear(); },
  };
}

export function unwrap(payload) {
  if (payload !== null && typeof payload === "object" && !Array.isArray(payload)
      && "event" in payload && "data" in payload && Object.keys(payload).length === 2) return payload.data;
  return payload;
}

function centrifugoAddress() {
  // The socket address: the page's meta setting, else the Centrifugo API
  // address with the websocket scheme and the standard connection path.
  const given = config.centrifugo;
  const base = new URL(given || location.href, location.href);
  if (base.pathname.endsWith("/connection/websocket")) return base.href.replace(/^http/, "ws");
  const host = given ? base.host : `${location.hostname}:8000`;
  return `${base.protocol === "https:" ? "wss" : "ws"}://${host}/connection/websocket`;
}

export class Live {
  constructor(apply) {
    this.apply = apply;              // (cardName, event, payload) -> void
    this.bus = createBus();
    this.wanted = new Map();         // key -> {name, event, via: Set, channel}
    this.socket = null;
    this.socketHandlers = new Map(); // Socket.IO event name -> handler
    this.centrifuge = null;
    this.subscriptions = new Map();  // channel -> subscription
    this.busHandlers = new Map();
    this.status = { socketio: null, centrifuge: null };
    this.started = false;            // the drawn page's listeners are set up
    this.restart = false;            // a start is queued for cards drawn since
    this.up = new Set();             // transports connected now
    this.lost = new Set();           // transports that were connected and are not
    this.onstate = null;             // (lost) -> void, when the first is lost or the last is back
  }

  // A transport's connection went up or down: down after having been up,
  // it is lost.
  connection(via, up) {
    const before = this.lost.size > 0;
    if (up) {
      this.up.add(via);
      this.lost.delete(via);
    } else if (this.up.delete(via)) {
      this.lost.add(via);
    }
    const now = this.lost.size > 0;
    if (now !== before) this.onstate?.(now);
  }

  // A lost Socket.IO connection is tried again now (its own next try may be
  // seconds away) so that it is back, under its new session id, before a
  // request's handler emits; resolves once that try has connected or
  // failed.
  recheck() {
    const socket = this.socket;
    if (!this.lost.has("socketio")) return Promise.resolve();
    return new Promise((resolve) => {
      const done = () => {
        socket.off("connect", done);
        socket.off("connect_error", done);
        resolve();
      };
      socket.on("connect", done);
      socket.on("connect_error", done);
      socket.disconnect().connect();
    });
  }

  // Called by the renderer for every drawn card that has events.
  listen(name, data, events) {
    for (const event of events) {
      const key = `quor${event}_${name}`;
      const via = new Set();
      if (data.useSocketioSupport) via.add("socketio");
      if (data.useCentrifugeSupport) via.add("centrifuge");
      if (data.useMittSupport) via.add("mitt");
      if (via.size === 0) continue;
      this.wanted.set(key, { name, event, via, channel: `${key}_${data.centrifugeChannel ?? "None"}` });
      // A card drawn after the page (an answer, an event's new content)
      // gets its listeners too.
      if (this.started && !this.restart) {
        this.restart = true;
        queueMicrotask(() => {
          this.restart = false;
          if (this.started) this.start();
        });
      }
    }
  }

  // Drop every listener (before a new page is drawn).
  reset() {
    for (const [type, handler] of this.socketHandlers) this.socket?.off(type, handler);
    this.socketHandlers.clear();
    for (const subscription of this.subscriptions.values()) {
      subscription.unsubscribe();
      this.centrifuge?.removeSubscription(subscription);
    }
    this.subscriptions.clear();
    for (const [type, handler] of this.busHandlers) this.bus.off(type, handler);
    this.busHandlers.clear();
    this.wanted.clear();
    this.started = false;
  }

  // Connect what the drawn cards asked for; returns when every listener is set.
  async start() {
    this.started = true;
    const wanted = [...this.wanted.entries()];
    const uses = (via) => wanted.some(([, want]) => want.via.has(via));
    const tasks = [];
    for (const [key, want] of wanted) {
      if (want.via.has("mitt") && !this.busHandlers.has(key)) {
        const handler = (payload) => this.apply(want.name, want.event, unwrap(payload));
        this.bus.on(key, handler);
        this.busHandlers.set(key, handler);
      }
    }
    if (uses("socketio")) tasks.push(this.startSocketio(wanted.filter(([, w]) => w.via.has("socketio"))));
    if (uses("centrifuge")) tasks.push(this.startCentrifuge(wanted.filter(([, w]) => w.via.has("centrifuge"))));
    const results = await Promise.allSettled(tasks);
    for (const result of results) if (result.status === "rejected") console.warn("live events unavailable:", result.reason);
  }

  async startSocketio(wanted) {
    if (this.status.socketio === null) this.status.socketio = supports("socketio");
    if (!(await this.status.socketio)) return;
    if (!this.socket) {
      const { io } = await loadModule("socket.io.esm.min.js");
      this.socket = io({ path: "/socket.io", transports: ["websocket", "polling"] });
      this.socket.on("quorinit", (init) => {
        // Every client hears every new connection; ours is the one whose
        // id is this socket's (the first one heard, before it is known).
        if (init && (init.sid === this.socket.id || !session.sid)) session.sid = init.sid;
      });
      this.socket.on("connect", () => this.connection("socketio", true));
      this.socket.on("disconnect", () => this.connection("socketio", false));
    }
    for (const [key, want] of wanted) {
      if (this.socketHandlers.has(key)) continue;
      const handler = (payload) => this.apply(want.name, want.event, unwrap(payload));
      this.socket.on(key, handler);
      this.socketHandlers.set(key, handler);
    }
    if (!this.socket.connected) await new Promise((resolve) => this.socket.once("connect", resolve));
  }

  async startCentrifuge(wanted) {
    if (this.status.centrifuge === null) this.status.centrifuge = supports("centrifuge");
    if (!(await this.status.centrifuge)) return;
    if (!this.centrifuge) {
      const Centrifuge = await loadScript("centrifuge.js", "Centrifuge");
      this.centrifuge = new Centrifuge(centrifugoAddress(), { getToken: centrifugeToken });
      this.centrifuge.on("connected", () => this.connection("centrifuge", true));
      for (const down of ["connecting", "disconnected"]) this.centrifuge.on(down, () => this.connection("centrifuge", false));
      this.centrifuge.connect();
    }
    for (const [, want] of wanted) {
      if (this.subscriptions.has(want.channel)) continue;
      const subscription = this.centrifuge.getSubscription(want.channel) ?? this.centrifuge.newSubscription(want.channel);
      subscription.on("publication", (context) => this.apply(want.name, want.event, unwrap(context.data)));
      subscription.subscribe();
      this.subscriptions.set(want.channel, subscription);
    }
  }
}
