// Onboarding tour: chapters, steps and the pure moves between them.
import type { SettingsCategory } from './prefs';
import { readRaw, writeRaw } from './prefs';

// `draft-opened` is met by a new draft pane (or a new task), `turn-ended` by the end of the
// next user turn without an error; a turn that fails pauses the tour on its error instead.
export type Gate = 'workspace-opened' | 'task-created' | 'draft-opened' | 'turn-ended' | 'file-saved';
export type OnEnter =
  | { kind: 'openFilePanel' }
  | { kind: 'openSettings'; category: SettingsCategory }
  | { kind: 'closeSettings' }
  | { kind: 'openReview' }
  // The tour's workspace (the active one, else the example, else the first): its file tree in
  // the left column, a file of it open in the file panel, that file in its editor.
  | { kind: 'openFileTree' }
  | { kind: 'openFile'; edit: boolean };

export interface Step {
  id: string;
  key: string; // dictionary name: onboarding.step.<key>.title / .body
  anchor: string | null;
  gate?: Gate;
  action?: 'openExampleWorkspace';
  onEnter?: OnEnter;
  // Other elements (by `data-tour`) the step needs within reach: shown undimmed, and taking
  // the pointer and focus like the anchor.
  reach?: string[];
}
export interface Chapter {
  id: string;
  titleKey: string;
  steps: Step[];
}

const settings = (id: string, key: string, category: SettingsCategory): Step => ({
  id,
  key,
  anchor: `settings-tab-${category}`,
  onEnter: { kind: 'openSettings', category },
});

export const CHAPTERS: Chapter[] = [
  {
    id: 'getting-started',
    titleKey: 'onboarding.chapter.gettingStarted',
    steps: [
      {id: 'welcome', key: 'welcome', anchor: null},
      {
        id: 'open-workspace',
        key: 'openWorkspace',
        anchor: 'open-workspace',
        gate: 'workspace-opened',
        action: 'openExampleWorkspace'
      },
      {id: 'new-task', key: 'newTask', anchor: 'new-task', gate: 'draft-opened'},
      {id: 'setup-claude', key: 'setupClaude', anchor: 'cli-selector'},
      // A draft without a workspace cannot send: its workspace picker and the hint that says so
      // must stay within reach.
      {
        id: 'send-message',
        key: 'sendMessage',
        anchor: 'composer',
        gate: 'turn-ended',
        reach: ['draft-workspace', 'draft-hint']
      },
    ],
  },
  {
    id: 'view-code',
    titleKey: 'onboarding.chapter.viewCode',
    steps: [
      {id: 'file-tree', key: 'fileTree', anchor: 'file-tree', onEnter: {kind: 'openFileTree'}},
      {
        id: 'file-view',
        key: 'fileView',
        anchor: 'file-view',
        onEnter: {kind: 'openFile', edit: false}
      },
      // The save button sits beside the editor, not in it: the step needs both within reach.
      {
        id: 'edit-file',
        key: 'editFile',
        anchor: 'editor',
        gate: 'file-saved',
        onEnter: {kind: 'openFile', edit: true},
        reach: ['file-save']
      },
    ],
  },
  {
    id: 'advanced',
    titleKey: 'onboarding.chapter.advanced',
    steps: [
      {id: 'model', key: 'model', anchor: 'model-selector'},
      {id: 'effort', key: 'effort', anchor: 'effort-selector'},
      {id: 'permission', key: 'permission', anchor: 'permission-selector'},
      {
        id: 'browser-tab',
        key: 'browserTab',
        anchor: 'browser-tab-add',
        onEnter: {kind: 'openFilePanel'}
      },
    ],
  },
  {
    id: 'git',
    titleKey: 'onboarding.chapter.git',
    steps: [
      // The branch control belongs to the git view, which the review opens.
      {id: 'branch', key: 'branch', anchor: 'branch-control', onEnter: {kind: 'openReview'}},
      {id: 'review', key: 'review', anchor: 'file-view', onEnter: {kind: 'openReview'}},
    ],
  },
  {
    id: 'settings',
    titleKey: 'onboarding.chapter.settings',
    steps: [
      settings('settings-general', 'settingsGeneral', 'general'),
      settings('settings-providers', 'settingsProviders', 'modelProviders'),
      settings('settings-plugins', 'settingsPlugins', 'plugins'),
      settings('settings-skills', 'settingsSkills', 'skills'),
      settings('settings-mcp', 'settingsMcp', 'mcpServers'),
      settings('settings-usage', 'settingsUsage', 'usage'),
      {id: 'finish', key: 'finish', anchor: null, onEnter: {kind: 'closeSettings'}},
    ],
  },
];

export interface Position {
  chapterIndex: number;
  stepIndex: number;
}
export type TourMode = 'full' | 'single';

export interface Progress {
  completedChapters: string[];
  lastPosition: { chapterId: string; stepIndex: number } | null;
}

/** The next position, or null when the tour ends; `leftChapter` names a chapter just finished. */
export function nextPosition(pos: Position, mode: TourMode, chapters: Chapter[] = CHAPTERS): { next: Position | null; leftChapter: string | null } {
  const ch = chapters[pos.chapterIndex];
  if (!ch) return { next: null, leftChapter: null };
  if (pos.stepIndex + 1 < ch.steps.length) return { next: { chapterIndex: pos.chapterIndex, stepIndex: pos.stepIndex + 1 }, leftChapter: null };
  if (mode === 'single' || pos.chapterIndex + 1 >= chapters.length) return { next: null, leftChapter: ch.id };
  return { next: { chapterIndex: pos.chapterIndex + 1, stepIndex: 0 }, leftChapter: ch.id };
}

export function prevPosition(pos: Position, chapters: Chapter[] = CHAPTERS): Position | null {
  if (pos.stepIndex > 0) return { chapterIndex: pos.chapterIndex, stepIndex: pos.stepIndex - 1 };
  if (pos.chapterIndex === 0) return null;
  const prev = chapters[pos.chapterIndex - 1]!;
  return { chapterIndex: pos.chapterIndex - 1, stepIndex: prev.steps.length - 1 };
}

export function readProgress(storage?: Storage | null): Progress {
  const raw = readRaw('tour-progress', storage);
  const empty: Progress = { completedChapters: [], lastPosition: null };
  if (raw === null) return empty;
  try {
    const v = JSON.parse(raw) as Record<string, unknown>;
    const completed = Array.isArray(v.completedChapters) ? v.completedChapters.filter((c): c is string => typeof c === 'string') : [];
    const lp = v.lastPosition as Record<string, unknown> | null | undefined;
    const lastPosition =
      lp && typeof lp.chapterId === 'string' && typeof lp.stepIndex === 'number' ? { chapterId: lp.chapterId, stepIndex: lp.stepIndex } : null;
    return { completedChapters: [...new Set(completed)], lastPosition };
  } catch {
    return empty;
  }
}

export function saveProgress(p: Progress, storage?: Storage | null): void {
  if (!writeRaw('tour-progress', JSON.stringify(p), storage)) console.error('saveTourProgress failed:', 'storage unavailable');
}

export function markCompleted(storage?: Storage | null): void {
  if (!writeRaw('tour-completed', '1', storage)) console.error('saveTourCompleted failed:', 'storage unavailable');
}

export function isCompleted(storage?: Storage | null): boolean {
  return readRaw('tour-completed', storage) === '1';
}

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

export const CARD_W = 340;
export const CARD_H = 210;
const GAP = 12;
const EDGE = 8;

/** Places the card beside the anchor: below, above, right, left, else the roomiest side. */
export function placeCard(anchor: Rect, win: { width: number; height: number }): { left: number; top: number } {
  const space = {
    below: win.height - (anchor.top + anchor.height),
    above: anchor.top,
    right: win.width - (anchor.left + anchor.width),
    left: anchor.left,
  };
  const need = { below: CARD_H + GAP, above: CARD_H + GAP, right: CARD_W + GAP, left: CARD_W + GAP };
  const order = ['below', 'above', 'right', 'left'] as const;
  let side = order.find((s) => space[s] >= need[s]);
  if (!side) side = order.reduce((a, b) => (space[b] > space[a] ? b : a));
  const cx = anchor.left + anchor.width / 2 - CARD_W / 2;
  const cy = anchor.top + anchor.height / 2 - CARD_H / 2;
  let left = cx;
  let top = cy;
  if (side === 'below') top = anchor.top + anchor.height + GAP;
  if (side === 'above') top = anchor.top - GAP - CARD_H;
  if (side === 'right') left = anchor.left + anchor.width + GAP;
  if (side === 'left') left = anchor.left - GAP - CARD_W;
  left = Math.min(Math.max(left, EDGE), Math.max(EDGE, win.width - CARD_W - EDGE));
  top = Math.min(Math.max(top, EDGE), Math.max(EDGE, win.height - CARD_H - EDGE));
  return { left, top };
}

const overlap = (a: Rect, b: Rect) =>
    Math.max(0, Math.min(a.left + a.width, b.left + b.width) - Math.max(a.left, b.left)) *
    Math.max(0, Math.min(a.top + a.height, b.top + b.height) - Math.max(a.top, b.top));

/**
 * Where a card that points at nothing goes while the user works in the window: one of the
 * window's corners and edges where it covers none of `keepClear` (the controls its text sends
 * the user to) with `GAP` to spare, the one that covers least of `workArea` (the pane the user
 * works in), the bottom right first among equals; when every spot covers a control, the one
 * that covers least of them.
 */
export function placeClear(
    keepClear: Rect[],
    card: {width: number; height: number},
    win: {width: number; height: number},
    workArea: Rect|null = null,
    ): {left: number; top: number} {
  const edge = 16;
  const xs = {
    left: edge,
    centre: (win.width - card.width) / 2,
    right: win.width - card.width - edge
  };
  const ys = {
    top: edge,
    middle: (win.height - card.height) / 2,
    bottom: win.height - card.height - edge
  };
  const spots: Array<[keyof typeof xs, keyof typeof ys]> = [
    ['right', 'bottom'],
    ['right', 'top'],
    ['left', 'bottom'],
    ['left', 'top'],
    ['right', 'middle'],
    ['left', 'middle'],
    ['centre', 'top'],
    ['centre', 'bottom'],
  ];
  const grown = keepClear.map((r) => ({
                                left: r.left - GAP,
                                top: r.top - GAP,
                                width: r.width + 2 * GAP,
                                height: r.height + 2 * GAP
                              }));
  let best: {left: number; top: number}|null = null;
  let score: [number, number] = [Infinity, Infinity];
  for (const [x, y] of spots) {
    const at = {left: Math.max(EDGE, xs[x]), top: Math.max(EDGE, ys[y])};
    const box = {...at, ...card};
    const covered = grown.reduce((sum, r) => sum + overlap(box, r), 0);
    const inWork = workArea ? overlap(box, workArea) : 0;
    if (covered < score[0] || (covered === score[0] && inWork < score[1]))
      [best, score] = [at, [covered, inWork]];
  }
  return best!;
}

/**
 * The window outside the holes, as rectangles that do not overlap: the dimmed parts that take
 * the pointer. Each hole is cut on the grid its own edges make, so holes may overlap or touch.
 */
export function shadeCells(holes: Rect[], win: { width: number; height: number }): Rect[] {
  const clampX = (v: number) => Math.min(Math.max(v, 0), win.width);
  const clampY = (v: number) => Math.min(Math.max(v, 0), win.height);
  const xs = [...new Set([0, win.width, ...holes.flatMap((h) => [clampX(h.left), clampX(h.left + h.width)])])].sort((a, b) => a - b);
  const ys = [...new Set([0, win.height, ...holes.flatMap((h) => [clampY(h.top), clampY(h.top + h.height)])])].sort((a, b) => a - b);
  const inHole = (x: number, y: number) => holes.some((h) => x > h.left && x < h.left + h.width && y > h.top && y < h.top + h.height);
  const cells: Rect[] = [];
  for (let j = 0; j + 1 < ys.length; j++) {
    let run: Rect | null = null;
    for (let i = 0; i + 1 < xs.length; i++) {
      const [x0, x1, y0, y1] = [xs[i]!, xs[i + 1]!, ys[j]!, ys[j + 1]!];
      if (inHole((x0 + x1) / 2, (y0 + y1) / 2)) {
        run = null;
        continue;
      }
      // Neighbours in a row join, which keeps the cells few.
      if (run) run.width = x1 - run.left;
      else cells.push((run = { left: x0, top: y0, width: x1 - x0, height: y1 - y0 }));
    }
  }
  return cells;
}
