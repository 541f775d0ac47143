// Files dropped on the window. The shell reports its drag-and-drop with window coordinates in
// physical pixels; the page finds the drop target under the point: a composer takes the paths
// itself, a file drop target opens them in the file panel.
import { subscribe, type Unsubscribe } from './api';
import { dropTargetAt } from './eventRules';
import { useWindowData } from './windowData';
import { existingFiles, openPathsAsTabs } from './globalEvents';

export const DRAG_OVER_EVENT = 'tauri://drag-over';
export const DRAG_DROP_EVENT = 'tauri://drag-drop';
export const DRAG_LEAVE_EVENT = 'tauri://drag-leave';

interface DragPayload {
  paths?: string[];
  position?: { x: number; y: number };
}

/** Composers register their drop handler under the id they carry in `data-composer-id`. */
const composerHandlers = new Map<string, (paths: string[]) => void>();

export function registerComposerDrop(id: string, handler: (paths: string[]) => void): () => void {
  composerHandlers.set(id, handler);
  return () => {
    if (composerHandlers.get(id) === handler) composerHandlers.delete(id);
  };
}

const locate = (p: DragPayload) =>
  p?.position ? dropTargetAt(p.position.x, p.position.y, window.devicePixelRatio || 1, (x, y) => document.elementFromPoint(x, y)) : null;

export function handleDragOver(p: DragPayload): void {
  const target = locate(p);
  if (target?.kind === 'file') {
    const r = target.element.getBoundingClientRect();
    useWindowData.setState({ dropHighlight: { left: r.left, top: r.top, width: r.width, height: r.height } });
  } else if (useWindowData.getState().dropHighlight) {
    useWindowData.setState({ dropHighlight: null });
  }
}

export async function handleDrop(p: DragPayload): Promise<void> {
  const target = locate(p);
  useWindowData.setState({ dropHighlight: null });
  const paths = Array.isArray(p?.paths) ? p.paths.filter((x): x is string => typeof x === 'string') : [];
  if (!target || paths.length === 0) return;
  if (target.kind === 'composer') {
    const id = target.element.getAttribute('data-composer-id') ?? '';
    composerHandlers.get(id)?.(paths);
    return;
  }
  await openPathsAsTabs(await existingFiles(paths));
}

export function startDropHandling(): () => void {
  const subs: Array<Promise<Unsubscribe>> = [
    subscribe<DragPayload>(DRAG_OVER_EVENT, handleDragOver),
    subscribe<DragPayload>(DRAG_DROP_EVENT, (p) => void handleDrop(p)),
    subscribe(DRAG_LEAVE_EVENT, () => useWindowData.setState({ dropHighlight: null })),
  ];
  let disposed = false;
  const live: Unsubscribe[] = [];
  for (const s of subs) {
    s.then(
      (u) => (disposed ? u() : live.push(u)),
      (e) => console.error('drag-drop subscription failed:', e),
    );
  }
  return () => {
    disposed = true;
    for (const u of live) u();
  };
}
