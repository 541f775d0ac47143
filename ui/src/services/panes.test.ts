import { describe, it, expect, beforeEach } from 'vitest';
import * as P from './panes';

let n = 0;
beforeEach(() => {
  n = 0;
  P.setIdSource(() => `id${++n}`);
});
const leaf = (id: string, content: P.PaneContent = { kind: 'draft' }): P.Leaf => ({ kind: 'leaf', id, content });
const task = (id: string, taskId: number) => leaf(id, { kind: 'task', taskId });
const split = (id: string, dir: 'row' | 'col', children: P.PaneNode[], sizes: number[]): P.Split => ({ kind: 'split', id, dir, children, sizes });
const layoutOf = (tree: P.PaneNode, selected: string): P.Layout => ({
  tree,
  selectedPaneId: selected,
  drafts: Object.fromEntries(P.leaves(tree).filter((l) => l.content.kind === 'draft').map((l) => [l.id, P.emptyDraft()])),
});

describe('pruning', () => {
  it.each([
    { name: 'two-child split loses first: survivor takes its place', tree: split('s', 'row', [leaf('a'), leaf('b')], [30, 70]), remove: 'a', want: leaf('b') },
    {
      name: 'three children lose the middle: sizes rescaled',
      tree: split('s', 'row', [leaf('a'), leaf('b'), leaf('c')], [20, 30, 50]),
      remove: 'b',
      want: split('s', 'row', [leaf('a'), leaf('c')], [(20 * 100) / 70, (50 * 100) / 70]),
    },
    {
      name: 'zero sizes become equal',
      tree: split('s', 'row', [leaf('a'), leaf('b'), leaf('c')], [0, 100, 0]),
      remove: 'b',
      want: split('s', 'row', [leaf('a'), leaf('c')], [50, 50]),
    },
    { name: 'only leaf removed gives nothing', tree: leaf('a'), remove: 'a', want: null },
  ])('$name', ({ tree, remove, want }) => {
    const got = P.prune(tree, (l) => l.id === remove);
    if (want && want.kind === 'split' && got && got.kind === 'split') {
      expect(got.children).toEqual(want.children);
      got.sizes.forEach((s, i) => expect(s).toBeCloseTo(want.sizes[i]!, 6));
    } else expect(got).toEqual(want);
  });
});

describe('splitting', () => {
  it('a root leaf becomes a 50/50 split with the new draft selected', () => {
    const l = P.splitWith(layoutOf(leaf('a'), 'a'), 'a', 'row', { kind: 'draft' }, null)!;
    expect(l.tree).toEqual(split('id2', 'row', [leaf('a'), leaf('id1')], [50, 50]));
    expect(l.selectedPaneId).toBe('id1');
    expect(l.drafts.id1).toBeDefined();
  });
  it('same direction inside a row split adds a sibling, and every pane of the row gets the same width',
     () => {
       const tree = split('s', 'row', [leaf('a'), leaf('b')], [40, 60]);
       const l = P.splitWith(layoutOf(tree, 'b'), 'b', 'row', {kind: 'draft'}, null)!;
       expect(l.tree).toEqual(
           split('s', 'row', [leaf('a'), leaf('b'), leaf('id1')], [100 / 3, 100 / 3, 100 / 3]));
     });
  it('the other direction nests', () => {
    const tree = split('s', 'row', [leaf('a'), leaf('b')], [40, 60]);
    const l = P.splitWith(layoutOf(tree, 'b'), 'b', 'col', { kind: 'draft' }, null)!;
    expect(l.tree).toEqual(split('s', 'row', [leaf('a'), split('id2', 'col', [leaf('b'), leaf('id1')], [50, 50])], [40, 60]));
  });
});

describe('room for panes', () => {
  const row = (n: number) => split(
      's', 'row', Array.from({length: n}, (_, i) => leaf(`p${i}`)),
      Array.from({length: n}, () => 100 / n));
  it('each leaf takes its share of the area less the divider after it', () => {
    const boxes = P.leafBoxes(
        split(
            's', 'row', [leaf('a'), split('c', 'col', [leaf('b'), leaf('d')], [50, 50])], [25, 75]),
        {width: 1000, height: 800});
    expect(Object.fromEntries(boxes)).toEqual({
      a: {width: 244, height: 800},
      b: {width: 750, height: 394},
      d: {width: 750, height: 400}
    });
  });
  // The pane area beside an open file panel: 1180 px at 1920 wide, 540 px at 1280 wide.
  it.each([
    {
      name: 'four panes in 1180 px',
      before: row(3),
      after: row(4),
      area: {width: 1180, height: 1000},
      room: true
    },
    {
      name: 'a fifth pane in 1180 px',
      before: row(4),
      after: row(5),
      area: {width: 1180, height: 1000},
      room: false
    },
    {
      name: 'a second pane in 540 px',
      before: leaf('p0'),
      after: row(2),
      area: {width: 540, height: 700},
      room: true
    },
    {
      name: 'a third pane in 540 px',
      before: row(2),
      after: row(3),
      area: {width: 540, height: 700},
      room: false
    },
    {
      name: 'a third row in 700 px',
      before: split('s', 'col', [leaf('p0'), leaf('p1')], [50, 50]),
      after: split('s', 'col', [leaf('p0'), leaf('p1'), leaf('p2')], [100 / 3, 100 / 3, 100 / 3]),
      area: {width: 540, height: 700},
      room: false
    },
    // Panes the window already made narrow do not stop a change that leaves them as they were.
    {
      name: 'narrow panes left as they were',
      before: split('s', 'row', [row(3), leaf('x')], [50, 50]),
      after: split(
          's', 'row', [row(3), split('c', 'col', [leaf('x'), leaf('y')], [50, 50])], [50, 50]),
      area: {width: 900, height: 1000},
      room: true
    },
  ])('$name: room $room', ({before, after, area, room}) => {
    expect(P.hasRoom(before, after, area)).toBe(room);
  });
  it('the least width of a tree counts its panes side by side and their dividers', () => {
    const tree =
        split('s', 'row', [leaf('a'), split('c', 'col', [leaf('b'), row(2)], [50, 50])], [50, 50]);
    expect(P.minSize(tree, 'width')).toBe(P.PANE_MIN_WIDTH * 3 + 2 * P.DIVIDER_PX);
    expect(P.minSize(tree, 'height')).toBe(P.PANE_MIN_HEIGHT * 2 + P.DIVIDER_PX);
  });
  it.each([
    {name: 'a free move', delta: -10, want: [40, 60]},
    {
      name: 'stops where the left pane keeps its minimum',
      delta: -40,
      want: [
        ((P.PANE_MIN_WIDTH + P.DIVIDER_PX) / 1000) * 100,
        100 - ((P.PANE_MIN_WIDTH + P.DIVIDER_PX) / 1000) * 100
      ]
    },
    {
      name: 'stops where the right pane keeps its minimum',
      delta: 40,
      want: [100 - (P.PANE_MIN_WIDTH / 1000) * 100, (P.PANE_MIN_WIDTH / 1000) * 100]
    },
  ])('dragging a divider: $name', ({delta, want}) => {
    const got = P.dragDivider(row(2), [50, 50], 0, delta, 1000);
    got.forEach((v, i) => expect(v).toBeCloseTo(want[i]!, 6));
  });
  it('a pair already too narrow for both keeps the 12 % limit', () => {
    expect(P.dragDivider(row(2), [50, 50], 0, -45, 400)).toEqual([12, 88]);
  });
});

describe('closing and restoring', () => {
  it('closing the only pane leaves one new empty draft, selected', () => {
    const r = P.closePane(layoutOf(task('a', 5), 'a'), 'a', [])!;
    expect(P.leaves(r.layout.tree)).toHaveLength(1);
    const only = P.leaves(r.layout.tree)[0]!;
    expect(only.content).toEqual({ kind: 'draft' });
    expect(r.layout.selectedPaneId).toBe(only.id);
    expect(r.layout.drafts[only.id]).toEqual(P.emptyDraft());
    expect(r.stack).toEqual([{ content: { kind: 'task', taskId: 5 }, draft: null }]);
  });
  it('closing the selected pane selects the leaf at its former position, clamped', () => {
    const tree = split('s', 'row', [leaf('a'), leaf('b'), leaf('c')], [30, 30, 40]);
    expect(P.closePane(layoutOf(tree, 'b'), 'b', [])!.layout.selectedPaneId).toBe('c');
    expect(P.closePane(layoutOf(tree, 'c'), 'c', [])!.layout.selectedPaneId).toBe('b');
    expect(P.closePane(layoutOf(tree, 'a'), 'c', [])!.layout.selectedPaneId).toBe('a');
  });
  it('eleven closes keep only the last ten', () => {
    let stack: P.ClosedPane[] = [];
    for (let i = 1; i <= 11; i++) stack = P.closePane(layoutOf(task('t', i), 't'), 't', stack)!.stack;
    expect(stack.map((e) => (e.content as { taskId: number }).taskId)).toEqual([2, 3, 4, 5, 6, 7, 8, 9, 10, 11]);
  });
});

describe('docking and swapping', () => {
  const base = () => split('s', 'row', [leaf('a'), leaf('b'), leaf('c')], [20, 40, 40]);
  it.each([
    { name: 'left of b in a row: shares b’s size', dragged: 'a', target: 'b', dir: 'row', side: 'before', want: split('s', 'row', [leaf('a'), leaf('b'), leaf('c')], [25, 25, 50]) },
    { name: 'below c: nests a column', dragged: 'a', target: 'c', dir: 'col', side: 'after', want: split('s', 'row', [leaf('b'), split('id1', 'col', [leaf('c'), leaf('a')], [50, 50])], [50, 50]) },
    { name: 'onto itself: nothing', dragged: 'a', target: 'a', dir: 'row', side: 'after', want: base() },
    { name: 'missing target: nothing', dragged: 'a', target: 'zz', dir: 'row', side: 'after', want: base() },
  ] as const)('$name', ({ dragged, target, dir, side, want }) => {
    expect(P.dock(base(), dragged, target, dir, side)).toEqual(want);
  });
  it('swap exchanges leaves with their ids', () => {
    expect(P.swapLeaves(base(), 'a', 'c')).toEqual(split('s', 'row', [leaf('c'), leaf('b'), leaf('a')], [20, 40, 40]));
  });
});

describe('drop zone', () => {
  it.each([
    [0.5, 0.5, 'center'],
    [0.35, 0.65, 'center'],
    [0.1, 0.5, 'left'],
    [0.9, 0.5, 'right'],
    [0.5, 0.1, 'top'],
    [0.5, 0.95, 'bottom'],
    [0.2, 0.2, 'left'], // tie between left and top goes to left
    [0.8, 0.8, 'right'], // tie between right and bottom goes to right
  ] as const)('(%s, %s) → %s', (x, y, want) => expect(P.dropZone(x, y)).toBe(want));
  it('an empty rectangle reads as the middle', () => expect(P.relativePoint(10, 10, { left: 0, top: 0, width: 0, height: 0 })).toEqual([0.5, 0.5]));
  it.each([
    [3, 3, false],
    [4, 3, true],
    [0, 5, true],
  ] as const)('moved (%s, %s) past threshold: %s', (dx, dy, want) => expect(P.movedPastThreshold(dx, dy)).toBe(want));
});

describe('stored layout', () => {
  const stored = (over: Record<string, unknown>) =>
    JSON.stringify({
      version: 1,
      tree: split('s', 'row', [task('a', 1), task('b', 2), leaf('d')], [30, 30, 40]),
      selectedPaneId: 'b',
      drafts: { d: { workspaceId: 3, worktreePath: null, config: { model: 'opus' }, segments: [{ kind: 'text', text: 'hello' }] } },
      ...over,
    });
  it('a deleted task loses its leaf and a selection on it falls back to the first leaf', () => {
    const l = P.hydrate(P.parseStoredLayout(stored({})), new Set([1]), new Set());
    expect(P.leaves(l.tree).map((x) => x.id)).toEqual(['a', 'd']);
    expect(l.selectedPaneId).toBe('a');
    expect(l.drafts.d!.workspaceId).toBe(3);
    expect(l.drafts.d!.cursor).toBe(5);
  });
  it('a list that could not be loaded keeps its panes', () => {
    const raw = stored({ tree: split('s', 'row', [task('a', 1), leaf('g', { kind: 'groupChat', groupId: 7 }), leaf('d')], [30, 30, 40]) });
    expect(P.leaves(P.hydrate(P.parseStoredLayout(raw), null, new Set()).tree).map((x) => x.id)).toEqual(['a', 'd']);
    expect(P.leaves(P.hydrate(P.parseStoredLayout(raw), new Set(), null).tree).map((x) => x.id)).toEqual(['g', 'd']);
    expect(P.leaves(P.hydrate(P.parseStoredLayout(raw), null, null).tree).map((x) => x.id)).toEqual(['a', 'g', 'd']);
  });
  it.each([
    { name: 'version 2', over: { version: 2 } },
    { name: 'split with one child', over: { tree: split('s', 'row', [leaf('a')], [100]) } },
    { name: 'sizes count differs', over: { tree: split('s', 'row', [leaf('a'), leaf('b')], [100]) } },
    { name: 'task id as text', over: { tree: leaf('a', { kind: 'task', taskId: '1' } as unknown as P.PaneContent) } },
    { name: 'selection not a text', over: { selectedPaneId: 3 } },
  ])('$name is ignored as a whole', ({ over }) => expect(P.parseStoredLayout(stored(over))).toBeNull());
  it('unparsable text is ignored', () => expect(P.parseStoredLayout('{')).toBeNull());
  it('bad draft entries are dropped and the draft starts empty', () => {
    const raw = stored({ drafts: { d: { workspaceId: 'x', worktreePath: null, config: {}, segments: [] } } });
    const l = P.hydrate(P.parseStoredLayout(raw), new Set([1, 2]), new Set());
    expect(l.drafts.d).toEqual(P.emptyDraft());
  });
  it('serialising drops image segments and undo history, and reads back', () => {
    const l = layoutOf(leaf('d'), 'd');
    l.drafts.d = { ...P.emptyDraft(1), segments: [{ kind: 'text', text: 'a' }, { kind: 'image', mime: 'image/png' }], undo: [[{ kind: 'text', text: '' }]] };
    const raw = P.serializeLayout(l);
    expect(JSON.parse(raw).drafts.d).toEqual({ workspaceId: 1, worktreePath: null, config: P.DEFAULT_TASK_CONFIG, segments: [{ kind: 'text', text: 'a' }] });
    expect(P.hydrate(P.parseStoredLayout(raw), new Set(), new Set()).tree).toEqual(leaf('d'));
  });
});
