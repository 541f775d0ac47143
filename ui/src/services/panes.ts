// The split-pane tree and its pure operations. The store applies them; nothing here touches
// state, storage or the backend, so every rule can be tested as a table.
import { familyOf, firstFamily } from './families';

export type PaneContent = { kind: 'task'; taskId: number } | { kind: 'groupChat'; groupId: number } | { kind: 'draft' };
export type Leaf = { kind: 'leaf'; id: string; content: PaneContent };
export type Split = { kind: 'split'; id: string; dir: 'row' | 'col'; children: PaneNode[]; sizes: number[] };
export type PaneNode = Leaf | Split;

export interface Segment {
  kind: 'text' | 'image' | string;
  text?: string;
  [k: string]: unknown;
}

export interface Draft {
  workspaceId: number | null;
  worktreePath: string | null;
  config: Record<string, unknown>;
  segments: Segment[];
  undo: Segment[][];
  redo: Segment[][];
  cursor: number;
  newWorktreeName: string | null;
}

export interface ClosedPane {
  content: PaneContent;
  draft: Draft | null;
}

export const SOFT_CAP = 8;
export const CLOSED_STACK_MAX = 10;

// The task's columns a draft carries, as the task table holds them: the store reads a kept
// draft with them before any family has registered.
export const DEFAULT_TASK_CONFIG: Record<string, string | null> = {
  model: 'opus',
  effort: 'max',
  permission_mode: 'bypassPermissions',
  cli_kind: 'claude',
  provider_id: null,
  provider_model: null,
  codex_effort: 'medium',
  codex_approval: 'auto',
  codex_model: null,
  codex_provider_id: null,
  codex_provider_model: null,
  opencode_effort: 'default',
  kimi_mode: 'auto',
  qoder_model: null,
  qoder_effort: 'default',
  qoder_permission: 'default',
  qoder_context_window: null,
  hermes_model: null,
  hermes_provider_id: null,
  hermes_provider_model: null,
  pi_provider: null,
  pi_model: null,
  pi_thinking: null,
  dsh_preset: null,
  dsh_model: null,
  dsh_permission: 'danger-full-access',
};

/** Fields a task carries over into a draft copied from it; the rest keep their defaults. */
const COPIED_FROM_TASK = ['model', 'effort', 'permission_mode', 'cli_kind', 'provider_id', 'provider_model'];

export function configFromTask(task: Record<string, unknown>): Record<string, unknown> {
  const config: Record<string, unknown> = { ...DEFAULT_TASK_CONFIG };
  for (const k of COPIED_FROM_TASK) if (task[k] !== undefined) config[k] = task[k];
  for (const k of Object.keys(DEFAULT_TASK_CONFIG)) {
    if (COPIED_FROM_TASK.includes(k)) continue;
    if (task[k] !== undefined && task[k] !== null) config[k] = task[k];
  }
  return config;
}

let idSource: () => string = () =>
  typeof crypto !== 'undefined' && 'randomUUID' in crypto
    ? crypto.randomUUID()
    : 'p-' + Math.random().toString(36).slice(2) + Date.now().toString(36);

/** Tests make ids predictable. */
export function setIdSource(source: () => string): void {
  idSource = source;
}
export const newId = (): string => idSource();

export function emptyDraft(workspaceId: number | null = null, config: Record<string, unknown> = DEFAULT_TASK_CONFIG): Draft {
  return {
    workspaceId,
    worktreePath: null,
    config: { ...config },
    segments: [{ kind: 'text', text: '' }],
    undo: [],
    redo: [],
    cursor: 0,
    newWorktreeName: null,
  };
}

export const newLeaf = (content: PaneContent = { kind: 'draft' }): Leaf => ({ kind: 'leaf', id: newId(), content });

export function leaves(node: PaneNode): Leaf[] {
  if (node.kind === 'leaf') return [node];
  return node.children.flatMap(leaves);
}

export function findLeaf(node: PaneNode, id: string): Leaf | null {
  return leaves(node).find((l) => l.id === id) ?? null;
}

export function sameContent(a: PaneContent, b: PaneContent): boolean {
  if (a.kind === 'task' && b.kind === 'task') return a.taskId === b.taskId;
  if (a.kind === 'groupChat' && b.kind === 'groupChat') return a.groupId === b.groupId;
  return false;
}

/** Replaces the node with the given id by what `f` returns. */
function mapNode(node: PaneNode, id: string, f: (n: PaneNode) => PaneNode): PaneNode {
  if (node.id === id) return f(node);
  if (node.kind === 'leaf') return node;
  return { ...node, children: node.children.map((c) => mapNode(c, id, f)) };
}

/**
 * Inserts `added` next to `target` (before or after) in direction `dir`. Beside a sibling of the
 * same direction the two share the target's size, or with `even` every child of that split gets
 * the same share: a pane added to a row then takes its width from all of them.
 */
export function insertBeside(
    root: PaneNode, targetId: string, added: PaneNode, dir: 'row'|'col', side: 'before'|'after',
    even = false): PaneNode {
  const pair = (target: PaneNode): Split => ({
    kind: 'split',
    id: newId(),
    dir,
    children: side === 'before' ? [added, target] : [target, added],
    sizes: [50, 50],
  });
  if (root.id === targetId) return pair(root);
  const visit = (node: PaneNode): PaneNode => {
    if (node.kind === 'leaf') return node;
    const idx = node.children.findIndex((c) => c.id === targetId);
    if (idx >= 0) {
      const target = node.children[idx]!;
      if (node.dir === dir) {
        const half = node.sizes[idx]! / 2;
        const children = [...node.children];
        const sizes = [...node.sizes];
        const at = side === 'before' ? idx : idx + 1;
        children.splice(at, 0, added);
        sizes.splice(idx, 1, half, half);
        return {...node, children, sizes: even ? children.map(() => 100 / children.length) : sizes};
      }
      const children = [...node.children];
      children[idx] = pair(target);
      return { ...node, children };
    }
    return { ...node, children: node.children.map(visit) };
  };
  return visit(root);
}

/** Removes the leaves that `remove` selects; returns null when nothing survives. */
export function prune(node: PaneNode, remove: (leaf: Leaf) => boolean): PaneNode | null {
  if (node.kind === 'leaf') return remove(node) ? null : node;
  const kept: PaneNode[] = [];
  const sizes: number[] = [];
  node.children.forEach((c, i) => {
    const r = prune(c, remove);
    if (r) {
      kept.push(r);
      sizes.push(node.sizes[i] ?? 0);
    }
  });
  if (kept.length === 0) return null;
  if (kept.length === 1) return kept[0]!;
  const sum = sizes.reduce((a, b) => a + b, 0);
  const scaled = sum > 0 ? sizes.map((s) => (s * 100) / sum) : sizes.map(() => 100 / sizes.length);
  return { ...node, children: kept, sizes: scaled };
}

export function setSizes(root: PaneNode, splitId: string, sizes: number[]): PaneNode {
  return mapNode(root, splitId, (n) => (n.kind === 'split' && n.children.length === sizes.length ? { ...n, sizes: [...sizes] } : n));
}

export function replaceContent(root: PaneNode, leafId: string, content: PaneContent): PaneNode {
  return mapNode(root, leafId, (n) => (n.kind === 'leaf' ? { ...n, content } : n));
}

/** Exchanges two leaves wholesale (content and id travel together). */
export function swapLeaves(root: PaneNode, a: string, b: string): PaneNode {
  const la = findLeaf(root, a);
  const lb = findLeaf(root, b);
  if (!la || !lb || a === b) return root;
  const visit = (n: PaneNode): PaneNode => {
    if (n.kind === 'leaf') return n.id === a ? lb : n.id === b ? la : n;
    return { ...n, children: n.children.map(visit) };
  };
  return visit(root);
}

export function dock(root: PaneNode, dragged: string, target: string, dir: 'row' | 'col', side: 'before' | 'after'): PaneNode {
  if (dragged === target) return root;
  const leaf = findLeaf(root, dragged);
  if (!leaf || !findLeaf(root, target)) return root;
  const without = prune(root, (l) => l.id === dragged);
  if (!without) return root;
  return insertBeside(without, target, leaf, dir, side);
}

// Room. A pane narrower or lower than this cannot show its header's buttons and its pickers:
// splits and docks that would make one so are refused, and a divider stops short of it.
export const PANE_MIN_WIDTH = 248;
export const PANE_MIN_HEIGHT = 240;
export const DIVIDER_PX = 6;

export interface Box {
  width: number;
  height: number;
}

const alongOf = (dir: 'row'|'col'): keyof Box => (dir === 'row' ? 'width' : 'height');

/**
 * Each leaf's size in pixels when the tree fills `area`: a child takes its share of its split,
 * less the divider that follows every child but the last.
 */
export function leafBoxes(
    node: PaneNode, area: Box, out: Map<string, Box> = new Map()): Map<string, Box> {
  if (node.kind === 'leaf') {
    out.set(node.id, area);
    return out;
  }
  const along = alongOf(node.dir);
  node.children.forEach((c, i) => {
    const share = (area[along] * (node.sizes[i] ?? 0)) / 100 -
        (i < node.children.length - 1 ? DIVIDER_PX : 0);
    leafBoxes(c, {...area, [along]: share}, out);
  });
  return out;
}

const tooSmall = (b: Box) => b.width < PANE_MIN_WIDTH - 0.5 || b.height < PANE_MIN_HEIGHT - 0.5;

/**
 * Whether `after` leaves every pane usable in `area`: a pane new in it, or one it made smaller,
 * must keep the minimum size. A pane that was already smaller (the window shrank) and stays so
 * does not stop a change elsewhere.
 */
export function hasRoom(before: PaneNode, after: PaneNode, area: Box): boolean {
  const old = leafBoxes(before, area);
  for (const [id, box] of leafBoxes(after, area)) {
    const was = old.get(id);
    const shrank = !was || box.width < was.width - 0.5 || box.height < was.height - 0.5;
    if (shrank && tooSmall(box)) return false;
  }
  return true;
}

/** The least size a node can take along `axis` with every pane in it at its minimum. */
export function minSize(node: PaneNode, axis: keyof Box): number {
  const own = axis === 'width' ? PANE_MIN_WIDTH : PANE_MIN_HEIGHT;
  if (node.kind === 'leaf') return own;
  const mins = node.children.map((c) => minSize(c, axis));
  if (alongOf(node.dir) !== axis) return Math.max(...mins);
  return mins.reduce((a, b) => a + b, 0) + DIVIDER_PX * (node.children.length - 1);
}

/**
 * The sizes of `split` after its divider `index` moved by `delta` percent of `total` pixels: each
 * of the two children keeps 12 % and room for its panes, unless the two together have less
 * room than that already.
 */
export function dragDivider(
    split: Split, base: number[], index: number, delta: number, total: number): number[] {
  const along = alongOf(split.dir);
  const pct = (px: number) => (total > 0 ? (px / total) * 100 : 0);
  const last = split.children.length - 1;
  const least = (i: number) =>
      Math.max(12, pct(minSize(split.children[i]!, along) + (i < last ? DIVIDER_PX : 0)));
  const pair = base[index]! + base[index + 1]!;
  let lo = least(index);
  let hi = pair - least(index + 1);
  if (lo > hi) [lo, hi] = [12, pair - 12];
  const a = Math.min(hi, Math.max(lo, base[index]! + delta));
  const sizes = [...base];
  sizes[index] = a;
  sizes[index + 1] = pair - a;
  return sizes;
}

export type DropZone = 'center' | 'left' | 'right' | 'top' | 'bottom';

/** The drop zone for a pointer at relative position (x, y) inside the target. */
export function dropZone(x: number, y: number): DropZone {
  if (x >= 0.35 && x <= 0.65 && y >= 0.35 && y <= 0.65) return 'center';
  const d: Array<[DropZone, number]> = [
    ['left', x],
    ['right', 1 - x],
    ['top', y],
    ['bottom', 1 - y],
  ];
  let best = d[0]!;
  for (const c of d) if (c[1] < best[1]) best = c;
  return best[0];
}

export function relativePoint(px: number, py: number, rect: { left: number; top: number; width: number; height: number }): [number, number] {
  const x = rect.width > 0 ? (px - rect.left) / rect.width : 0.5;
  const y = rect.height > 0 ? (py - rect.top) / rect.height : 0.5;
  return [x, y];
}

export const zoneToDock: Record<Exclude<DropZone, 'center'>, { dir: 'row' | 'col'; side: 'before' | 'after' }> = {
  left: { dir: 'row', side: 'before' },
  right: { dir: 'row', side: 'after' },
  top: { dir: 'col', side: 'before' },
  bottom: { dir: 'col', side: 'after' },
};

export const DRAG_THRESHOLD = 5;
export function movedPastThreshold(dx: number, dy: number): boolean {
  return Math.hypot(dx, dy) >= DRAG_THRESHOLD;
}

// Stored layout.

export interface StoredDraft {
  workspaceId: number | null;
  worktreePath: string | null;
  config: Record<string, unknown>;
  segments: Segment[];
}
export interface StoredLayout {
  version: 1;
  tree: PaneNode;
  selectedPaneId: string;
  drafts: Record<string, StoredDraft>;
}

function validContent(c: unknown): c is PaneContent {
  if (typeof c !== 'object' || c === null) return false;
  const o = c as Record<string, unknown>;
  if (o.kind === 'draft') return true;
  if (o.kind === 'task') return typeof o.taskId === 'number';
  if (o.kind === 'groupChat') return typeof o.groupId === 'number';
  return false;
}

export function validTree(n: unknown): n is PaneNode {
  if (typeof n !== 'object' || n === null) return false;
  const o = n as Record<string, unknown>;
  if (typeof o.id !== 'string') return false;
  if (o.kind === 'leaf') return validContent(o.content);
  if (o.kind !== 'split') return false;
  if (o.dir !== 'row' && o.dir !== 'col') return false;
  if (!Array.isArray(o.children) || !Array.isArray(o.sizes)) return false;
  if (o.children.length < 2 || o.sizes.length !== o.children.length) return false;
  if (!o.sizes.every((s) => typeof s === 'number' && Number.isFinite(s))) return false;
  return o.children.every(validTree);
}

function validStoredDraft(d: unknown): d is StoredDraft {
  if (typeof d !== 'object' || d === null) return false;
  const o = d as Record<string, unknown>;
  return (
    (o.workspaceId === null || typeof o.workspaceId === 'number') &&
    (o.worktreePath === null || typeof o.worktreePath === 'string') &&
    typeof o.config === 'object' &&
    o.config !== null &&
    !Array.isArray(o.config) &&
    Array.isArray(o.segments)
  );
}

export function parseStoredLayout(raw: string | null): StoredLayout | null {
  if (raw === null) return null;
  let v: unknown;
  try {
    v = JSON.parse(raw);
  } catch {
    return null;
  }
  if (typeof v !== 'object' || v === null) return null;
  const o = v as Record<string, unknown>;
  if (o.version !== 1 || typeof o.selectedPaneId !== 'string' || !validTree(o.tree)) return null;
  const drafts: Record<string, StoredDraft> = {};
  if (typeof o.drafts === 'object' && o.drafts !== null) {
    for (const [k, d] of Object.entries(o.drafts as Record<string, unknown>)) if (validStoredDraft(d)) drafts[k] = d;
  }
  return { version: 1, tree: o.tree, selectedPaneId: o.selectedPaneId, drafts };
}

export interface Layout {
  tree: PaneNode;
  selectedPaneId: string;
  drafts: Record<string, Draft>;
}

function draftFromStored(d: StoredDraft | undefined): Draft {
  if (!d) return emptyDraft();
  const segments = d.segments.length > 0 ? d.segments : [{ kind: 'text', text: '' }];
  const last = segments[segments.length - 1]!;
  return {
    ...emptyDraft(d.workspaceId, d.config),
    worktreePath: d.worktreePath,
    segments,
    cursor: typeof last.text === 'string' ? last.text.length : 0,
  };
}

/** Restores a stored layout against the tasks and group chats that exist now. */
/** A null set means the list could not be loaded: its panes are kept rather than dropped. */
export function hydrate(stored: StoredLayout | null, taskIds: Set<number> | null, groupIds: Set<number> | null): Layout {
  if (!stored) return initialLayout();
  let tree = prune(stored.tree, (l) =>
    l.content.kind === 'task'
      ? taskIds !== null && !taskIds.has(l.content.taskId)
      : l.content.kind === 'groupChat'
        ? groupIds !== null && !groupIds.has(l.content.groupId)
        : false,
  );
  if (!tree) tree = newLeaf();
  const all = leaves(tree);
  const selectedPaneId = all.some((l) => l.id === stored.selectedPaneId) ? stored.selectedPaneId : all[0]!.id;
  const drafts: Record<string, Draft> = {};
  for (const l of all) if (l.content.kind === 'draft') drafts[l.id] = draftFromStored(stored.drafts[l.id]);
  return { tree, selectedPaneId, drafts };
}

export function initialLayout(): Layout {
  const leaf = newLeaf();
  return { tree: leaf, selectedPaneId: leaf.id, drafts: { [leaf.id]: emptyDraft() } };
}

export function serializeLayout(l: Layout): string {
  const drafts: Record<string, StoredDraft> = {};
  for (const [id, d] of Object.entries(l.drafts)) {
    drafts[id] = {
      workspaceId: d.workspaceId,
      worktreePath: d.worktreePath,
      config: d.config,
      segments: d.segments.filter((s) => s.kind !== 'image'),
    };
  }
  const stored: StoredLayout = { version: 1, tree: l.tree, selectedPaneId: l.selectedPaneId, drafts };
  return JSON.stringify(stored);
}

/** Closes a pane: prune, reselect by former position, remember it. */
export function closePane(
  l: Layout,
  paneId: string,
  stack: ClosedPane[],
): { layout: Layout; stack: ClosedPane[] } | null {
  const before = leaves(l.tree);
  const idx = before.findIndex((x) => x.id === paneId);
  if (idx < 0) return null;
  const leaf = before[idx]!;
  const remembered: ClosedPane = { content: leaf.content, draft: l.drafts[paneId] ?? null };
  let tree = prune(l.tree, (x) => x.id === paneId);
  if (!tree) tree = newLeaf();
  const after = leaves(tree);
  const selectedPaneId =
    l.selectedPaneId === paneId ? after[Math.min(idx, after.length - 1)]!.id : l.selectedPaneId;
  const drafts: Record<string, Draft> = {};
  for (const x of after) if (x.content.kind === 'draft') drafts[x.id] = l.drafts[x.id] ?? emptyDraft();
  return { layout: { tree, selectedPaneId, drafts }, stack: [...stack, remembered].slice(-CLOSED_STACK_MAX) };
}

/** Splits `paneId` with a new leaf of `content` (a draft by default); the new leaf is selected. */
export function splitWith(l: Layout, paneId: string, dir: 'row' | 'col', content: PaneContent, draft: Draft | null): Layout | null {
  if (!findLeaf(l.tree, paneId)) return null;
  const added = newLeaf(content);
  const tree = insertBeside(l.tree, paneId, added, dir, 'after', true);
  const drafts = { ...l.drafts };
  if (content.kind === 'draft') drafts[added.id] = draft ?? emptyDraft();
  return { tree, selectedPaneId: added.id, drafts };
}

// The pane header's chat/terminal toggle.

/** Whether a task has a session the full-screen TUI can resume. */
export function hasTuiSession(task: Record<string, unknown>): boolean {
  const tuiSession = familyOf(String(task.cli_kind))?.tuiSession;
  return tuiSession ? tuiSession(task) : false;
}

/** The dictionary key saying why the toggle is disabled, or null when it is enabled. */
export function terminalToggleBlocker(
  content: PaneContent,
  opts: { draft?: Draft | null; task?: Record<string, unknown> | null; runState?: string; held?: boolean },
): string | null {
  if (content.kind === 'groupChat') return 'tui.groupChatUnsupported';
  if (content.kind === 'draft') {
    const d = opts.draft;
    if (!d || d.workspaceId === null) return 'tui.draftNeedWorkspace';
    const cli = typeof d.config.cli_kind === 'string' ? d.config.cli_kind : firstFamily();
    return familyOf(cli)?.tui ? null : 'tui.draftCliUnsupported';
  }
  if (!opts.held && opts.runState !== undefined && opts.runState !== 'idle') return 'tui.disabledRunning';
  if (!opts.task || !hasTuiSession(opts.task)) return 'tui.disabledNoSession';
  return null;
}

// Draft edits: the composer's text of a draft with its own undo and redo.

export const DRAFT_HISTORY_MAX = 100;

/** A new text for the draft: the old one goes on the undo list, redo is cleared. */
export function commitDraftText(d: Draft, segments: Segment[], cursor?: number): Draft {
  const last = segments[segments.length - 1];
  return {
    ...d,
    segments,
    undo: [...d.undo, d.segments].slice(-DRAFT_HISTORY_MAX),
    redo: [],
    cursor: cursor ?? (typeof last?.text === 'string' ? last.text.length : 0),
  };
}

export function undoDraftText(d: Draft): Draft {
  const prev = d.undo[d.undo.length - 1];
  if (!prev) return d;
  return { ...d, segments: prev, undo: d.undo.slice(0, -1), redo: [...d.redo, d.segments], cursor: endCursor(prev) };
}

export function redoDraftText(d: Draft): Draft {
  const next = d.redo[d.redo.length - 1];
  if (!next) return d;
  return { ...d, segments: next, redo: d.redo.slice(0, -1), undo: [...d.undo, d.segments], cursor: endCursor(next) };
}

/** Back to one empty text segment with no history (after the draft became a task). */
export function resetDraftText(d: Draft): Draft {
  return { ...d, segments: [{ kind: 'text', text: '' }], undo: [], redo: [], cursor: 0 };
}

function endCursor(segments: Segment[]): number {
  const last = segments[segments.length - 1];
  return typeof last?.text === 'string' ? last.text.length : 0;
}
