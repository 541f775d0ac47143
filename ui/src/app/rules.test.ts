import { describe, it, expect } from 'vitest';
import { bucketOf, groupByBucket, isDefaultWorkspacePath, insertionIndex, reorder } from './timeline';
import { sizeFromPointer } from './resizer';
import * as R from '../services/eventRules';
import {placeCard, placeClear, shadeCells, type Rect} from '../services/tour';
import { pageFor, settingsEntries } from './Settings';
import type { Task } from '../services/types';

// Wednesday 2024-05-15 15:00 local time.
const now = new Date(2024, 4, 15, 15, 0, 0);
const local = (y: number, m: number, d: number, h = 12) => new Date(y, m - 1, d, h).toISOString();

describe('timeline buckets', () => {
  it.each([
    { name: 'today', time: local(2024, 5, 15, 0), want: 'today' },
    { name: 'yesterday', time: local(2024, 5, 14, 23), want: 'yesterday' },
    { name: 'monday of this week', time: local(2024, 5, 13, 0), want: 'thisWeek' },
    { name: 'sunday before is last week', time: local(2024, 5, 12, 23), want: 'lastWeek' },
    { name: 'monday of last week', time: local(2024, 5, 6, 0), want: 'lastWeek' },
    { name: 'earlier this month', time: local(2024, 5, 2), want: 'thisMonth' },
    { name: 'last month', time: local(2024, 4, 30), want: 'earlier' },
    { name: 'unreadable', time: 'not a time', want: 'earlier' },
    { name: 'missing', time: null, want: 'earlier' },
    { name: 'future counts as today', time: local(2024, 5, 16), want: 'today' },
  ])('$name → $want', ({ time, want }) => expect(bucketOf(time, now)).toBe(want));

  it('a Monday: yesterday (Sunday) comes before last week', () => {
    const monday = new Date(2024, 4, 13, 9);
    expect(bucketOf(local(2024, 5, 12, 8), monday)).toBe('yesterday');
    expect(bucketOf(local(2024, 5, 11, 8), monday)).toBe('lastWeek');
  });

  it('groups skip empty buckets, keep bucket order, newest first; archive view uses archived_at', () => {
    const t = (id: number, last: string | null, created: string, archived: string | null = null) =>
      ({ id, last_activity_at: last, created_at: created, archived_at: archived }) as Task;
    const tasks = [t(1, local(2024, 5, 15, 9), local(2024, 1, 1)), t(2, null, local(2024, 5, 15, 13)), t(3, local(2024, 3, 1), local(2024, 1, 1), local(2024, 5, 14))];
    expect(groupByBucket(tasks, now).map((g) => [g.id, g.tasks.map((x) => x.id)])).toEqual([
      ['today', [2, 1]],
      ['earlier', [3]],
    ]);
    expect(groupByBucket([tasks[2]!], now, true).map((g) => g.id)).toEqual(['yesterday']);
  });
});

describe('default workspace', () => {
  it.each([
    ['/d/workspaces/default', '/d', true],
    ['/D/Workspaces/Default/', '/d', true],
    ['C:\\Data\\workspaces\\default', 'c:/data', true],
    ['/d/workspaces/default2', '/d', false],
    ['/d/workspaces/default', null, false],
  ] as const)('%s under %s: %s', (p, dir, want) => expect(isDefaultWorkspacePath(p, dir)).toBe(want));
});

describe('workspace drag', () => {
  it.each([
    { y: 5, middles: [10, 30], want: 0 },
    { y: 20, middles: [10, 30], want: 1 },
    { y: 40, middles: [10, 30], want: 2 },
  ])('pointer at $y → insert at $want', ({ y, middles, want }) => expect(insertionIndex(y, middles)).toBe(want));
  it('reorder moves the item to the insertion point among the others', () => {
    expect(reorder([1, 2, 3], 2, 0)).toEqual([3, 1, 2]);
    expect(reorder([1, 2, 3], 0, 2)).toEqual([2, 3, 1]);
  });
});

describe('resizer', () => {
  const win = { width: 1280, height: 800 };
  it.each([
    { name: 'sidebar from left', spec: { initial: 240, min: 180, max: 480, axis: 'x' as const }, x: 300, y: 0, want: 300 },
    { name: 'sidebar clamped', spec: { initial: 240, min: 180, max: 480, axis: 'x' as const }, x: 50, y: 0, want: 180 },
    { name: 'file panel from right', spec: { initial: 480, min: 320, max: 1000, axis: 'x' as const, from: 'right' as const }, x: 780, y: 0, want: 500 },
    { name: 'terminal from bottom', spec: { initial: 280, min: 160, max: 560, axis: 'y' as const }, x: 0, y: 500, want: 300 },
    { name: 'terminal clamped high', spec: { initial: 280, min: 160, max: 560, axis: 'y' as const }, x: 0, y: 10, want: 560 },
  ])('$name', ({ spec, x, y, want }) => expect(sizeFromPointer(spec, x, y, win)).toBe(want));
});

describe('task event router', () => {
  it('listens to running, waiting and background-task holders only', () => {
    expect([...R.tasksToListen({ 1: 'running', 2: 'idle', 3: 'waiting', 4: 'success' }, { 2: 1, 4: 0 })].sort()).toEqual([1, 2, 3]);
  });
  it.each([
    { kind: 'assistant_delta', state: 'idle', bg: 0, want: false },
    { kind: 'result', state: 'idle', bg: 0, want: true },
    { kind: 'usage', state: 'success', bg: 0, want: true },
    { kind: 'system_note', state: undefined, bg: 0, want: true },
    { kind: 'context_injection', state: 'idle', bg: 0, want: true },
    { kind: 'assistant_delta', state: 'idle', bg: 2, want: true },
    { kind: 'tool_use', state: 'waiting', bg: 0, want: true },
  ])('$kind for $state with $bg background tasks: $want', ({ kind, state, bg, want }) => expect(R.acceptEvent(kind, state, bg)).toBe(want));
  it('subscribes new members once and drops leavers', () => {
    expect(R.diffSubscriptions(new Set([1, 2, 3]), new Set([1, 4]), new Set([2]))).toEqual({ add: [3], remove: [4] });
  });
});

describe('automatic compaction', () => {
  it.each([
    { name: 'overflow error starts recovery', phase: 'idle', on: true, err: true, flag: true, want: 'startRecovery', next: 'compacting' },
    { name: 'feature off: ordinary error', phase: 'idle', on: false, err: true, flag: true, want: 'normal', next: 'idle' },
    { name: 'error without overflow text', phase: 'idle', on: true, err: true, flag: false, want: 'normal', next: 'idle' },
    { name: 'compacted: continue', phase: 'compacting', on: true, err: false, flag: false, want: 'continue', next: 'continuing' },
    { name: 'continued: finish', phase: 'continuing', on: true, err: false, flag: false, want: 'finish', next: 'idle' },
    { name: 'error while compacting: give up', phase: 'compacting', on: true, err: true, flag: true, want: 'giveUp', next: 'idle' },
    { name: 'error while continuing: give up', phase: 'continuing', on: true, err: true, flag: false, want: 'giveUp', next: 'idle' },
  ] as const)('$name', ({ phase, on, err, flag, want, next }) => {
    const a = R.compactDecision(phase, on, err, flag);
    expect(a.kind).toBe(want);
    expect(R.nextPhase(a, phase)).toBe(next);
  });
  it.each([
    ['PROMPT IS TOO LONG: 210000 tokens', true],
    ['This model has reached its context window.', true],
    ['Hit the Context Window Limit', true],
    ['all good', false],
  ] as const)('overflow text %s: %s', (text, want) => expect(R.isOverflowText(text)).toBe(want));
  it('an error status reads as running while recovering', () => {
    expect(R.effectiveStatus('error', 'compacting')).toBe('running');
    expect(R.effectiveStatus('error', 'idle')).toBe('error');
    expect(R.effectiveStatus('success', 'continuing')).toBe('success');
  });
});

describe('worktree follow', () => {
  it.each([
    { name: 'cd then add with -b', cmd: 'cd /repo && git worktree add -b feat ../wt-feat', want: '../wt-feat' },
    { name: 'env and path before git', cmd: 'GIT_DIR=x /usr/bin/git worktree add "../my tree" main', want: '../my tree' },
    { name: 'option values skipped', cmd: 'git worktree add --reason why -B b2 --detach wt2', want: 'wt2' },
    { name: 'after semicolon', cmd: 'echo hi; git worktree add ../w', want: '../w' },
    { name: 'on a new line', cmd: 'ls\ngit worktree add ../nl', want: '../nl' },
    { name: 'mentioned inside another command', cmd: 'echo git worktree add ../x', want: null },
    { name: 'worktree list is not add', cmd: 'git worktree list', want: null },
  ])('$name', ({ cmd, want }) => {
    expect(R.worktreePathFromCommand(cmd)).toBe(want);
    expect(R.isWorktreeAddCommand(cmd)).toBe(want !== null);
  });
  it('reads the path from an EnterWorktree result', () => {
    expect(R.worktreePathFromEnterResult('Created worktree at /r/.wt/a on branch a')).toBe('/r/.wt/a');
    expect(R.worktreePathFromEnterResult('nothing')).toBeNull();
  });
  it('only top-level tool uses count', () => {
    expect(R.isWorktreeEnterTool({ kind: 'tool_use', name: 'Bash', input: { command: 'git worktree add ../a' } })).toBe(true);
    expect(R.isWorktreeEnterTool({ kind: 'tool_use', name: 'Bash', parentToolUseId: 'p', input: { command: 'git worktree add ../a' } })).toBe(false);
    expect(R.isWorktreeEnterTool({ kind: 'tool_use', name: 'EnterWorktree' })).toBe(true);
  });
  const wts = [
    { path: '/repo', branch: 'main', isMain: true },
    { path: '/repo/.wt/alpha', branch: 'alpha', isMain: false },
    { path: '/other/beta', branch: 'beta', isMain: false },
    { path: '/other/gamma', branch: 'gamma', isMain: false },
  ];
  it.each([
    { name: 'exact path, case and slashes ignored', entered: '/REPO/.wt/alpha/', used: [], want: '/repo/.wt/alpha' },
    { name: 'same last component', entered: '../beta', used: [], want: '/other/beta' },
    { name: 'last unused worktree', entered: '../zzz', used: ['/other/gamma'], want: '/other/beta' },
    { name: 'main is never a target', entered: '/repo', used: ['/repo/.wt/alpha', '/other/beta', '/other/gamma'], want: null },
  ])('$name', ({ entered, used, want }) => expect(R.chooseWorktreeTarget(entered, wts, used)?.path ?? null).toBe(want));
  it('flattens user segments', () => {
    expect(
      R.flattenSegments([
        { kind: 'text', text: 'see ' },
        { kind: 'file', name: 'a.ts' },
        { kind: 'command', name: 'review' },
        { kind: 'image' },
        { kind: 'webElement', title: '', url: 'http://x' },
      ]),
    ).toBe('see @a.ts/review[图片][http://x]');
  });
});

describe('tour card placement', () => {
  const win = { width: 1280, height: 800 };
  it.each([
    { name: 'below when room', anchor: { left: 100, top: 100, width: 100, height: 30 }, want: { left: 8, top: 142 } },
    { name: 'above near the bottom', anchor: { left: 600, top: 700, width: 80, height: 30 }, want: { left: 470, top: 478 } },
    { name: 'right of a tall anchor', anchor: { left: 0, top: 0, width: 240, height: 800 }, want: { left: 252, top: 295 } },
  ])('$name', ({ anchor, want }) => expect(placeCard(anchor, win)).toEqual(want));
});

describe('paused tour card placement', () => {
  const win = {width: 1280, height: 800};
  const card = {width: 340, height: 190};
  const send = {left: 1217, top: 757, width: 44, height: 28};
  const login = {left: 900, top: 330, width: 100, height: 30};
  const input = {left: 775, top: 715, width: 485, height: 36};
  const rightPane = {left: 762, top: 50, width: 512, height: 744};
  it.each([
    {
      name: 'nothing to keep clear of: the bottom right corner',
      clear: [],
      work: null,
      want: {left: 924, top: 594}
    },
    {
      name: 'the Send button there: the next corner free of it',
      clear: [send, input],
      work: null,
      want: {left: 924, top: 16}
    },
    {
      name: 'off the pane the user works in when a free spot allows',
      clear: [send, input, login],
      work: rightPane,
      want: {left: 16, top: 594}
    },
    {
      name: 'every spot covers a control: the least covered one',
      clear: [{left: 0, top: 0, width: 1280, height: 700}],
      work: null,
      want: {left: 924, top: 594}
    },
  ] as Array<{name: string; clear: Rect[]; work: Rect | null; want: {left: number; top: number}}>)(
      '$name', ({clear, work, want}) => {
        expect(placeClear(clear, card, win, work)).toEqual(want);
      });
});

describe('tour shade', () => {
  const win = { width: 100, height: 100 };
  const area = (cells: Rect[]) => cells.reduce((n, c) => n + c.width * c.height, 0);
  const covers = (cells: Rect[], x: number, y: number) => cells.some((c) => x > c.left && x < c.left + c.width && y > c.top && y < c.top + c.height);
  it.each([
    { name: 'one hole', holes: [{ left: 10, top: 10, width: 20, height: 20 }], open: 400 },
    { name: 'two apart', holes: [{ left: 10, top: 10, width: 20, height: 20 }, { left: 60, top: 70, width: 30, height: 10 }], open: 700 },
    { name: 'overlapping', holes: [{ left: 10, top: 10, width: 20, height: 20 }, { left: 20, top: 20, width: 20, height: 20 }], open: 700 },
    { name: 'partly outside the window', holes: [{ left: -10, top: 90, width: 30, height: 30 }], open: 200 },
    { name: 'none', holes: [], open: 0 },
  ])('$name: the shade covers exactly the window outside the holes', ({ holes, open }) => {
    const cells = shadeCells(holes, win);
    expect(area(cells)).toBe(100 * 100 - open);
    for (const h of holes) expect(covers(cells, Math.max(1, h.left + 1), Math.min(99, h.top + 1))).toBe(false);
    expect(covers(cells, 50, 5)).toBe(true);
  });
});

describe('settings pages', () => {
  it.each([
    { cat: 'groupMembers', beta: false, want: 'general' },
    { cat: 'groupMembers', beta: true, want: 'groupMembers' },
    { cat: 'voice', beta: false, want: 'general' },
    { cat: null, beta: false, want: null },
    { cat: 'hooks', beta: false, want: 'hooks' },
    { cat: 'dependenciesPi', beta: false, want: 'dependenciesPi' },
  ] as const)('$cat with betas $beta → $want', ({ cat, beta, want }) => expect(pageFor(cat, { groupChatBeta: beta, voiceBeta: beta, piBeta: beta })).toBe(want));

  it('lists every page once, the families\' own pages under the dependencies page', () => {
    const entries = settingsEntries();
    expect(entries.map((e) => (e.indented ? `  ${e.id}` : e.id))).toEqual([
      'general',
      'dependencies',
      '  dependenciesHermes',
      '  dependenciesPi',
      '  dependenciesDsh',
      'modelProviders',
      'memory',
      'plugins',
      'skills',
      'mcpServers',
      'hooks',
      'subagents',
      'groupMembers',
      'bridge',
      'share',
      'voice',
      'usage',
      'about',
    ]);
    const shownWith = (betas: Record<string, boolean>) => entries.filter((e) => e.shown(betas)).map((e) => e.id);
    expect(shownWith({})).not.toContain('dependenciesPi');
    expect(shownWith({ piBeta: true })).toContain('dependenciesPi');
    expect(shownWith({ piBeta: true })).not.toContain('dependenciesHermes');
    expect(shownWith({ groupChatBeta: true, voiceBeta: true })).toEqual(expect.arrayContaining(['groupMembers', 'voice']));
  });
});
