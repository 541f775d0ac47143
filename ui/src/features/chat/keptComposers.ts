// What a task's composer held and was not sent outlives the window: kept under the
// preference `task-composers` ({taskId: segments}), written a moment after the last change
// and at once when the page goes, and put back at start for the tasks that still exist.
// Images are left out, as a draft's stored text leaves them out.
import { readRaw, writeRaw } from '../../services/prefs';
import { useChat } from './store';
import { isBlank, newSegmentId, type ComposerSegment } from './segments';

const KEY = 'task-composers';
const SAVE_MS = 400;
const TASK = /^task:(\d+)$/;

type Kept = Record<string, Array<Record<string, unknown>>>;

/** The segments worth keeping, in their stored form (no ids, no images, no mentions). */
function storedForm(segs: ComposerSegment[]): Array<Record<string, unknown>> {
  return segs
    .filter((s) => s.kind === 'text' || s.kind === 'file' || s.kind === 'cmd')
    .map((s) => {
      const { id: _id, ...rest } = s as ComposerSegment & { id: string };
      return rest;
    });
}

/** Reads the stored texts back for the tasks in `taskIds`; anything unreadable is dropped. */
export function readKeptComposers(raw: string | null, taskIds: ReadonlySet<number>): Record<string, ComposerSegment[]> {
  const out: Record<string, ComposerSegment[]> = {};
  if (raw === null) return out;
  let v: unknown;
  try {
    v = JSON.parse(raw);
  } catch {
    return out;
  }
  if (typeof v !== 'object' || v === null || Array.isArray(v)) return out;
  for (const [id, list] of Object.entries(v as Record<string, unknown>)) {
    if (!/^\d+$/.test(id) || !taskIds.has(Number(id)) || !Array.isArray(list)) continue;
    const segs: ComposerSegment[] = [];
    for (const x of list) {
      if (typeof x !== 'object' || x === null) continue;
      const o = x as Record<string, unknown>;
      if (o.kind === 'text' && typeof o.text === 'string') segs.push({ id: newSegmentId(), kind: 'text', text: o.text });
      else if (o.kind === 'file' && typeof o.absPath === 'string' && typeof o.name === 'string' && typeof o.ext === 'string')
        segs.push({ id: newSegmentId(), kind: 'file', absPath: o.absPath, name: o.name, ext: o.ext });
      else if (o.kind === 'cmd' && typeof o.name === 'string') segs.push({ id: newSegmentId(), kind: 'cmd', name: o.name });
    }
    if (segs.length > 0 && !isBlank(segs)) out[`task:${id}`] = segs;
  }
  return out;
}

/** The stored text of every task composer that holds something. */
export function serializeComposers(composers: Record<string, ComposerSegment[]>): string | null {
  const kept: Kept = {};
  for (const [key, segs] of Object.entries(composers)) {
    const m = TASK.exec(key);
    if (!m || isBlank(segs)) continue;
    const stored = storedForm(segs);
    if (stored.length > 0) kept[m[1]!] = stored;
  }
  return Object.keys(kept).length > 0 ? JSON.stringify(kept) : null;
}

/** Puts the kept texts back (a composer the user already typed in wins) and keeps them from now on. */
export function startKeepingComposers(taskIds: ReadonlySet<number>): () => void {
  const kept = readKeptComposers(readRaw(KEY), taskIds);
  if (Object.keys(kept).length > 0) useChat.setState((s) => ({ composers: { ...kept, ...s.composers } }));
  let last = serializeComposers(useChat.getState().composers);
  let timer: ReturnType<typeof setTimeout> | null = null;
  const save = () => {
    timer = null;
    const next = serializeComposers(useChat.getState().composers);
    if (next === last) return;
    last = next;
    writeRaw(KEY, next);
  };
  // A task that is gone takes its text with it at the next save; until then it costs nothing.
  if (readRaw(KEY) !== last) writeRaw(KEY, last);
  const unsub = useChat.subscribe((s, prev) => {
    if (s.composers === prev.composers) return;
    if (timer) clearTimeout(timer);
    timer = setTimeout(save, SAVE_MS);
  });
  const onPageHide = () => {
    if (!timer) return;
    clearTimeout(timer);
    save();
  };
  window.addEventListener('pagehide', onPageHide);
  return () => {
    unsub();
    window.removeEventListener('pagehide', onPageHide);
    if (timer) clearTimeout(timer);
  };
}
