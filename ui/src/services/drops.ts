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
  // Over a file drop target the file panel opens, as for files handed over by open-with.
  if (target.kind === 'composer') {
    const id = target.element.getAttribute('data-composer-id') ?? '';
    composerHandlers.get(id)?.(paths);
    return;
  }
  await openPathsAsTabs(await existingFiles(paths));
}

/** A local path from a file URI ("file:///a%20b/x" or "file://localhost/x"); null otherwise. */
export function fileUriToPath(uri: string): string | null {
  const m = /^file:\/\/(localhost)?(\/[^?#]*)$/i.exec(uri.trim());
  if (!m) return null;
  try {
    return decodeURIComponent(m[2]!);
  } catch {
    return null;
  }
}

/** The local paths of a text/uri-list (comment lines and other schemes skipped). */
export function pathsFromUriList(list: string): string[] {
  return list
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l !== '' && !l.startsWith('#'))
    .map(fileUriToPath)
    .filter((p): p is string => p !== null);
}

const carriesFiles = (dt: DataTransfer | null) => !!dt && [...dt.types].some((x) => x === 'Files' || x === 'text/uri-list');

/**
 * Drops as the page itself sees them: the web view hands files dragged from the desktop to the
 * page as a uri-list. A component that handled the drop itself (a composer taking images) has
 * already prevented the default and is left alone. Dragging files over the page must always be
 * accepted here, else the web view would navigate away to the dropped file.
 */
function startPageDrops(): () => void {
  const at = (e: DragEvent) => ({ x: e.clientX * (window.devicePixelRatio || 1), y: e.clientY * (window.devicePixelRatio || 1) });
  const over = (e: DragEvent) => {
    if (!carriesFiles(e.dataTransfer)) return;
    e.preventDefault();
    handleDragOver({ position: at(e) });
  };
  const leave = (e: DragEvent) => {
    if (e.relatedTarget === null) useWindowData.setState({ dropHighlight: null });
  };
  const drop = (e: DragEvent) => {
    if (!carriesFiles(e.dataTransfer)) return;
    if (e.defaultPrevented) {
      useWindowData.setState({ dropHighlight: null });
      return;
    }
    e.preventDefault();
    const paths = pathsFromUriList(e.dataTransfer?.getData('text/uri-list') ?? '');
    void handleDrop({ paths, position: at(e) });
  };
  document.addEventListener('dragover', over);
  document.addEventListener('dragleave', leave);
  document.addEventListener('drop', drop);
  return () => {
    document.removeEventListener('dragover', over);
    document.removeEventListener('dragleave', leave);
    document.removeEventListener('drop', drop);
  };
}

export function startDropHandling(): () => void {
  const stopPage = startPageDrops();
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
    stopPage();
  };
}
