// Lists the sessions an agent CLI ran outside the program in a workspace's folder (one family
// at a time, filtered by a search text) and turns the chosen ones into tasks of the workspace.
import { useEffect, useState, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { errorText, invoke } from '../../services/api';
import { loadTasks } from '../../services/actions';
import { toast } from '../../services/toasts';
import type { Task, Workspace } from '../../services/types';
import { allFamilies, firstFamily } from '../../services/families';
import { useT } from '../../i18n/useT';
import { timeAgo } from '../../i18n/time';
import './import.css';

/** The families whose sessions can be listed, by the name each registered; the others never have any. */
export const importFamilies = (): Array<[string, string]> => allFamilies().flatMap((f) => (f.importLabel ? [[f.id, f.importLabel] as [string, string]] : []));

export interface ImportableSession {
  cli_kind: string;
  session_id: string;
  title: string;
  updated_at_ms: number;
  imported: 'active' | 'archived' | null;
  snippet: string | null;
}

type Listing = { state: 'loading' } | { state: 'failed'; error: string } | { state: 'ready'; list: ImportableSession[] };

/**
 * A session without a title of its own comes titled "历史会话 <its id's first 8 characters>";
 * it is shown, and imported, in the window's language.
 */
function shownTitle(s: ImportableSession, t: ReturnType<typeof useT>): string {
  const short = Array.from(s.session_id).slice(0, 8).join('');
  return s.title === `历史会话 ${short}` ? t('importSessions.untitled', { id: short }) : s.title;
}

// Typing settles for a moment before the (file-scanning) listing is asked again.
const SEARCH_PAUSE_MS = 250;

export function ImportDialog({ workspace, onClose }: { workspace: Workspace; onClose: () => void }): ReactNode {
  const t = useT();
  const [family, setFamily] = useState(firstFamily);
  const [query, setQuery] = useState('');
  const [listing, setListing] = useState<Listing>({ state: 'loading' });
  const [chosen, setChosen] = useState<Set<string>>(new Set());
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    let live = true;
    setListing({ state: 'loading' });
    const timer = setTimeout(() => {
      invoke<ImportableSession[]>('list_importable_sessions', { workspaceId: workspace.id, cliKind: family, query }).then(
        (list) => live && setListing({ state: 'ready', list: Array.isArray(list) ? list : [] }),
        (e) => live && setListing({ state: 'failed', error: errorText(e) }),
      );
    }, query === '' ? 0 : SEARCH_PAUSE_MS);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [workspace.id, family, query]);
  useEffect(() => setChosen(new Set()), [family]);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && onClose();
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);

  const list = listing.state === 'ready' ? listing.list : [];
  const toggle = (id: string) =>
    setChosen((c) => {
      const next = new Set(c);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });
  const doImport = async () => {
    const sessions = list.filter((s) => chosen.has(s.session_id)).map((s) => ({ cli_kind: s.cli_kind, session_id: s.session_id, title: shownTitle(s, t) }));
    setBusy(true);
    try {
      const created = await invoke<Task[]>('import_sessions', { workspaceId: workspace.id, sessions });
      await loadTasks(workspace.id).catch((e) => console.error('list_tasks failed:', e));
      const n = Array.isArray(created) ? created.length : 0;
      if (n > 0) toast.success(t('importSessions.done', { n }));
      else toast.info(t('importSessions.none'));
      onClose();
    } catch (e) {
      toast.error(t('importSessions.failed'), errorText(e));
    } finally {
      setBusy(false);
    }
  };

  // Above the whole window, not inside the sidebar row that opened it.
  return createPortal(
    <div className="modal-backdrop" onMouseDown={onClose}>
      <div className="modal import-sessions" role="dialog" aria-label={t('importSessions.title', { name: workspace.name })} data-testid="import-sessions" onMouseDown={(e) => e.stopPropagation()}>
        <h2>{t('importSessions.title', { name: workspace.name })}</h2>
        <div className="import-sessions-bar">
          <label className="setting">
            <span className="muted small">{t('importSessions.family')}</span>
            <select value={family} onChange={(e) => setFamily(e.target.value)} data-testid="import-family">
              {importFamilies().map(([v, label]) => (
                <option key={v} value={v}>
                  {label}
                </option>
              ))}
            </select>
          </label>
          <input autoFocus className="import-sessions-search" data-testid="import-search" placeholder={t('importSessions.search')} aria-label={t('importSessions.search')} value={query} onChange={(e) => setQuery(e.target.value)} />
        </div>
        <div className="import-sessions-list" data-testid="import-list" data-state={listing.state}>
          {listing.state === 'loading' ? <div className="muted">{t('importSessions.loading')}</div> : null}
          {listing.state === 'failed' ? <div className="field-error">{t('importSessions.loadFailed', { error: listing.error })}</div> : null}
          {listing.state === 'ready' && list.length === 0 ? <div className="muted">{t('importSessions.empty')}</div> : null}
          {list.map((s) => (
            <label key={s.session_id} className={`import-session${s.imported ? ' imported' : ''}`} data-testid="import-session" data-session={s.session_id}>
              <input type="checkbox" disabled={s.imported !== null} checked={chosen.has(s.session_id)} onChange={() => toggle(s.session_id)} />
              <span className="import-session-main">
                <span className="import-session-title">{shownTitle(s, t)}</span>
                {s.snippet ? <span className="set-desc import-session-snippet">{s.snippet}</span> : null}
              </span>
              <span className="muted small">{s.imported ? t(`importSessions.imported.${s.imported}`) : s.updated_at_ms > 0 ? timeAgo(s.updated_at_ms) : ''}</span>
            </label>
          ))}
        </div>
        <div className="modal-actions">
          <button onClick={onClose}>{t('common.cancel')}</button>
          <button className="btn-primary" data-testid="import-confirm" disabled={busy || chosen.size === 0} onClick={() => void doImport()}>
            {t('importSessions.import', { n: chosen.size })}
          </button>
        </div>
      </div>
    </div>,
    document.body,
  );
}
