// Time buckets of the sidebar's timeline mode. Local calendar days; weeks start on Monday.
import type { BucketId } from '../services/prefs';
import type { Task } from '../services/types';

export const BUCKET_ORDER: BucketId[] = ['today', 'yesterday', 'thisWeek', 'lastWeek', 'thisMonth', 'earlier'];
export const BUCKET_LABEL_KEYS: Record<BucketId, string> = {
  today: 'time.bucketToday',
  yesterday: 'time.bucketYesterday',
  thisWeek: 'time.bucketThisWeek',
  lastWeek: 'time.bucketLastWeek',
  thisMonth: 'time.bucketThisMonth',
  earlier: 'time.bucketEarlier',
};

/** The start of each bucket, newest first. */
export function bucketStarts(now: Date): Array<[BucketId, number]> {
  const today = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  const yesterday = new Date(today);
  yesterday.setDate(today.getDate() - 1);
  const weekStart = new Date(today);
  weekStart.setDate(today.getDate() - ((today.getDay() + 6) % 7));
  const lastWeek = new Date(weekStart);
  lastWeek.setDate(weekStart.getDate() - 7);
  const month = new Date(now.getFullYear(), now.getMonth(), 1);
  return [
    ['today', today.getTime()],
    ['yesterday', yesterday.getTime()],
    ['thisWeek', weekStart.getTime()],
    ['lastWeek', lastWeek.getTime()],
    ['thisMonth', month.getTime()],
  ];
}

/** The first bucket whose start the time reaches; an unreadable time is "earlier". */
export function bucketOf(time: string | null | undefined, now: Date): BucketId {
  const ms = time ? Date.parse(time) : NaN;
  if (!Number.isFinite(ms)) return 'earlier';
  for (const [id, start] of bucketStarts(now)) if (ms >= start) return id;
  return 'earlier';
}

export function taskTime(task: Task, archiveView: boolean): string | null {
  if (archiveView) return task.archived_at;
  return task.last_activity_at ?? task.created_at;
}

function timeValue(s: string | null): number {
  const ms = s ? Date.parse(s) : NaN;
  return Number.isFinite(ms) ? ms : -Infinity;
}

/** Non-empty buckets in order, items newest first. */
export function groupByBucket(tasks: Task[], now: Date, archiveView = false): Array<{ id: BucketId; tasks: Task[] }> {
  const map = new Map<BucketId, Task[]>();
  for (const task of tasks) {
    const id = bucketOf(taskTime(task, archiveView), now);
    const list = map.get(id) ?? [];
    list.push(task);
    map.set(id, list);
  }
  return BUCKET_ORDER.filter((id) => map.has(id)).map((id) => ({
    id,
    tasks: map.get(id)!.sort((a, b) => timeValue(taskTime(b, archiveView)) - timeValue(taskTime(a, archiveView))),
  }));
}

export function newestFirst(tasks: Task[], archiveView = false): Task[] {
  return [...tasks].sort((a, b) => timeValue(taskTime(b, archiveView)) - timeValue(taskTime(a, archiveView)));
}

/** True for the default workspace: `<dataDir>/workspaces/default`, compared loosely. */
export function isDefaultWorkspacePath(path: string, dataDir: string | null): boolean {
  if (!dataDir) return false;
  const norm = (p: string) => p.replace(/\\/g, '/').replace(/\/+$/, '').toLowerCase();
  return norm(path) === norm(dataDir) + '/workspaces/default';
}

/** Where a dragged row lands: before the first other row whose middle lies below the pointer. */
export function insertionIndex(pointerY: number, otherMiddles: number[]): number {
  const i = otherMiddles.findIndex((m) => m > pointerY);
  return i < 0 ? otherMiddles.length : i;
}

export function reorder<T>(items: T[], from: number, insertAt: number): T[] {
  const rest = items.filter((_, i) => i !== from);
  const moved = items[from];
  if (moved === undefined) return items;
  rest.splice(Math.min(insertAt, rest.length), 0, moved);
  return rest;
}

interface RevealState {
  taskViewMode: 'grouped' | 'timeline';
  archiveView: boolean;
  pinnedCollapsed: boolean;
  workspaceSectionCollapsed: boolean;
  tasksSectionCollapsed: boolean;
  workspaceCollapsed: Record<number, boolean>;
  bucketCollapsed: Record<string, boolean>;
}

/**
 * What the sidebar must expand to show a task: the pinned section for a pinned task, its
 * timeline bucket in timeline mode, else the tasks section (default workspace) or the
 * workspaces section with its workspace. Only fields that change are returned.
 */
export function revealPatch(task: Task, s: RevealState, defaultWsId: number | null, now: Date = new Date()): Partial<RevealState> {
  const patch: Partial<RevealState> = {};
  if (task.pinned_at && !task.archived_at && s.pinnedCollapsed) patch.pinnedCollapsed = false;
  if (s.taskViewMode === 'timeline') {
    const b = bucketOf(taskTime(task, s.archiveView), now);
    if (s.bucketCollapsed[b]) patch.bucketCollapsed = { ...s.bucketCollapsed, [b]: false };
    return patch;
  }
  if (task.workspace_id === defaultWsId && !s.archiveView) {
    if (s.tasksSectionCollapsed) patch.tasksSectionCollapsed = false;
    return patch;
  }
  if (s.workspaceSectionCollapsed) patch.workspaceSectionCollapsed = false;
  if (s.workspaceCollapsed[task.workspace_id]) patch.workspaceCollapsed = { ...s.workspaceCollapsed, [task.workspace_id]: false };
  return patch;
}
