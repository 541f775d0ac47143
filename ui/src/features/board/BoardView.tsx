// The kanban board: the toolbar with search, filters and the concurrency limit, five
// columns of cards that drag within and between the columns the rule allows, and the card
// dialog. It refreshes on `board/changed`. A column mounts only the cards near its scroll
// position, so a board of thousands of cards renders in a frame; a press on a card becomes a
// drag once the pointer has moved a few pixels, and the card lands where it is let go.
import { memo, useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { Icon } from '../../services/icons';
import { useT } from '../../i18n/useT';
import { useApp } from '../../services/store';
import { useTaskViews } from '../../services/taskViews';
import { toast } from '../../services/toasts';
import { errorText } from '../../services/api';
import { boardApi, onBoardChanged, type BoardCard, type Column } from './api';
import { refreshBoard, useBoard } from './store';
import { COLUMNS, DONE_SHOWN, TILE_SLOT_PX, allTags, blockers, columnLists, dragStarted, dropPosition, visible, windowOf, type DropTarget, type Filters } from './model';
import { useWaitingTasks } from './waiting';
import { CardDialog } from './CardDialog';
import { Graph } from './Graph';
import './board.css';

type BeginDrag = (card: BoardCard, e: React.PointerEvent) => void;

const Tile = memo(function Tile({
  card,
  blockedBy,
  workspace,
  waiting,
  dragging,
  onOpen,
  onPress,
}: {
  card: BoardCard;
  blockedBy: string[];
  workspace: string;
  waiting: boolean;
  dragging: boolean;
  onOpen: (id: number) => void;
  onPress: BeginDrag;
}): ReactNode {
  const t = useT();
  const due = card.dueDate ? card.dueDate.slice(0, 10) : null;
  const overdue = !!card.dueDate && card.column !== 'done' && card.dueDate < new Date().toISOString().slice(0, 16);
  const run = useTaskViews((s) => (card.taskId === null ? 'idle' : (s.views[card.taskId]?.runState ?? 'idle')));
  const movable = card.column !== 'in_progress';
  return (
    <div
      className={`board-tile${movable ? ' movable' : ''}${dragging ? ' dragging' : ''}`}
      data-testid="board-card"
      data-card-id={card.id}
      onPointerDown={movable ? (e) => onPress(card, e) : undefined}
      onClick={() => onOpen(card.id)}
    >
      <div className="board-tile-title">
        {waiting ? (
          <span className="board-run waiting" data-testid="board-waiting" />
        ) : run !== 'idle' ? (
          <span className="board-run running" data-testid="board-running" />
        ) : null}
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
        {workspace}
        {card.tags.map((tag) => (
          <span key={tag} className="board-tag">
            {tag}
          </span>
        ))}
      </div>
    </div>
  );
});

const NO_BLOCKERS: string[] = [];

const ColumnView = memo(function ColumnView({
  col,
  list,
  total,
  rest,
  byId,
  waiting,
  draggingId,
  onShowRest,
  onOpen,
  onPress,
}: {
  col: Column;
  list: BoardCard[];
  total: number;
  rest: number;
  byId: ReadonlyMap<number, BoardCard>;
  waiting: ReadonlySet<number>;
  draggingId: number | null;
  onShowRest: () => void;
  onOpen: (id: number) => void;
  onPress: BeginDrag;
}): ReactNode {
  const t = useT();
  const workspaces = useApp((s) => s.workspaces);
  const names = useMemo(() => new Map(workspaces.map((w) => [w.id, w.name])), [workspaces]);
  const body = useRef<HTMLDivElement>(null);
  const [view, setView] = useState({ top: 0, height: 800 });
  const measure = useCallback(() => {
    const el = body.current;
    if (!el) return;
    // A column not laid out yet (or hidden) has no height: keep assuming a screen's worth.
    const height = el.clientHeight || 800;
    setView((v) => (v.top === el.scrollTop && v.height === height ? v : { top: el.scrollTop, height }));
  }, []);
  // The size arrives with the first layout (an observer's first report), so mounting the
  // board does not make the page lay itself out an extra time.
  useEffect(() => {
    const el = body.current;
    if (!el) return;
    if (typeof ResizeObserver === 'undefined') return measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, [measure]);
  const [first, end] = windowOf(list.length, view.top, view.height);
  // Only scroll positions that change the mounted range render the column again.
  const onScroll = () => {
    const el = body.current;
    if (!el) return;
    const [f, e] = windowOf(list.length, el.scrollTop, el.clientHeight);
    if (f !== first || e !== end) measure();
  };
  return (
    <section className="board-column" data-testid={`board-column-${col}`} data-drop-column={col}>
      <header className="board-column-head">
        <span>{t(`board.col.${col}`)}</span>
        <span className="muted small" data-testid="board-column-count">
          {total}
        </span>
        {col === 'in_progress' ? <span className="muted small">🔒 {t('board.managed')}</span> : null}
      </header>
      <div className="board-column-body" ref={body} onScroll={onScroll}>
        {list.length === 0 ? <div className="muted small board-empty">{t('board.empty')}</div> : null}
        {first > 0 ? <div style={{ height: first * TILE_SLOT_PX }} /> : null}
        {list.slice(first, end).map((c) => (
          <div key={c.id} className="board-slot" data-drop-card={c.id}>
            <Tile
              card={c}
              blockedBy={c.column === 'pending' && c.dependsOn.length > 0 ? blockers(c, byId) : NO_BLOCKERS}
              workspace={names.get(c.workspaceId) ?? ''}
              waiting={c.taskId !== null && waiting.has(c.taskId)}
              dragging={draggingId === c.id}
              onOpen={onOpen}
              onPress={onPress}
            />
          </div>
        ))}
        {end < list.length ? <div style={{ height: (list.length - end) * TILE_SLOT_PX }} /> : null}
        {rest > 0 ? (
          <button className="btn small" data-testid="board-show-rest" onClick={onShowRest}>
            {t('board.showRest', { count: rest })}
          </button>
        ) : null}
      </div>
    </section>
  );
});

/** What lies under the pointer: a card's slot, else a column, else nothing. */
function dropTargetAt(x: number, y: number): DropTarget | null {
  const el = document.elementFromPoint(x, y);
  const slot = el?.closest<HTMLElement>('[data-drop-card]');
  const column = el?.closest<HTMLElement>('[data-drop-column]');
  if (!column) return null;
  const col = column.dataset.dropColumn as Column;
  return slot ? { column: col, beforeCardId: Number(slot.dataset.dropCard) } : { column: col };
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
  const [draggingId, setDraggingId] = useState<number | null>(null);
  const waitingByTask = useWaitingTasks(cards);
  const waiting = useMemo(() => new Set(waitingByTask.keys()), [waitingByTask]);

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

  const filtering = hits !== null || filters.workspaceId !== null || filters.tag !== null || filters.priority !== null;
  const shown = useMemo(() => (filtering ? cards.filter((c) => visible(c, hits, filters)) : cards), [cards, hits, filters, filtering]);
  const tags = useMemo(() => allTags(cards), [cards]);
  const byId = useMemo(() => new Map(cards.map((c) => [c.id, c])), [cards]);
  const lists = useMemo(() => columnLists(shown), [shown]);
  const totals = useMemo(() => {
    const out = new Map<Column, number>(COLUMNS.map((c) => [c, 0]));
    for (const c of cards) out.set(c.column, (out.get(c.column) ?? 0) + 1);
    return out;
  }, [cards]);

  const drop = (card: BoardCard, target: DropTarget) => {
    const all = useBoard.getState().cards;
    const to = dropPosition(all, card, target);
    if (!to) return;
    useBoard.setState((s) => ({ cards: s.cards.map((c) => (c.id === card.id ? { ...c, column: to.column, position: to.position } : c)) }));
    boardApi.moveCard(card.id, to.column, to.position).catch((e) => {
      toast.error(errorText(e));
      void refreshBoard();
    });
  };
  const dropRef = useRef(drop);
  dropRef.current = drop;

  // A press on a card: after DRAG_START_PX of travel it is a drag, and the release drops it.
  // The click that follows a drag is not an open.
  const swallowClick = useRef(false);
  const onPress = useCallback<BeginDrag>((card, e) => {
    if (e.button !== 0) return;
    const x0 = e.clientX;
    const y0 = e.clientY;
    let started = false;
    const move = (ev: PointerEvent) => {
      if (started || !dragStarted(ev.clientX - x0, ev.clientY - y0)) return;
      started = true;
      setDraggingId(card.id);
    };
    const finish = (ev: PointerEvent, dropIt: boolean) => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      window.removeEventListener('pointercancel', cancel);
      if (!started) return;
      setDraggingId(null);
      swallowClick.current = true;
      setTimeout(() => (swallowClick.current = false), 0);
      const target = dropIt ? dropTargetAt(ev.clientX, ev.clientY) : null;
      if (target) dropRef.current(card, target);
    };
    const up = (ev: PointerEvent) => {
      move(ev);
      finish(ev, true);
    };
    const cancel = (ev: PointerEvent) => finish(ev, false);
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
    window.addEventListener('pointercancel', cancel);
  }, []);
  const onOpen = useCallback((id: number) => {
    if (swallowClick.current) return;
    useBoard.setState({ dialog: id });
  }, []);
  const showRest = useCallback(() => setDoneOpen(true), []);

  const column = (col: Column) => {
    let list = lists.get(col) ?? [];
    const rest = col === 'done' && !doneOpen ? Math.max(0, list.length - DONE_SHOWN) : 0;
    if (rest > 0) list = list.slice(0, DONE_SHOWN);
    return (
      <ColumnView
        key={col}
        col={col}
        list={list}
        total={totals.get(col) ?? 0}
        rest={rest}
        byId={byId}
        waiting={waiting}
        draggingId={draggingId}
        onShowRest={showRest}
        onOpen={onOpen}
        onPress={onPress}
      />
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
