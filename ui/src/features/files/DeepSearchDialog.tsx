// The deep search dialog (Ctrl+Shift+F): tasks found by words in their titles and in their
// agents' conversations. Each hit is a task row followed by one row per matching message;
// opening a message row opens the task and shows that message.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { api, errorText } from '../../services/api';
import { useApp } from '../../services/store';
import { useT } from '../../i18n/useT';
import { requestJump } from '../chat/jump';
import { deepSearchRows, readDeepSearch, type DeepSearchResult, type DeepSearchRow } from './deepSearch';
import './files.css';

export const DEEP_SEARCH_DELAY_MS = 300;

export function DeepSearchDialog(): ReactNode {
  const open = useApp((s) => s.deepSearchOpen);
  return open ? <DialogBody /> : null;
}

type State = { kind: 'idle' } | { kind: 'loading' } | { kind: 'error'; text: string } | { kind: 'done'; result: DeepSearchResult };

let requestSeq = 0;

function DialogBody(): ReactNode {
  const t = useT();
  const [q, setQ] = useState('');
  const [archived, setArchived] = useState(false);
  const [state, setState] = useState<State>({ kind: 'idle' });
  const [sel, setSel] = useState(0);
  const list = useRef<HTMLUListElement>(null);
  const close = () => useApp.getState().set('deepSearchOpen', false);

  useEffect(() => {
    useApp.getState().pushOverlay();
    return () => useApp.getState().popOverlay();
  }, []);

  // The trimmed query goes out 300 ms after the last keystroke; only the latest answer counts.
  useEffect(() => {
    const query = q.trim();
    const seq = ++requestSeq;
    if (query === '') {
      setState({ kind: 'idle' });
      return;
    }
    const timer = setTimeout(() => {
      setState((s) => (s.kind === 'done' ? s : { kind: 'loading' }));
      api.search.deep(query, archived).then(
        (r) => {
          if (seq !== requestSeq) return;
          setState({ kind: 'done', result: readDeepSearch(r) });
          setSel(0);
        },
        (e) => seq === requestSeq && setState({ kind: 'error', text: errorText(e) }),
      );
    }, DEEP_SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [q, archived]);

  const rows: DeepSearchRow[] = state.kind === 'done' ? deepSearchRows(state.result.hits) : [];

  useEffect(() => {
    list.current?.querySelector('.on')?.scrollIntoView?.({ block: 'nearest' });
  }, [sel]);

  const openRow = (r: DeepSearchRow | undefined) => {
    if (!r) return;
    const s = useApp.getState();
    if (s.view !== 'workspace') s.setView('workspace');
    s.loadTaskIntoPane(s.selectedPaneId, r.hit.task_id);
    if (r.kind === 'snippet') requestJump({ taskId: r.hit.task_id, chatIndex: r.snippet.chat_index, role: r.snippet.role });
    close();
  };

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (e.nativeEvent.isComposing) return;
    if (e.key === 'Escape') close();
    else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      const n = rows.length;
      if (n > 0) setSel((s) => (s + (e.key === 'ArrowDown' ? 1 : n - 1)) % n);
    } else if (e.key === 'Enter') {
      e.preventDefault();
      openRow(rows[sel]);
    }
  };

  return (
    <div className="modal-backdrop" onMouseDown={close}>
      <div className="modal quick-open" role="dialog" aria-label={t('shell.deepSearch')} data-testid="deep-search" onMouseDown={(e) => e.stopPropagation()}>
        <input autoFocus className="quick-open-input" data-testid="deep-search-input" placeholder={t('deepSearch.placeholder')} value={q} onChange={(e) => setQ(e.target.value)} onKeyDown={onKeyDown} />
        <div className="deep-search-opts">
          <label className="inline-check">
            <input type="checkbox" data-testid="deep-search-archived" checked={archived} onChange={(e) => setArchived(e.target.checked)} />
            {t('deepSearch.includeArchived')}
          </label>
        </div>
        {state.kind === 'idle' ? <div className="muted small">{t('deepSearch.emptyHint')}</div> : null}
        {state.kind === 'loading' ? <div className="muted small">{t('deepSearch.searching')}</div> : null}
        {state.kind === 'error' ? <div className="file-tree-error">{t('deepSearch.error', { e: state.text })}</div> : null}
        {state.kind === 'done' && rows.length === 0 ? <div className="muted small">{t('deepSearch.noResult')}</div> : null}
        {state.kind === 'done' && state.result.truncated ? <div className="muted small">{t('deepSearch.truncated')}</div> : null}
        <ul className="quick-open-list" role="listbox" ref={list} data-testid="deep-search-results">
          {rows.map((r, i) => (
            <li
              key={r.key}
              className={`${i === sel ? 'on' : ''}${r.kind === 'snippet' ? ' snippet-row' : ''}`}
              role="option"
              aria-selected={i === sel}
              data-testid={r.kind === 'task' ? 'deep-search-task' : 'deep-search-snippet'}
              onMouseEnter={() => setSel(i)}
              onMouseDown={(e) => {
                e.preventDefault();
                openRow(r);
              }}
            >
              {r.kind === 'task' ? (
                <>
                  <span className="quick-open-name">{r.hit.title || t('task.defaultTitle')}</span>
                  <span className="quick-open-path muted small">{r.hit.cli_kind}</span>
                  {r.hit.archived ? <span className="deep-role">{t('deepSearch.archived')}</span> : null}
                </>
              ) : (
                <>
                  <span className="deep-role">{t(`deepSearch.role.${r.snippet.role}`)}</span>
                  <span className="small">{r.snippet.text}</span>
                </>
              )}
            </li>
          ))}
        </ul>
      </div>
    </div>
  );
}
