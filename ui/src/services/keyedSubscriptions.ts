// A set of per-id subscriptions kept in step with a wanted set: new ids are subscribed once
// (an id whose subscription is on its way is not asked again), ids that left are dropped, and
// a subscription that arrives after its id left is ended at once.
import type { Unsubscribe } from './api';

export class KeyedSubscriptions<K> {
  private live = new Map<K, Unsubscribe>();
  private pending = new Set<K>();
  private wanted = new Set<K>();
  private disposed = false;

  constructor(
    private readonly name: string,
    private readonly start: (key: K) => Promise<Unsubscribe>,
  ) {}

  sync(wanted: Iterable<K>): void {
    if (this.disposed) return;
    this.wanted = new Set(wanted);
    for (const [k, u] of [...this.live]) {
      if (!this.wanted.has(k)) {
        u();
        this.live.delete(k);
      }
    }
    for (const k of this.wanted) {
      if (this.live.has(k) || this.pending.has(k)) continue;
      this.pending.add(k);
      this.start(k).then(
        (u) => {
          this.pending.delete(k);
          if (this.disposed || !this.wanted.has(k)) u();
          else this.live.set(k, u);
        },
        (e) => {
          this.pending.delete(k);
          console.error(`${this.name} failed:`, e);
        },
      );
    }
  }

  has(key: K): boolean {
    return this.live.has(key);
  }

  dispose(): void {
    this.disposed = true;
    for (const u of this.live.values()) u();
    this.live.clear();
  }
}
