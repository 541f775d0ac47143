import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest';

// A recording stand-in for the browser's audio graph.
class FakeParam {
  calls: Array<[string, number, number]> = [];
  value = 0;
  setValueAtTime(v: number, t: number) {
    this.calls.push(['set', v, t]);
  }
  linearRampToValueAtTime(v: number, t: number) {
    this.calls.push(['ramp', v, t]);
  }
}
class FakeNode {
  connect(n: unknown) {
    return n;
  }
}
class FakeOsc extends FakeNode {
  type = '';
  frequency = new FakeParam();
  started = -1;
  stopped = -1;
  start(t: number) {
    this.started = t;
  }
  stop(t: number) {
    this.stopped = t;
  }
}
class FakeGain extends FakeNode {
  gain = new FakeParam();
}
let contexts: FakeContext[] = [];
class FakeContext {
  state = 'suspended';
  currentTime = 2;
  destination = new FakeNode();
  oscs: FakeOsc[] = [];
  gains: FakeGain[] = [];
  resumed = 0;
  constructor() {
    contexts.push(this);
  }
  resume() {
    this.resumed++;
    this.state = 'running';
    return Promise.resolve();
  }
  createOscillator() {
    const o = new FakeOsc();
    this.oscs.push(o);
    return o;
  }
  createGain() {
    const g = new FakeGain();
    this.gains.push(g);
    return g;
  }
}

beforeEach(() => {
  contexts = [];
  vi.resetModules();
});
afterEach(() => {
  delete (window as unknown as { AudioContext?: unknown }).AudioContext;
});

const close = (a: number, b: number) => Math.abs(a - b) < 1e-9;

describe('chimes', () => {
  it.each([
    { name: 'success', tones: 'SUCCESS_TONES', want: [[523.25, 0, 0.12], [659.25, 0.12, 0.3]] },
    { name: 'error', tones: 'ERROR_TONES', want: [[440, 0, 0.14], [329.63, 0.14, 0.36]] },
  ] as const)('the $name chime: two sine tones, gain 0 → 0.18 in 10 ms, held, 0 at the end, stopped 20 ms later', async ({ tones, want }) => {
    (window as unknown as { AudioContext: unknown }).AudioContext = FakeContext;
    const S = await import('./sounds');
    S.playChime(S[tones], true);
    const c = contexts[0]!;
    expect(c.resumed).toBe(1);
    expect(c.oscs.map((o) => [o.type, o.frequency.value])).toEqual(want.map(([f]) => ['sine', f]));
    want.forEach(([, start, end], i) => {
      const t0 = 2 + start;
      const t1 = 2 + end;
      const calls = c.gains[i]!.gain.calls;
      const expected: Array<[string, number, number]> = [
        ['set', 0, t0],
        ['ramp', 0.18, t0 + 0.01],
        ['set', 0.18, t1 - 0.03],
        ['ramp', 0, t1],
      ];
      expected.forEach((e, j) => {
        expect(calls[j]![0]).toBe(e[0]);
        expect(calls[j]![1]).toBe(e[1]);
        expect(close(calls[j]![2], e[2])).toBe(true);
      });
      expect(close(c.oscs[i]!.started, t0)).toBe(true);
      expect(close(c.oscs[i]!.stopped, t1 + 0.02)).toBe(true);
    });
  });

  it('one shared context for every chime', async () => {
    (window as unknown as { AudioContext: unknown }).AudioContext = FakeContext;
    const S = await import('./sounds');
    S.playChime(S.SUCCESS_TONES, true);
    S.playChime(S.ERROR_TONES, true);
    expect(contexts).toHaveLength(1);
    expect(contexts[0]!.oscs).toHaveLength(4);
  });

  it('plays nothing while sound is off, and nothing without an audio context', async () => {
    (window as unknown as { AudioContext: unknown }).AudioContext = FakeContext;
    const S = await import('./sounds');
    S.playChime(S.SUCCESS_TONES, false);
    expect(contexts).toHaveLength(0);
    delete (window as unknown as { AudioContext?: unknown }).AudioContext;
    vi.resetModules();
    const S2 = await import('./sounds');
    expect(() => S2.playChime(S2.ERROR_TONES, true)).not.toThrow();
    expect(contexts).toHaveLength(0);
  });
});
