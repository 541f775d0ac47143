// Pure rules of the window-wide task event handling: which tasks are listened to, which
// events are kept, automatic compaction's decisions and the worktree-follow parsing.
import type { DisplayEvent } from './types';
import { familyDependencyIds } from './families';

// Task event routing.

export function tasksToListen(runStates: Record<number, string>, bgTaskCounts: Record<number, number>): Set<number> {
  const out = new Set<number>();
  for (const [id, st] of Object.entries(runStates)) if (st === 'running' || st === 'waiting') out.add(Number(id));
  for (const [id, n] of Object.entries(bgTaskCounts)) if (n > 0) out.add(Number(id));
  return out;
}

const ALWAYS_KEPT = new Set(['result', 'usage', 'system_note', 'context_injection']);

export function acceptEvent(kind: string, runState: string | undefined, bgTasks: number): boolean {
  if (runState === 'running' || runState === 'waiting' || bgTasks > 0) return true;
  return ALWAYS_KEPT.has(kind);
}

/** Subscribes new members and drops leavers; `inProgress` keeps a task from being subscribed twice. */
export function diffSubscriptions(wanted: Set<number>, subscribed: Set<number>, inProgress: Set<number>): { add: number[]; remove: number[] } {
  const add = [...wanted].filter((id) => !subscribed.has(id) && !inProgress.has(id));
  const remove = [...subscribed].filter((id) => !wanted.has(id));
  return { add, remove };
}

// Automatic compaction.

export type CompactPhase = 'idle' | 'compacting' | 'continuing';
export const OVERFLOW_PHRASES = ['context window limit', 'reached its context window', 'prompt is too long'];
export const COMPACT_COMMAND = '/compact';
export const CONTINUE_TEXT = '请继续之前的任务';

export function isOverflowText(text: string): boolean {
  const lower = text.toLowerCase();
  return OVERFLOW_PHRASES.some((p) => lower.includes(p));
}

export type CompactAction =
  | { kind: 'normal' }
  | { kind: 'startRecovery' } // replace the overflow row by the note, send /compact
  | { kind: 'continue' } // send the continue text
  | { kind: 'finish' }
  | { kind: 'giveUp' };

export function compactDecision(phase: CompactPhase, enabled: boolean, resultIsError: boolean, overflowPending: boolean): CompactAction {
  if (phase === 'idle') return enabled && resultIsError && overflowPending ? { kind: 'startRecovery' } : { kind: 'normal' };
  if (resultIsError) return { kind: 'giveUp' };
  if (phase === 'compacting') return { kind: 'continue' };
  return { kind: 'finish' };
}

export function nextPhase(action: CompactAction, phase: CompactPhase): CompactPhase {
  switch (action.kind) {
    case 'startRecovery':
      return 'compacting';
    case 'continue':
      return 'continuing';
    case 'finish':
    case 'giveUp':
      return 'idle';
    default:
      return phase;
  }
}

/** While recovering, the agent's own "error" ending reads as still running. */
export function effectiveStatus(status: string, phase: CompactPhase): string {
  return status === 'error' && phase !== 'idle' ? 'running' : status;
}

export function isResultError(ev: DisplayEvent): boolean {
  return ev.is_error === true || ev.subtype === 'error' || (typeof ev.subtype === 'string' && ev.subtype.startsWith('error'));
}

// Worktree follow.

function splitParts(command: string): string[] {
  return command.split(/&&|;|\r?\n/).map((p) => p.trim());
}

/** Shell-like words with quotes removed (no expansion). */
export function words(text: string): string[] {
  const out: string[] = [];
  const re = /"([^"]*)"|'([^']*)'|(\S+)/g;
  let m: RegExpExecArray | null;
  while ((m = re.exec(text))) out.push(m[1] ?? m[2] ?? m[3] ?? '');
  return out;
}

/** The words of the part that starts a `git worktree add`, or null. */
function worktreeAddWords(part: string): string[] | null {
  const w = words(part);
  let i = 0;
  while (i < w.length && /^[A-Za-z_][A-Za-z0-9_]*=/.test(w[i]!)) i++; // environment assignments
  const isGit = (s: string | undefined) => s !== undefined && /(^|[\\/])git(\.exe)?$/i.test(s);
  if (!isGit(w[i])) return null;
  i++;
  if (w[i] !== 'worktree' || w[i + 1] !== 'add') return null;
  return w.slice(i + 2);
}

export function isWorktreeAddCommand(command: string): boolean {
  return splitParts(command).some((p) => worktreeAddWords(p) !== null);
}

const VALUE_OPTIONS = new Set(['-b', '-B', '--reason']);

/** The path argument of the first `git worktree add` in the command. */
export function worktreePathFromCommand(command: string): string | null {
  for (const part of splitParts(command)) {
    const rest = worktreeAddWords(part);
    if (!rest) continue;
    for (let i = 0; i < rest.length; i++) {
      const a = rest[i]!;
      if (VALUE_OPTIONS.has(a)) {
        i++;
        continue;
      }
      if (a.startsWith('-')) continue;
      return a;
    }
    return null;
  }
  return null;
}

export function worktreePathFromEnterResult(text: string): string | null {
  const start = text.indexOf(' worktree at ');
  if (start < 0) return null;
  const from = start + ' worktree at '.length;
  const end = text.indexOf(' on branch ', from);
  return (end < 0 ? text.slice(from) : text.slice(from, end)).trim() || null;
}

export function isWorktreeEnterTool(ev: DisplayEvent): boolean {
  if (ev.kind !== 'tool_use' || ev.parentToolUseId) return false;
  if (ev.name === 'EnterWorktree') return true;
  return typeof ev.name === 'string' && ev.name.toLowerCase() === 'bash' && typeof ev.input?.command === 'string' && isWorktreeAddCommand(ev.input.command);
}

export interface WorktreeEntry {
  path: string;
  branch: string | null;
  isMain: boolean;
}

const cmpPath = (p: string) => p.replace(/\//g, '\\').replace(/\\+$/, '').toLowerCase();
const lastComponent = (p: string) => {
  const parts = p.replace(/\\/g, '/').replace(/\/+$/, '').split('/');
  return (parts[parts.length - 1] ?? '').toLowerCase();
};

/** Exact path, else same last component, else the last worktree no task uses yet. */
export function chooseWorktreeTarget(entered: string, worktrees: WorktreeEntry[], usedPaths: string[]): WorktreeEntry | null {
  const candidates = worktrees.filter((w) => !w.isMain);
  const exact = candidates.find((w) => cmpPath(w.path) === cmpPath(entered));
  if (exact) return exact;
  const byName = candidates.find((w) => lastComponent(w.path) === lastComponent(entered));
  if (byName) return byName;
  const used = new Set(usedPaths.map(cmpPath));
  const free = candidates.filter((w) => !used.has(cmpPath(w.path)));
  return free[free.length - 1] ?? null;
}

/** The text of a user turn built from display segments. */
export function flattenSegments(segments: unknown[]): string {
  return segments
    .map((s) => {
      const seg = (s ?? {}) as Record<string, unknown>;
      switch (seg.kind) {
        case 'text':
          return String(seg.text ?? '');
        case 'file':
          return '@' + String(seg.name ?? '');
        case 'command':
          return '/' + String(seg.name ?? '');
        case 'image':
          return '[图片]';
        case 'webElement':
        case 'web_element':
          return '[' + String(seg.title || seg.url || '') + ']';
        default:
          return '';
      }
    })
    .join('');
}

// Git changes.

// As the backend compares worktree paths: backslashes, any case, no trailing separator.
const normPath = (p: string) => cmpPath(p);

/**
 * Whether a worktree path is gone from a snapshot. A snapshot without a worktree list says
 * nothing about worktrees, so nothing vanished.
 */
export function worktreeVanished(path: string | null | undefined, snapshot: unknown): boolean {
  if (!path) return false;
  const list = (snapshot as { worktrees?: unknown } | null)?.worktrees;
  if (!Array.isArray(list)) return false;
  const want = normPath(path);
  return !list.some((w) => typeof (w as { path?: unknown })?.path === 'string' && normPath((w as { path: string }).path) === want);
}

// Dependency events.

export interface DepVersionEvent {
  phase?: string;
  version?: string;
  line?: string;
  percent?: number;
  error?: string;
}

export type DepVersionOutcome =
  | { kind: 'progress'; line?: string; percent?: number; version?: string }
  | { kind: 'done'; version?: string }
  | { kind: 'failed'; error: string; version?: string }
  | { kind: 'ignore' };

export function depVersionOutcome(ev: DepVersionEvent | null | undefined): DepVersionOutcome {
  switch (ev?.phase) {
    case 'running':
      return { kind: 'progress', line: ev.line, percent: ev.percent, version: ev.version };
    case 'done':
      return { kind: 'done', version: ev.version };
    case 'failed':
      return { kind: 'failed', error: ev.error ?? '', version: ev.version };
    default:
      return { kind: 'ignore' };
  }
}

/** Install events: every record's line goes to the log; "done" and "failed" end the install. */
export function depInstallPhase(ev: { phase?: string } | null | undefined): 'done' | 'failed' | 'running' {
  return ev?.phase === 'done' ? 'done' : ev?.phase === 'failed' ? 'failed' : 'running';
}

/** The log after one install event: a "downloading" event without a line replaces a last
 *  entry of the same kind, so percent updates overwrite each other; "done" drops the log. */
export function appendInstallEntry(
  list: Array<{ phase: string; line?: string; percent?: number; error?: string }> | undefined,
  ev: { phase?: string; line?: string; percent?: number; error?: string } | null | undefined,
): Array<{ phase: string; line?: string; percent?: number; error?: string }> {
  const entry = { phase: ev?.phase ?? 'running', line: ev?.line, percent: ev?.percent, error: ev?.error };
  if (entry.phase === 'done') return [];
  const prev = list ?? [];
  const last = prev[prev.length - 1];
  const bare = (e: { phase: string; line?: string }) => e.phase === 'downloading' && e.line === undefined;
  if (last && bare(last) && bare(entry)) return [...prev.slice(0, -1), entry];
  const next = [...prev, entry];
  return next.length > 500 ? next.slice(next.length - 500) : next;
}

export const DEP_VERSION_IDS = ['uv', 'pnpm'];
/** The dependencies whose install reports progress: git, every family's CLI, then the tools. */
export const depInstallIds = (): string[] => ['git', ...familyDependencyIds(), 'uv', 'pnpm', 'bun'];

// Update download progress.

export interface DownloadProgress {
  received: number;
  total: number | null;
}

/** Received bytes over the announced length, clamped to 0..1; 0 while the length is unknown. */
export function downloadFraction(p: DownloadProgress): number {
  if (!p.total || p.total <= 0) return 0;
  return Math.min(1, Math.max(0, p.received / p.total));
}

// Dropped files.

export type DropTarget = { kind: 'composer'; element: Element } | { kind: 'file'; element: Element } | null;

/**
 * The drop target under a point given in physical pixels: the element there, searched
 * upwards for a composer or a file drop target.
 */
export function dropTargetAt(x: number, y: number, dpr: number, elementFromPoint: (x: number, y: number) => Element | null): DropTarget {
  const ratio = dpr > 0 ? dpr : 1;
  let el = elementFromPoint(x / ratio, y / ratio);
  while (el) {
    const kind = el.getAttribute('data-drop-target');
    if (kind === 'composer') return { kind: 'composer', element: el };
    if (kind === 'file') return { kind: 'file', element: el };
    el = el.parentElement;
  }
  return null;
}
