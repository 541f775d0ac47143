// The workspace's file tree, one folder level at a time: clicking a folder expands it (listing
// it the first time), clicking a file opens it in an editor tab. Ignored entries are dimmed.
// The context menu and the keys create, rename, trash, reveal, copy, cut and paste entries;
// every expanded folder is listed again when the workspace's files change on disk.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { errorText } from '../../services/api';
import { effectiveContext, reloadFiles } from '../../services/globalEvents';
import { openContextMenu, type MenuItem } from '../../services/contextMenu';
import { usePathPrompt } from '../../services/pathPrompt';
import { openerPlugin } from '../../services/shellPlugins';
import { toast } from '../../services/toasts';
import { useWindowData } from '../../services/windowData';
import { useT } from '../../i18n/useT';
import { filesApi, type DirEntry } from './api';
import { openFileTab } from './editorTabs';
import { applyListing, emptyTree, foldersToList, joinRel, menuTargetFolder, nameProblem, parentRel, shownName, visibleRows, type TreeState } from './treeModel';
import './files.css';

interface Props {
  wsId: number;
  wsFolder: string;
  worktreePath: string | null;
}

/** What the clipboard held after our last copy, cut or paste. */
interface ClipState {
  hasFiles: boolean;
  cut: boolean;
  paths: string[];
}

const DRAG_THRESHOLD = 4;
const EDGE = 20;
const EDGE_STEP = 8;

async function writeText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
  } catch (e) {
    console.error('clipboard write failed:', e);
  }
}

export function FileTree({ wsId, wsFolder, worktreePath }: Props): ReactNode {
  const t = useT();
  const ask = usePathPrompt();
  const [tree, setTree] = useState<TreeState>(emptyTree);
  const treeRef = useRef(tree);
  treeRef.current = tree;
  const [clip, setClip] = useState<ClipState>({ hasFiles: false, cut: false, paths: [] });
  const [band, setBand] = useState<{ left: number; top: number; width: number; height: number } | null>(null);
  const box = useRef<HTMLDivElement>(null);
  const ref = (relPath: string) => ({ wsId, relPath, worktreePath });

  const list = useCallback(
    async (rel: string): Promise<boolean> => {
      try {
        const entries = await filesApi.listWorkspaceDir(wsId, rel, worktreePath);
        setTree((s) => applyListing(s, rel, { entries, error: null }));
        return true;
      } catch (e) {
        setTree((s) => applyListing(s, rel, { entries: null, error: errorText(e) }));
        return false;
      }
    },
    [wsId, worktreePath],
  );

  const listAll = useCallback(async () => {
    for (const rel of foldersToList(treeRef.current)) {
      // A folder dropped by its parent's fresh listing is no longer expanded.
      if (treeRef.current.expanded.has(rel)) await list(rel);
    }
  }, [list]);

  // The refresh button also rescans the workspace's file list, which the watcher may have missed.
  const refreshAll = () => {
    void listAll();
    void reloadFiles(effectiveContext(), true);
  };

  // A new workspace or worktree lists every expanded folder again.
  useEffect(() => {
    setTree((s) => ({ ...s, listings: {}, selection: new Set() }));
    void listAll();
  }, [listAll]);

  // Changes on disk (the files watcher's fresh list) are reconciled folder by folder.
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | null = null;
    const off = useWindowData.subscribe((d, prev) => {
      if (d.workspaceFiles === prev.workspaceFiles) return;
      if (timer) clearTimeout(timer);
      timer = setTimeout(() => void listAll(), 50);
    });
    return () => {
      off();
      if (timer) clearTimeout(timer);
    };
  }, [listAll]);

  const expand = async (rel: string) => {
    setTree((s) => ({ ...s, expanded: new Set(s.expanded).add(rel) }));
    await list(rel);
  };

  const toggle = async (rel: string) => {
    if (tree.expanded.has(rel)) {
      setTree((s) => ({ ...s, expanded: new Set([...s.expanded].filter((x) => x !== rel)) }));
      return;
    }
    setTree((s) => ({ ...s, expanded: new Set(s.expanded).add(rel) }));
    if (!tree.listings[rel]) await list(rel);
  };

  const select = (rels: string[]) => setTree((s) => ({ ...s, selection: new Set(rels) }));

  const fail = (e: unknown) => toast.error(t('files.opFailed'), errorText(e));

  const readClip = async () => {
    try {
      const r = await filesApi.clipboardReadFiles();
      setClip({ hasFiles: r.paths.length > 0, cut: r.cut, paths: r.paths });
    } catch {
      setClip({ hasFiles: false, cut: false, paths: [] });
    }
  };

  const copy = async (rels: string[], cut: boolean) => {
    try {
      const paths: string[] = [];
      for (const r of rels) paths.push(await filesApi.workspaceAbsPath(ref(r)));
      await filesApi.clipboardWriteFiles(paths, cut);
    } catch (e) {
      fail(e);
    }
    await readClip();
  };

  // The menu pastes into a folder and opens it; the keys paste beside the selection.
  const paste = async (folder: string, open = true) => {
    // Asked afresh: the kept clipboard state can predate a cut made a moment ago.
    let moved = clip.cut;
    try {
      moved = (await filesApi.clipboardReadFiles()).cut;
    } catch {
      // keep what was last read
    }
    try {
      await filesApi.pasteFilesInto(wsId, folder, worktreePath);
    } catch (e) {
      fail(e);
    }
    // Listed even after a failure: a paste can stop part way with some entries already moved.
    if (open) await expand(folder);
    else await list(folder);
    // A cut moved its entries out of their folders, which the watcher may not be following.
    if (moved) await listAll();
    await readClip();
  };

  const trash = async (rels: string[]) => {
    for (const r of rels) {
      try {
        await filesApi.deleteToTrash(ref(r));
      } catch (e) {
        fail(e);
      }
    }
    for (const dir of new Set(rels.map(parentRel))) await list(dir);
    select([]);
  };

  const rename = async (e: DirEntry) => {
    const name = await ask(t('files.renamePrompt'), e.name);
    if (name === null || name === e.name) return;
    const problem = nameProblem(name, false);
    if (problem) return void toast.error(t(problem));
    try {
      await filesApi.renameFile(ref(e.relPath), name);
    } catch (err) {
      fail(err);
    }
    await list(parentRel(e.relPath));
  };

  const create = async (folder: string, dir: boolean, atRoot: boolean) => {
    const name = await ask(t(dir ? 'files.newFolderPrompt' : 'files.newFilePrompt'));
    if (name === null) return;
    const problem = nameProblem(name, atRoot);
    if (problem) return void toast.error(t(problem));
    try {
      const r = ref(joinRel(folder, name));
      await (dir ? filesApi.createDir(r) : filesApi.createFile(r));
    } catch (err) {
      fail(err);
    }
    await expand(folder);
  };

  const reveal = async (e: DirEntry | null) => {
    try {
      if (e === null || e.isDir) await filesApi.openInExplorer(ref(e?.relPath ?? ''));
      else await openerPlugin.revealItemInDir(await filesApi.workspaceAbsPath(ref(e.relPath)));
    } catch (err) {
      fail(err);
    }
  };

  const entryMenu = async (ev: React.MouseEvent, e: DirEntry) => {
    ev.preventDefault();
    ev.stopPropagation();
    const { clientX: x, clientY: y } = ev;
    const sel = tree.selection;
    if (sel.size > 1 && sel.has(e.relPath)) {
      const rels = [...sel];
      openContextMenu(x, y, [
        { id: 'copy', label: t('files.menuCopy'), run: () => copy(rels, false) },
        { id: 'cut', label: t('files.menuCut'), run: () => copy(rels, true) },
        { id: 'delete', label: t('files.menuDelete'), danger: true, run: () => trash(rels) },
      ]);
      return;
    }
    select([e.relPath]);
    let canPaste = false;
    try {
      canPaste = await filesApi.clipboardHasFiles();
    } catch {
      canPaste = false;
    }
    const folder = menuTargetFolder(e.relPath, e.isDir);
    const items: MenuItem[] = [
      { id: 'copy', label: t('files.menuCopy'), shortcut: 'Ctrl+C', run: () => copy([e.relPath], false) },
      { id: 'cut', label: t('files.menuCut'), shortcut: 'Ctrl+X', run: () => copy([e.relPath], true) },
      ...(canPaste ? [{ id: 'paste', label: t('files.menuPaste'), shortcut: 'Ctrl+V', run: () => paste(folder) }] : []),
      { id: 'sep1', label: '', separator: true },
      { id: 'rename', label: t('files.menuRename'), run: () => rename(e) },
      { id: 'delete', label: t('files.menuDelete'), danger: true, shortcut: 'Delete', run: () => trash([e.relPath]) },
      { id: 'sep2', label: '', separator: true },
      { id: 'reveal', label: t('files.menuReveal'), run: () => reveal(e) },
      {
        id: 'copyAbs',
        label: t('files.menuCopyAbsPath'),
        run: async () => {
          try {
            await writeText(await filesApi.workspaceAbsPath(ref(e.relPath)));
          } catch (err) {
            fail(err);
          }
        },
      },
      { id: 'copyRel', label: t('files.menuCopyRelPath'), run: () => writeText(e.relPath) },
      { id: 'sep3', label: '', separator: true },
      { id: 'newFile', label: t('files.menuNewFile'), run: () => create(folder, false, false) },
      { id: 'newFolder', label: t('files.menuNewFolder'), run: () => create(folder, true, false) },
    ];
    openContextMenu(x, y, items);
  };

  const areaMenu = (ev: React.MouseEvent) => {
    ev.preventDefault();
    openContextMenu(ev.clientX, ev.clientY, [
      { id: 'reveal', label: t('files.menuReveal'), run: () => reveal(null) },
      { id: 'newFile', label: t('files.menuNewFile'), run: () => create('', false, true) },
      { id: 'newFolder', label: t('files.menuNewFolder'), run: () => create('', true, true) },
    ]);
  };

  const onKeyDown = (ev: React.KeyboardEvent) => {
    const rels = [...tree.selection];
    if (rels.length === 0) return;
    const mod = ev.ctrlKey || ev.metaKey;
    const key = ev.key.toLowerCase();
    if (ev.key === 'Delete') {
      ev.preventDefault();
      void trash(rels);
    } else if (mod && (key === 'c' || key === 'x')) {
      ev.preventDefault();
      void copy(rels, key === 'x');
    } else if (mod && key === 'v' && rels.length === 1) {
      // The keys paste beside the selected entry, even on a folder; the menu pastes into it.
      ev.preventDefault();
      void paste(parentRel(rels[0]!), false);
    }
  };

  const onRowClick = (ev: React.MouseEvent, e: DirEntry) => {
    if (ev.ctrlKey || ev.metaKey) {
      setTree((s) => {
        const next = new Set(s.selection);
        if (next.has(e.relPath)) next.delete(e.relPath);
        else next.add(e.relPath);
        return { ...s, selection: next };
      });
      return;
    }
    select([e.relPath]);
    if (e.isDir) void toggle(e.relPath);
    else void openFileTab({ kind: 'file', wsId, relPath: e.relPath, worktreePath, wsFolder });
  };

  // The selection rectangle: a drag with the primary button from anywhere in the tree.
  const onMouseDown = (ev: React.MouseEvent) => {
    if (ev.button !== 0 || !box.current) return;
    // The tree scrolls inside the side bar's scrolling column.
    const el = (box.current.closest('.sb-scroll') as HTMLElement | null) ?? box.current;
    const start = { x: ev.clientX, y: ev.clientY + el.scrollTop };
    let dragging = false;
    let lastY = ev.clientY;
    let scrollTimer: ReturnType<typeof setInterval> | null = null;
    const update = (clientX: number, clientY: number) => {
      const y0 = start.y - el.scrollTop;
      const top = Math.min(y0, clientY);
      const bottom = Math.max(y0, clientY);
      setBand({ left: Math.min(start.x, clientX), top, width: Math.abs(clientX - start.x), height: bottom - top });
      const hit: string[] = [];
      for (const row of box.current!.querySelectorAll<HTMLElement>('[data-testid="file-tree-row"]')) {
        const b = row.getBoundingClientRect();
        if (b.bottom >= top && b.top <= bottom && row.dataset.path) hit.push(row.dataset.path);
      }
      select(hit);
    };
    const move = (m: MouseEvent) => {
      lastY = m.clientY;
      if (!dragging && Math.hypot(m.clientX - ev.clientX, m.clientY - ev.clientY) <= DRAG_THRESHOLD) return;
      dragging = true;
      update(m.clientX, m.clientY);
      const b = el.getBoundingClientRect();
      const near = m.clientY - b.top < EDGE ? -EDGE_STEP : b.bottom - m.clientY < EDGE ? EDGE_STEP : 0;
      if (near !== 0 && scrollTimer === null) {
        scrollTimer = setInterval(() => {
          const bb = el.getBoundingClientRect();
          const step = lastY - bb.top < EDGE ? -EDGE_STEP : bb.bottom - lastY < EDGE ? EDGE_STEP : 0;
          if (step === 0) return;
          el.scrollTop += step;
          update(m.clientX, lastY);
        }, 30);
      } else if (near === 0 && scrollTimer !== null) {
        clearInterval(scrollTimer);
        scrollTimer = null;
      }
    };
    const up = () => {
      window.removeEventListener('mousemove', move);
      window.removeEventListener('mouseup', up);
      if (scrollTimer !== null) clearInterval(scrollTimer);
      setBand(null);
      if (dragging) {
        // The click that ends a drag must not open or toggle the entry under the pointer.
        const swallow = (c: MouseEvent) => {
          c.stopPropagation();
          c.preventDefault();
        };
        window.addEventListener('click', swallow, { capture: true, once: true });
        setTimeout(() => window.removeEventListener('click', swallow, { capture: true }), 0);
      }
    };
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', up);
  };

  const cutPaths = clip.cut ? new Set(clip.paths) : null;
  const root = (worktreePath || wsFolder).replace(/[\\/]+$/, '');
  const rows: ReactNode[] = [];
  const rootListing = tree.listings[''];
  if (rootListing?.error != null) {
    rows.push(
      <div key="err:" className="file-tree-error">
        {rootListing.error}
      </div>,
    );
  }
  for (const { entry: e, depth } of visibleRows(tree)) {
    const pad = { paddingLeft: 6 + depth * 12 };
    // The cap's marker names no entry.
    if (e.relPath === '') {
      rows.push(
        <div key={`more:${depth}:${e.name}`} className="file-tree-row ignored" style={pad}>
          {shownName(e.name)}
        </div>,
      );
      continue;
    }
    const open = e.isDir && tree.expanded.has(e.relPath);
    const cls = ['file-tree-row', e.isIgnored ? 'ignored' : '', tree.selection.has(e.relPath) ? 'selected' : '', cutPaths?.has(`${root}/${e.relPath}`) ? 'cut' : '']
      .filter(Boolean)
      .join(' ');
    rows.push(
      <div
        key={e.relPath}
        className={cls}
        style={pad}
        role="treeitem"
        aria-expanded={e.isDir ? open : undefined}
        aria-selected={tree.selection.has(e.relPath)}
        data-testid="file-tree-row"
        data-path={e.relPath}
        title={e.relPath}
        onClick={(ev) => onRowClick(ev, e)}
        onContextMenu={(ev) => void entryMenu(ev, e)}
      >
        <span className="twisty">{e.isDir ? (open ? '▾' : '▸') : ''}</span>
        <span className="file-tree-name">{shownName(e.name)}</span>
      </div>,
    );
    if (open) {
      const l = tree.listings[e.relPath];
      if (l?.error != null) {
        rows.push(
          <div key={`err:${e.relPath}`} className="file-tree-error" style={{ paddingLeft: 18 + depth * 12 }}>
            {l.error}
          </div>,
        );
      } else if (l && l.entries.length === 0) {
        rows.push(
          <div key={`empty:${e.relPath}`} className="file-tree-row ignored" style={{ paddingLeft: 18 + depth * 12 }}>
            {t('files.treeEmpty')}
          </div>,
        );
      }
    }
  }

  return (
    <div
      className="file-tree"
      role="tree"
      aria-multiselectable
      data-testid="file-tree"
      tabIndex={0}
      ref={box}
      onKeyDown={onKeyDown}
      onContextMenu={areaMenu}
      onMouseDown={onMouseDown}
    >
      <div className="file-toolbar">
        <span className="file-toolbar-gap" />
        <button className="btn small" onClick={refreshAll} onMouseDown={(e) => e.stopPropagation()} title={t('files.treeRefresh')} aria-label={t('files.treeRefresh')}>
          ↻
        </button>
      </div>
      {rows}
      {band ? <div className="file-tree-band" style={band} /> : null}
    </div>
  );
}
