// The kanban board: the toolbar with search, filters and the concurrency limit, five
// columns of cards that drag within and between the columns the rule allows, and the card
// dialog. It refreshes on `board/changed`.
import { useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { Icon } from '../../services/icons';
import { useT } from '../../i18n/useT';
import { useApp } from '../../services/store';
import { useTaskViews } from '../../services/taskViews';
import { toast } from '../../services/toasts';
import { errorText } from '../../services/api';
import { boardApi, onBoardChanged, type BoardCard, type Column } from './api';
import { refreshBoard, useBoard } from './store';
import { COLUMNS, DONE_SHOWN, allTags, blockers, columnCards, dropPosition, visible, type DropTarget, type Filters } from './model';
import { CardDialog } from './CardDialog';
import { Graph } from './Graph';
import './board.css';

function Tile({ card, cards, onOpen, onDragStart }: { card: BoardCard; cards: BoardCard[]; onOpen: () => void; onDragStart: (e: React.DragEvent) => void }): ReactNode {
  const t = useT();
  const workspaces = useApp((s) => s.workspaces);
  const blockedBy = blockers(card, cards);
  const due = card.dueDate ? card.dueDate.slice(0, 10) : null;
  const overdue = !!card.dueDate && card.column !== 'done' && card.dueDate < new Date().toISOString().slice(0, 16);
  const run = useTaskViews((s) => (card.taskId === null ? 'idle' : (s.views[card.taskId]?.runState ?? 'idle')));
  return (
    <div
      className="board-tile"
      data-testid="board-card"
      data-card-id={card.id}
      draggable={card.column !== 'in_progress'}
      onDragStart={onDragStart}
      onClick={onOpen}
    >
      <div className="board-tile-title">
        {run === 'running' ? <span className="board-run running" data-testid="board-running" /> : run === 'waiting' ? <span className="board-run waiting" data-testid="board-waiting" /> : null}
        {card.title}
      </div>
      <div className="board-tile-meta">
        <span className={`chip prio-${card.priority}`}>{t(`board.prio.${card.priority}`)}</span>
        {due ? <span className={overdue ? 'board-overdue' : 'muted'}>{due}</span> : null}
        {card.queuedComments > 0 ? (
          <span className="muted" data-testid="board-queued">
            ✉ {card.queuedComments}
          </span>
        ) : null}
        {blockedBy.length > 0 ? (
          <span className="board-blocked" data-testid="board-blocked" title={t('board.blockedBy', { titles: blockedBy.join('、') })}>
            {t('board.blocked')}
          </span>
        ) : null}
        {card.lastError ? (
          <span className="board-failed" data-testid="board-failed" title={card.lastError}>
            {t('board.failed')}
          </span>
        ) : null}
      </div>
      <div className="board-tile-foot muted small">
        {workspaces.find((w) => w.id === card.workspaceId)?.name ?? ''}
        {card.tags.map((tag) => (
          <span key={tag} className="board-tag">
            {tag}
          </span>
        ))}
      </div>
    </div>
  );
}

export function BoardView(): ReactNode {
  const t = useT();
  const { cards, maxConcurrent, dialog } = useBoard();
  const workspaces = useApp((s) => s.workspaces);
  const [search, setSearch] = useState('');
  const [hits, setHits] = useState<number[] | null>(null);
  const [filters, setFilters] = useState<Filters>({ workspaceId: null, tag: null, priority: null });
  const [doneOpen, setDoneOpen] = useState(false);
  const [tab, setTab] = useState<'list' | 'graph'>('list');
  const dragged = useRef<BoardCard | null>(null);

  useEffect(() => {
    void refreshBoard();
    const off = onBoardChanged(() => void refreshBoard());
    return () => void off.then((u) => u());
  }, []);
  useEffect(() => {
    const q = search.trim();
    if (q === '') {
      setHits(null);
      return;
    }
    const timer = setTimeout(() => boardApi.search(q).then(setHits, (e) => toast.error(errorText(e))), 300);
    return () => clearTimeout(timer);
  }, [search]);

  const shown = useMemo(() => cards.filter((c) => visible(c, hits, filters)), [cards, hits, filters]);
  const tags = useMemo(() => allTags(cards), [cards]);

  const drop = (target: DropTarget) => {
    const card = dragged.current;
    dragged.current = null;
    if (!card) return;
    const to = dropPosition(cards, card, target);
    if (!to) return;
    useBoard.setState((s) => ({ cards: s.cards.map((c) => (c.id === card.id ? { ...c, column: to.column, position: to.position } : c)) }));
    boardApi.moveCard(card.id, to.column, to.position).catch((e) => {
      toast.error(errorText(e));
      void refreshBoard();
    });
  };

  const column = (col: Column) => {
    const all = columnCards(cards, col);
    let list = columnCards(shown, col);
    const rest = col === 'done' && !doneOpen ? Math.max(0, list.length - DONE_SHOWN) : 0;
    if (rest > 0) list = list.slice(0, DONE_SHOWN);
    return (
      <section
        key={col}
        className="board-column"
        data-testid={`board-column-${col}`}
        onDragOver={(e) => e.preventDefault()}
        onDrop={(e) => {
          e.preventDefault();
          drop({ column: col });
        }}
      >
        <header className="board-column-head">
          <span>{t(`board.col.${col}`)}</span>
          <span className="muted small" data-testid="board-column-count">
            {all.length}
          </span>
          {col === 'in_progress' ? (
            <span className="muted small">
              🔒 {t('board.managed')}
            </span>
          ) : null}
        </header>
        <div className="board-column-body">
          {list.length === 0 ? <div className="muted small board-empty">{t('board.empty')}</div> : null}
          {list.map((c) => (
            <div
              key={c.id}
              onDragOver={(e) => e.preventDefault()}
              onDrop={(e) => {
                e.preventDefault();
                e.stopPropagation();
                drop({ column: col, beforeCardId: c.id });
              }}
            >
              <Tile
                card={c}
                cards={cards}
                onOpen={() => useBoard.setState({ dialog: c.id })}
                onDragStart={(e) => {
                  dragged.current = c;
                  e.dataTransfer.setData('text/plain', String(c.id));
                }}
              />
            </div>
          ))}
          {rest > 0 ? (
            <button className="btn small" data-testid="board-show-rest" onClick={() => setDoneOpen(true)}>
              {t('board.showRest', { count: rest })}
            </button>
          ) : null}
        </div>
      </section>
    );
  };

  return (
    <div className="board-view" data-testid="board-view">
      <div className="board-toolbar">
        <button className="btn" onClick={() => useApp.getState().setView('workspace')}>
          <Icon name="back" /> {t('board.back')}
        </button>
        <h2>{t('board.title')}</h2>
        <span className="spacer" />
        <button className="btn-primary" data-testid="board-new" onClick={() => useBoard.setState({ dialog: 'new' })}>
          {t('board.newCard')}
        </button>
      </div>
      <div className="board-filters">
        <input data-testid="board-search" placeholder={t('board.search')} value={search} onChange={(e) => setSearch(e.target.value)} />
        {search ? (
          <button className="btn small" onClick={() => setSearch('')}>
            {t('board.clearSearch')}
          </button>
        ) : null}
        <select data-testid="board-filter-workspace" value={filters.workspaceId ?? ''} onChange={(e) => setFilters({ ...filters, workspaceId: e.target.value ? Number(e.target.value) : null })}>
          <option value="">{t('board.allWorkspaces')}</option>
          {workspaces.map((w) => (
            <option key={w.id} value={w.id}>
              {w.name}
            </option>
          ))}
        </select>
        <select data-testid="board-filter-tag" value={filters.tag ?? ''} onChange={(e) => setFilters({ ...filters, tag: e.target.value || null })}>
          <option value="">{t('board.allTags')}</option>
          {tags.map((tag) => (
            <option key={tag} value={tag}>
              {tag}
            </option>
          ))}
        </select>
        <select data-testid="board-filter-priority" value={filters.priority ?? ''} onChange={(e) => setFilters({ ...filters, priority: e.target.value || null })}>
          <option value="">{t('board.allPriorities')}</option>
          {(['high', 'medium', 'low'] as const).map((p) => (
            <option key={p} value={p}>
              {t(`board.prio.${p}`)}
            </option>
          ))}
        </select>
        <label className="small">
          {t('board.maxConcurrent')}{' '}
          <select
            data-testid="board-max"
            value={maxConcurrent}
            onChange={(e) => {
              const max = Number(e.target.value);
              useBoard.setState({ maxConcurrent: max });
              boardApi.setMaxConcurrent(max).catch((err) => toast.error(errorText(err)));
            }}
          >
            {[1, 2, 3, 4, 5, 6, 7, 8].map((n) => (
              <option key={n} value={n}>
                {n}
              </option>
            ))}
          </select>
        </label>
        <span className="board-tabs" role="tablist">
          {(['list', 'graph'] as const).map((k) => (
            <button key={k} role="tab" aria-selected={tab === k} className={`btn small${tab === k ? ' on' : ''}`} data-testid={`board-tab-${k}`} onClick={() => setTab(k)}>
              {t(k === 'list' ? 'board.tabList' : 'board.tabGraph')}
            </button>
          ))}
        </span>
      </div>
      {tab === 'list' ? (
        <div className="board-columns">{COLUMNS.map(column)}</div>
      ) : (
        <Graph cards={shown} onOpen={(id) => useBoard.setState({ dialog: id })} />
      )}
      {dialog !== null ? <CardDialog which={dialog} onClose={() => useBoard.setState({ dialog: null })} /> : null}
    </div>
  );
}
