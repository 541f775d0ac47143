import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest';
import { adaptFrameShare, afterFrame, convOf, eventsPerFrame, FRAME_EVENTS, flushEvents, markStopping, receiveEvent, useChat } from './store';
import { taskViews, patchView, emptyView } from '../../services/taskViews';
import type { Row } from './model';

// Animation frames run by hand: each call of runFrame() is one frame of the page.
let frames: Array<() => void> = [];
function runFrame(): void {
  const due = frames;
  frames = [];
  for (const f of due) f();
}
async function runFrameAndRender(): Promise<void> {
  runFrame();
  // The share of the next frame is adapted once the frame has been rendered.
  await new Promise<void>((resolve) => afterFrame(resolve));
}

/** One round of a turn: a streamed fragment, a tool call and its result. */
function round(i: number) {
  return [
    { kind: 'assistant_text', text: `a${i} ` },
    { kind: 'tool_use', tool_use_id: `t${i}`, name: 'Read', input: { file_path: `/f${i}` } },
    { kind: 'tool_result', tool_use_id: `t${i}`, content: `r${i}` },
  ];
}

/** What the rows of `n` applied rounds are: text, then its finished tool call, in order. */
function summary(rows: Row[]): string[] {
  return rows.map((r) => (r.kind === 'assistant' ? `text:${r.text}` : r.kind === 'tool' ? `tool:${r.toolUseId}:${r.result ?? ''}` : r.kind));
}
function expected(n: number): string[] {
  const out: string[] = [];
  for (let i = 0; i < n; i++) out.push(`text:a${i} `, `tool:t${i}:r${i}`);
  return out;
}

describe('events applied per animation frame', () => {
  const A = 7001;
  const B = 7002;
  beforeEach(() => {
    frames = [];
    vi.stubGlobal('requestAnimationFrame', (f: () => void) => frames.push(f));
    useChat.setState({ convs: {} });
    for (const id of [A, B]) patchView(taskViews, id, () => ({ ...emptyView(), runState: 'running' }));
    // A frame that took no time lets the share grow; the tests set the time where it matters.
    vi.spyOn(performance, 'now').mockReturnValue(0);
  });
  afterEach(() => {
    flushEvents();
    runFrame(); // the frame already asked for
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  it('a 5,000-event turn arrives in frames: each frame shows a prefix in order, none over its share, and the last event is shown', async () => {
    const rounds = 1667; // 5,001 events
    const evs = Array.from({ length: rounds }, (_, i) => round(i)).flat();
    for (const ev of evs) receiveEvent(A, ev);
    // Slow frames keep the share small, so the turn takes many frames.
    const now = vi.spyOn(performance, 'now');
    let t = 0;
    now.mockImplementation(() => (t += 40));
    expect(convOf(A).rows).toEqual([]);
    let applied = 0;
    let count = 0;
    while (frames.length > 0) {
      const share = eventsPerFrame();
      await runFrameAndRender();
      count++;
      const rows = convOf(A).rows;
      const got = summary(rows);
      // A prefix of the turn in order (the newest tool call may still wait for its result),
      // at most a share of events more than the frame before.
      const want = expected(rounds).slice(0, got.length);
      expect(got.slice(0, -1)).toEqual(want.slice(0, -1));
      expect([want.at(-1), want.at(-1)?.replace(/r\d+$/, '')]).toContain(got.at(-1));
      const nowApplied = evs.length - pendingAfter(rows, rounds);
      expect(nowApplied - applied).toBeLessThanOrEqual(share);
      expect(nowApplied).toBeGreaterThan(applied);
      applied = nowApplied;
    }
    expect(summary(convOf(A).rows)).toEqual(expected(rounds));
    expect(count).toBeGreaterThan(evs.length / FRAME_EVENTS.start);
    expect(eventsPerFrame()).toBe(FRAME_EVENTS.min);
    // Hundreds of frames, each checked in full: a busy machine needs more than the default time.
  }, 30_000);

  it('events of two tasks keep their own order; flushEvents applies what is left at once, and later events follow it', async () => {
    for (let i = 0; i < 30; i++) {
      for (const ev of round(i)) receiveEvent(A, ev);
      for (const ev of round(i)) receiveEvent(B, ev);
    }
    await runFrameAndRender();
    const first = summary(convOf(A).rows).length + summary(convOf(B).rows).length;
    expect(first).toBeGreaterThan(0);
    expect(first).toBeLessThan(120);
    flushEvents();
    expect(summary(convOf(A).rows)).toEqual(expected(30));
    expect(summary(convOf(B).rows)).toEqual(expected(30));
    for (const ev of round(30)) receiveEvent(A, ev);
    expect(summary(convOf(A).rows)).toHaveLength(60);
    while (frames.length > 0) await runFrameAndRender();
    expect(summary(convOf(A).rows)).toEqual(expected(31));
    expect(summary(convOf(B).rows)).toEqual(expected(30));
  });

  it('the time the page takes to lay out and paint a frame after its callback counts towards the share', async () => {
    for (let i = 0; i < 40; i++) adaptFrameShare(1, true);
    const share = eventsPerFrame();
    for (let i = 0; i < share * 3; i++) receiveEvent(A, { kind: 'assistant_text', text: `f${i} ` });
    let clock = 0;
    vi.spyOn(performance, 'now').mockImplementation(() => clock);
    runFrame();
    // The script and its renders (microtasks) take no time; the page's own rendering of the
    // frame, which follows them in the same task, takes 40 ms.
    for (let i = 0; i < 5; i++) await Promise.resolve();
    clock = 40;
    await new Promise<void>((resolve) => afterFrame(resolve));
    expect(eventsPerFrame()).toBe(Math.floor(share / 2));
  });

  it('the share halves after a slow frame, grows after a fast full one, and stays within its bounds', () => {
    // Start from a known share.
    for (let i = 0; i < 20; i++) adaptFrameShare(100, true);
    expect(eventsPerFrame()).toBe(FRAME_EVENTS.min);
    const steps: Array<[number, boolean, number]> = [
      [2, false, FRAME_EVENTS.min], // fast but not full: the backlog was small, nothing learnt
      [2, true, 18],
      [2, true, 27],
      [20, true, 27], // neither slow nor fast
      [40, true, 13],
      [40, false, FRAME_EVENTS.min],
    ];
    for (const [ms, full, want] of steps) {
      adaptFrameShare(ms, full);
      expect(eventsPerFrame()).toBe(want);
    }
    for (let i = 0; i < 40; i++) adaptFrameShare(1, true);
    expect(eventsPerFrame()).toBe(FRAME_EVENTS.max);
  });
});

/** Events of the turn not yet applied, read off the rows (three events a round). */
function pendingAfter(rows: Row[], rounds: number): number {
  const got = summary(rows);
  let applied = 0;
  for (const s of got) {
    if (s.startsWith('text:')) applied += 1;
    else if (s.startsWith('tool:')) applied += s.endsWith(':') ? 1 : 2;
  }
  return rounds * 3 - applied;
}

describe('a stopped turn', () => {
  const T = 7010;
  beforeEach(() => {
    vi.useFakeTimers();
    useChat.setState({ convs: {} });
    patchView(taskViews, T, () => ({ ...emptyView(), runState: 'running' }));
  });
  afterEach(() => {
    flushEvents();
    vi.useRealTimers();
  });

  function notes(): string[] {
    return convOf(T).rows.flatMap((r) => (r.kind === 'note' ? [`${r.level ?? 'info'}:${r.text}`] : []));
  }

  it.each([
    { name: 'stopped, the result that confirms it marks the turn at once and ends the retry note', stop: true, want: ['error:', 'info:已被你中断'] },
    { name: 'not stopped, a result ends the retry note without a mark', stop: false, want: ['error:'] },
  ])('$name', ({ stop, want }) => {
    receiveEvent(T, { kind: 'assistant_text', text: 'working on it' });
    receiveEvent(T, { kind: 'api_retry', attempt: 1, max_retries: 10, error_status: 500, error: 'server_error', retry_delay_ms: 500 });
    if (stop) markStopping(T);
    receiveEvent(T, { kind: 'result', is_error: true, result: 'interrupted' });
    flushEvents();
    const got = notes();
    expect(got.map((n) => (n.startsWith('error:') ? 'error:' : n))).toEqual(want);
    expect(got[0]).toMatch(/server_error/);
    // The mark is given once: the next turn's result is not marked again.
    receiveEvent(T, { kind: 'result', is_error: false });
    flushEvents();
    expect(notes().filter((n) => n.endsWith('已被你中断'))).toHaveLength(stop ? 1 : 0);
  });
});
