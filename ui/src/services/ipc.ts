// The one wire to the backend: a WebSocket at /ipc carrying command calls and pushed events.
// Calls made while the socket is down wait for the next connection; calls already sent when
// the socket drops are rejected, because their answers are lost with it.

export type ConnectionState = 'connecting' | 'open' | 'closed';

type Pending = { resolve: (v: unknown) => void; reject: (e: unknown) => void };
type Outgoing = { id: number; frame: string };
type EventHandler = (payload: unknown) => void;

export interface SocketLike {
  readyState: number;
  onopen: ((ev: unknown) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  send(data: string): void;
  close(): void;
}

export interface BridgeOptions {
  url: string;
  makeSocket?: (url: string) => SocketLike;
  /** Delay before reconnect attempt n (0-based). */
  backoffMs?: (attempt: number) => number;
  lostText?: () => string;
}

const OPEN = 1;

/** The backend's WebSocket on the page's own host, presenting the launch secret. */
export function ipcUrl(loc: { protocol: string; host: string }, token: string | null): string {
  const scheme = loc.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${loc.host}/ipc` + (token ? `?token=${encodeURIComponent(token)}` : '');
}

export class Bridge {
  private socket: SocketLike | null = null;
  private nextId = 1;
  private pending = new Map<number, Pending>();
  private queue: Outgoing[] = [];
  private sent = new Set<number>();
  private handlers = new Map<string, Set<EventHandler>>();
  private prefixHandlers = new Set<{ prefix: string; handler: (event: string, payload: unknown) => void }>();
  private stateListeners = new Set<(s: ConnectionState) => void>();
  private attempt = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private stopped = false;
  state: ConnectionState = 'closed';

  constructor(private readonly opts: BridgeOptions) {}

  start(): void {
    this.stopped = false;
    this.connect();
  }

  stop(): void {
    this.stopped = true;
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    this.socket?.close();
  }

  invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    const id = this.nextId++;
    const frame = JSON.stringify({ id, cmd, args });
    return new Promise<T>((resolve, reject) => {
      this.pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
      if (this.socket && this.socket.readyState === OPEN) this.transmit({ id, frame });
      else this.queue.push({ id, frame });
    });
  }

  /** Registers a handler; the backend pushes every event to every page, so no frame is sent. */
  listen(event: string, handler: EventHandler): () => void {
    let set = this.handlers.get(event);
    if (!set) {
      set = new Set();
      this.handlers.set(event, set);
    }
    set.add(handler);
    return () => {
      const s = this.handlers.get(event);
      s?.delete(handler);
      if (s && s.size === 0) this.handlers.delete(event);
    };
  }

  /** Registers a handler for every event whose name starts with `prefix`. */
  listenPrefix(prefix: string, handler: (event: string, payload: unknown) => void): () => void {
    const entry = { prefix, handler };
    this.prefixHandlers.add(entry);
    return () => this.prefixHandlers.delete(entry);
  }

  onState(listener: (s: ConnectionState) => void): () => void {
    this.stateListeners.add(listener);
    return () => this.stateListeners.delete(listener);
  }

  private setState(s: ConnectionState): void {
    this.state = s;
    for (const l of this.stateListeners) l(s);
  }

  private connect(): void {
    this.setState('connecting');
    const make = this.opts.makeSocket ?? ((u: string) => new WebSocket(u) as unknown as SocketLike);
    let socket: SocketLike;
    try {
      socket = make(this.opts.url);
    } catch (e) {
      console.error('ipc connect failed:', e);
      this.scheduleReconnect();
      return;
    }
    this.socket = socket;
    socket.onopen = () => {
      this.attempt = 0;
      this.setState('open');
      const queued = this.queue;
      this.queue = [];
      for (const q of queued) this.transmit(q);
    };
    socket.onmessage = (ev) => this.receive(ev.data);
    socket.onerror = () => {
      /* onclose follows and does the work */
    };
    socket.onclose = () => {
      if (this.socket !== socket) return;
      this.socket = null;
      this.failSent();
      this.setState('closed');
      if (!this.stopped) this.scheduleReconnect();
    };
  }

  private transmit(q: Outgoing): void {
    if (!this.pending.has(q.id)) return;
    this.sent.add(q.id);
    this.socket!.send(q.frame);
  }

  private failSent(): void {
    const text = this.opts.lostText?.() ?? 'connection to the backend lost';
    for (const id of this.sent) {
      const p = this.pending.get(id);
      this.pending.delete(id);
      p?.reject(text);
    }
    this.sent.clear();
  }

  private scheduleReconnect(): void {
    const delay = (this.opts.backoffMs ?? defaultBackoff)(this.attempt++);
    this.timer = setTimeout(() => {
      this.timer = null;
      if (!this.stopped) this.connect();
    }, delay);
  }

  private receive(data: unknown): void {
    if (typeof data !== 'string') return;
    let msg: unknown;
    try {
      msg = JSON.parse(data);
    } catch (e) {
      console.error('ipc: unreadable frame:', e);
      return;
    }
    if (typeof msg !== 'object' || msg === null) return;
    const m = msg as Record<string, unknown>;
    if (typeof m.id === 'number') {
      const p = this.pending.get(m.id);
      if (!p) return;
      this.pending.delete(m.id);
      this.sent.delete(m.id);
      if ('err' in m) p.reject(typeof m.err === 'string' ? m.err : JSON.stringify(m.err));
      else p.resolve(m.ok ?? null);
      return;
    }
    if (typeof m.event === 'string') {
      const name = m.event;
      const set = this.handlers.get(name);
      for (const h of set ? [...set] : []) {
        try {
          h(m.payload ?? null);
        } catch (e) {
          console.error(`event handler for ${name} failed:`, e);
        }
      }
      for (const p of [...this.prefixHandlers]) {
        if (!name.startsWith(p.prefix)) continue;
        try {
          p.handler(name, m.payload ?? null);
        } catch (e) {
          console.error(`event handler for ${name} failed:`, e);
        }
      }
    }
  }
}

export function defaultBackoff(attempt: number): number {
  return Math.min(5000, 250 * 2 ** attempt);
}
