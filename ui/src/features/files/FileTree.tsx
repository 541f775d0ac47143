// The workspace's file tree, one folder level at a time: clicking a folder expands it (listing
// it the first time), clicking a file opens it in an editor tab. Ignored entries are dimmed.
import { useCallback, useEffect, useState, type ReactNode } from 'react';
import { errorText } from '../../app/api';
import { useT } from '../../i18n/useT';
import { filesApi, type DirEntry } from './api';
import { openFileTab } from './editorTabs';
import './files.css';

interface Props {
  wsId: number;
  wsFolder: string;
  worktreePath: string | null;
}

type Listing = { entries: DirEntry[]; error: null } | { entries: null; error: string };

export function FileTree({ wsId, wsFolder, worktreePath }: Props): ReactNode {
  const t = useT();
  const [listings, setListings] = useState<Record<string, Listing>>({});
  const [expanded, setExpanded] = useState<Set<string>>(new Set(['']));

  const list = useCallback(
    async (rel: string): Promise<boolean> => {
      try {
        const entries = await filesApi.listWorkspaceDir(wsId, rel, worktreePath);
        setListings((l) => ({ ...l, [rel]: { entries, error: null } }));
        return true;
      } catch (e) {
        setListings((l) => ({ ...l, [rel]: { entries: null, error: errorText(e) } }));
        return false;
      }
    },
    [wsId, worktreePath],
  );

  // A new workspace or worktree lists every expanded folder again.
  useEffect(() => {
    setListings({});
    for (const rel of expanded) void list(rel);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [list]);

  const toggle = async (rel: string) => {
    if (expanded.has(rel)) {
      setExpanded((s) => new Set([...s].filter((x) => x !== rel)));
      return;
    }
    setExpanded((s) => new Set(s).add(rel));
    if (!listings[rel] && !(await list(rel))) {
      setExpanded((s) => new Set([...s].filter((x) => x !== rel)));
    }
  };

  const refresh = () => {
    for (const rel of expanded) void list(rel);
  };

  const rows = (rel: string, depth: number): ReactNode[] => {
    const l = listings[rel];
    if (!l) return [];
    if (l.error !== null) {
      return [
        <div key={`err:${rel}`} className="file-tree-error" style={{ paddingLeft: 6 + depth * 12 }}>
          {l.error}
        </div>,
      ];
    }
    if (l.entries.length === 0 && rel !== '') {
      return [
        <div key={`empty:${rel}`} className="file-tree-row ignored" style={{ paddingLeft: 6 + depth * 12 }}>
          {t('files.treeEmpty')}
        </div>,
      ];
    }
    const out: ReactNode[] = [];
    for (const e of l.entries) {
      // The cap's marker names no entry.
      if (e.relPath === '') {
        out.push(
          <div key={`more:${rel}`} className="file-tree-row ignored" style={{ paddingLeft: 6 + depth * 12 }}>
            {e.name}
          </div>,
        );
        continue;
      }
      const open = e.isDir && expanded.has(e.relPath);
      out.push(
        <div
          key={e.relPath}
          className={`file-tree-row${e.isIgnored ? ' ignored' : ''}`}
          style={{ paddingLeft: 6 + depth * 12 }}
          role="treeitem"
          aria-expanded={e.isDir ? open : undefined}
          data-testid="file-tree-row"
          data-path={e.relPath}
          title={e.relPath}
          onClick={() =>
            e.isDir ? void toggle(e.relPath) : void openFileTab({ kind: 'file', wsId, relPath: e.relPath, worktreePath, wsFolder })
          }
        >
          <span className="twisty">{e.isDir ? (open ? '▾' : '▸') : ''}</span>
          {e.name}
        </div>,
      );
      if (open) out.push(...rows(e.relPath, depth + 1));
    }
    return out;
  };

  return (
    <div className="file-tree" role="tree" data-testid="file-tree">
      <div className="file-toolbar">
        <span className="file-toolbar-gap" />
        <button className="btn small" onClick={refresh} title={t('files.treeRefresh')} aria-label={t('files.treeRefresh')}>
          ↻
        </button>
      </div>
      {rows('', 0)}
    </div>
  );
}
