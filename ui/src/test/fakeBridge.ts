// A stand-in for the backend wire: commands answer from a table (or reject like a build that
// lacks them), events are pushed by the test.
import { setBridge } from '../services/api';
import type { Bridge } from '../services/ipc';

type Answer = unknown | ((args: Record<string, unknown>) => unknown);

export class FakeBridge {
  calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  answers = new Map<string, Answer>();
  handlers = new Map<string, Set<(p: unknown) => void>>();

  answer(cmd: string, a: Answer): this {
    this.answers.set(cmd, a);
    return this;
  }

  invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
    this.calls.push({ cmd, args });
    if (!this.answers.has(cmd)) return Promise.reject(`command ${cmd} is not available in this build`);
    const a = this.answers.get(cmd);
    try {
      const v = typeof a === 'function' ? (a as (x: Record<string, unknown>) => unknown)(args) : a;
      return Promise.resolve(v as T);
    } catch (e) {
      return Promise.reject(e);
    }
  }

  listen(event: string, h: (p: unknown) => void): () => void {
    let set = this.handlers.get(event);
    if (!set) this.handlers.set(event, (set = new Set()));
    set.add(h);
    return () => set!.delete(h);
  }

  emit(event: string, payload: unknown): void {
    for (const h of [...(this.handlers.get(event) ?? [])]) h(payload);
  }

  stateListeners = new Set<(s: string) => void>();

  onState(l: (s: string) => void): () => void {
    this.stateListeners.add(l);
    return () => this.stateListeners.delete(l);
  }

  /** The wire's state changes, as the real bridge reports it. */
  setState(s: 'connecting' | 'open' | 'closed'): void {
    for (const l of [...this.stateListeners]) l(s);
  }

  called(cmd: string) {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  install(): this {
    setBridge(this as unknown as Bridge);
    return this;
  }
}

/** Lets queued promise callbacks run. */
export const flush = async (rounds = 5) => {
  for (let i = 0; i < rounds; i++) await new Promise((r) => setTimeout(r, 0));
};
