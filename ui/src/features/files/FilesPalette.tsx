// The files palette (Ctrl+P): the active workspace's file list, narrowed and ranked as the
// user types; Enter or a click opens the file in an editor tab of the file panel.
import { useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useApp } from '../../services/store';
import { useWindowData } from '../../services/windowData';
import { effectiveContext } from '../../services/globalEvents';
import { useT } from '../../i18n/useT';
import { openFileTab } from './editorTabs';
import { rankFiles, readFileHits, type FileHit } from './ranking';
import { shownName } from './treeModel';
import './files.css';

export function FilesPalette(): ReactNode {
  const open = useApp((s) => s.openFilePaletteOpen);
  return open ? <PaletteBody /> : null;
}

function PaletteBody(): ReactNode {
  const t = useT();
  const [q, setQ] = useState('');
  const [sel, setSel] = useState(0);
  const raw = useWindowData((d) => d.workspaceFiles);
  const error = useWindowData((d) => d.filesError);
  const files = useMemo(() => readFileHits(raw), [raw]);
  const { shown, more } = useMemo(() => rankFiles(files, q.trim()), [files, q]);
  const list = useRef<HTMLUListElement>(null);
  const close = () => useApp.getState().set('openFilePaletteOpen', false);

  useEffect(() => {
    // In-app browser views hide their native view while a dialog is above them.
    useApp.getState().pushOverlay();
    return () => useApp.getState().popOverlay();
  }, []);
  useEffect(() => {
    list.current?.querySelector('.on')?.scrollIntoView?.({ block: 'nearest' });
  }, [sel]);

  const choose = (f: FileHit | undefined) => {
    if (!f) return;
    const c = effectiveContext();
    const ws = useApp.getState().workspaces.find((w) => w.id === c.wsId);
    close();
    if (c.wsId === null || !ws) return;
    useApp.getState().set('filePanelOpen', true);
    void openFileTab({ kind: 'file', wsId: c.wsId, relPath: f.relPath, worktreePath: c.worktreePath, wsFolder: ws.path });
  };

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.nativeEvent.isComposing) return;
    if (e.key === 'Escape') close();
    else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      const n = shown.length;
      if (n > 0) setSel((s) => (s + (e.key === 'ArrowDown' ? 1 : n - 1)) % n);
    } else if (e.key === 'Enter') {
      e.preventDefault();
      choose(shown[sel]);
    }
  };

  return (
    <div className="modal-backdrop" onMouseDown={close}>
      <div className="modal quick-open" role="dialog" aria-label={t('shell.openFilePalette')} data-testid="files-palette" onMouseDown={(e) => e.stopPropagation()}>
        <input
          autoFocus
          className="quick-open-input"
          data-testid="files-palette-input"
          placeholder={t('files.paletteFilter')}
          value={q}
          onChange={(e) => {
            setQ(e.target.value);
            setSel(0);
          }}
          onKeyDown={onKeyDown}
        />
        {raw === null && error === null ? <div className="muted small">{t('files.paletteLoading')}</div> : null}
        {error !== null ? <div className="file-tree-error">{error}</div> : null}
        {raw !== null && error === null && shown.length === 0 ? <div className="muted small">{t('files.paletteEmpty')}</div> : null}
        <ul className="quick-open-list" role="listbox" ref={list}>
          {shown.map((f, i) => (
            <li
              key={f.absPath}
              className={i === sel ? 'on' : ''}
              role="option"
              aria-selected={i === sel}
              data-testid="files-palette-row"
              data-path={f.relPath}
              onMouseEnter={() => setSel(i)}
              onMouseDown={(e) => {
                e.preventDefault();
                choose(f);
              }}
            >
              <span className="quick-open-name">{shownName(f.name)}</span>
              <span className="quick-open-path muted small">{shownName(f.relPath)}</span>
            </li>
          ))}
          {more > 0 ? <li className="quick-open-more muted small">{t('composer.fileMore', { n: more })}</li> : null}
        </ul>
      </div>
    </div>
  );
}
