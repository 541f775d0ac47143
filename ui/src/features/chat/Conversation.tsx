// The scrolling conversation. It follows the end while the user is there and stays put when
// they scrolled up (a button brings them back). Long conversations mount only their last rows;
// scrolling to the top mounts earlier ones, keeping the reading position. While the user reads
// further up, the first mounted row stays where it is, so rows arriving at the end never push
// the rows being read out of the page.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useT } from '../../i18n/useT';
import type { Row } from './model';
import { turnEnds } from './reducer';
import { RowView, TurnFooter } from './Rows';
import { clearJump, jumpRowIndex, useJump } from './jump';
import { ShareBar } from '../share/ShareBar';
import { selectableKeys } from '../share/model';
import { checkboxKeys, itemsOfRows, useShareSelect } from '../share/selectStore';

export const WINDOW_STEP = 200;
// Rows mounted while the view follows the end: a few screens' worth. A streaming turn adds
// rows every frame, and each mounted row costs layout in every frame; reading further up
// mounts WINDOW_STEP more at a time.
export const FOLLOW_WINDOW = 90;
const NEAR_END_PX = 48;

export function Conversation({
  rows,
  running,
  taskId,
  onFork,
  forking,
  after,
}: {
  rows: Row[];
  running: boolean;
  taskId: number;
  onFork: (ordinal: number) => void;
  forking: boolean;
  after?: ReactNode;
}): ReactNode {
  const t = useT();
  const scroller = useRef<HTMLDivElement>(null);
  const stick = useRef(true);
  const [atEnd, setAtEnd] = useState(true);
  const [shown, setShown] = useState(FOLLOW_WINDOW);
  const anchor = useRef<{ height: number; top: number } | null>(null);
  // The first mounted row while the user is away from the end; null while following.
  const held = useRef<number | null>(null);

  const start = held.current !== null ? Math.min(held.current, rows.length) : Math.max(0, rows.length - shown);
  const ends = useMemo(() => turnEnds(rows, running), [rows, running]);
  // The user row that opened the turn each row belongs to.
  const owners = useMemo(() => {
    const out: Array<Extract<Row, { kind: 'user' }> | null> = [];
    let cur: Extract<Row, { kind: 'user' }> | null = null;
    for (const r of rows) {
      if (r.kind === 'user') cur = r;
      out.push(cur);
    }
    return out;
  }, [rows]);

  // The share selection of this task: a check box at each selectable row.
  // Built only while a selection is open: the list is as long as the conversation, and a
  // streaming turn renders this view every frame.
  const share = useShareSelect((s) => (s.select?.taskId === taskId ? s.select : null));
  const items = useMemo(() => (share ? itemsOfRows(rows) : null), [rows, share]);
  const picks = useMemo(() => (share && items ? checkboxKeys(items, selectableKeys(items, share.withTools)) : null), [items, share]);
  // The selection belongs to this pane's task: it ends when the pane moves on or closes.
  useEffect(() => () => useShareSelect.getState().exit(taskId), [taskId]);

  const mountEarlier = () => {
    if (held.current !== null) held.current = Math.max(0, held.current - WINDOW_STEP);
    setShown((n) => n + WINDOW_STEP);
  };

  const onScroll = useCallback(() => {
    const el = scroller.current;
    if (!el) return;
    const near = el.scrollHeight - el.scrollTop - el.clientHeight < NEAR_END_PX;
    stick.current = near;
    setAtEnd(near);
    if (near) {
      if (held.current !== null) {
        held.current = null;
        setShown(FOLLOW_WINDOW);
      }
    } else if (held.current === null) {
      held.current = start;
    }
    if (el.scrollTop < 40 && start > 0 && !anchor.current) {
      anchor.current = { height: el.scrollHeight, top: el.scrollTop };
      mountEarlier();
    }
  }, [start]);

  // After every change: keep the reading position when earlier rows were mounted above it, else
  // follow the end when the user is there.
  // Reading scrollHeight lays the page out on the spot. When the view has just been mounted
  // (a task opened, a draft turned into its task), that first layout of the whole chat would
  // join the task that rendered it; the frame's callback runs before the first paint anyway,
  // so the view goes to its end there, in the frame's own task.
  const mountScroll = useRef<number | null>(null);
  const mounted = useRef(false);
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    if (anchor.current) {
      el.scrollTop = el.scrollHeight - anchor.current.height + anchor.current.top;
      anchor.current = null;
      return;
    }
    if (!stick.current) return;
    if (!mounted.current && typeof requestAnimationFrame === 'function') {
      mounted.current = true;
      mountScroll.current = requestAnimationFrame(() => {
        mountScroll.current = null;
        if (stick.current && scroller.current) scroller.current.scrollTop = scroller.current.scrollHeight;
      });
      return;
    }
    mounted.current = true;
    // Until the frame's callback has run, it scrolls to the end of whatever it finds then.
    if (mountScroll.current === null) el.scrollTop = el.scrollHeight;
  });
  useEffect(
    () => () => {
      if (mountScroll.current !== null) cancelAnimationFrame(mountScroll.current);
    },
    [],
  );

  // A jump to one message (from deep search): mount it, bring it to the middle, mark it.
  const jump = useJump((s) => (s.target && s.target.taskId === taskId ? s.target : null));
  const [flash, setFlash] = useState<string | null>(null);
  const [, remount] = useState(0);
  useLayoutEffect(() => {
    if (!jump) return;
    const idx = jumpRowIndex(rows, jump.chatIndex, jump.role);
    if (idx < 0) return;
    const el = scroller.current;
    if (!el) return;
    stick.current = false;
    setAtEnd(false);
    if (idx < start) {
      held.current = Math.max(0, idx - 20);
      remount((n) => n + 1);
      return;
    }
    if (held.current === null) held.current = start;
    const id = rows[idx]!.id;
    const target = Array.from(el.querySelectorAll<HTMLElement>('[data-row-id]')).find((n) => n.dataset.rowId === id);
    target?.scrollIntoView?.({ block: 'center' });
    setFlash(id);
    clearJump();
  }, [jump, rows, start]);
  useLayoutEffect(() => {
    if (flash === null) return;
    const timer = setTimeout(() => setFlash(null), 6000);
    return () => clearTimeout(timer);
  }, [flash]);

  const toEnd = () => {
    const el = scroller.current;
    if (!el) return;
    stick.current = true;
    held.current = null;
    setAtEnd(true);
    setShown(FOLLOW_WINDOW);
    el.scrollTop = el.scrollHeight;
  };

  const visible = rows.slice(start);
  return (
    <div className="chat-scroll-wrap">
      <div className="chat-scroll" ref={scroller} onScroll={onScroll} data-testid="conversation">
        {start > 0 ? (
          <button className="btn link small earlier" onClick={mountEarlier}>
            {t('chat.earlier', { n: start })}
          </button>
        ) : null}
        {visible.map((r, i) => {
          const index = start + i;
          return (
            <div key={r.id} className={`row-wrap${flash === r.id ? ' jumped' : ''}`} data-row-id={r.id} data-jumped={flash === r.id ? 'true' : undefined}>
              {picks?.has(index) ? (
                <label className="share-pick">
                  <input
                    type="checkbox"
                    aria-label={t('share.bar.pick')}
                    checked={share!.selected.has(picks.get(index)!)}
                    onChange={() => useShareSelect.getState().toggle(picks.get(index)!)}
                    data-testid={`share-pick-${picks.get(index)}`}
                  />
                  {t('share.bar.pick')}
                </label>
              ) : null}
              <RowView row={r} />
              {ends.has(index) ? (
                <TurnFooter
                  userRow={owners[index] ?? null}
                  taskId={taskId}
                  onFork={onFork}
                  forking={forking}
                  onShare={share ? undefined : () => useShareSelect.getState().enter(taskId, itemsOfRows(rows))}
                />
              ) : null}
            </div>
          );
        })}
        {after}
      </div>
      <ShareBar taskId={taskId} rows={rows} />
      {!atEnd ? (
        <button className="to-end" onClick={toEnd} data-testid="to-end">
          {t('chat.toLatest')} ↓
        </button>
      ) : null}
    </div>
  );
}
