import { useEffect, useRef, useState, type ReactNode } from 'react';
import { Icon } from '../services/icons';
import { paneHooks, useApp } from '../services/store';
import { useTaskViews, taskViews, patchView } from '../services/taskViews';
import { openContextMenu } from '../services/contextMenu';
import { archiveTaskAndClosePane, archiveTaskAndNewDraft, renameTaskTitle } from '../services/actions';
import { useT } from '../i18n/useT';
import { shownTaskTitle } from '../services/backendTexts';
import * as P from '../services/panes';
import { ChatView, DraftComposer } from '../features/chat/ChatView';
import { createTaskFromDraftForTerminal } from '../features/chat/actions';
import { TuiView } from '../features/terminal/TuiView';
import { HeldBanner } from '../features/terminal/HeldBanner';
import { GroupChatPane } from '../features/group_chat/GroupChatPane';

type DragState = { from: string; x: number; y: number; title: string; target: string | null; zone: P.DropZone | null };
type BeginDrag = (e: React.PointerEvent, leaf: P.Leaf, onClick: () => void) => void;

function paneTitle(leaf: P.Leaf, t: (k: string) => string): string {
  const s = useApp.getState();
  if (leaf.content.kind === 'draft') return t('panes.draftTitle');
  if (leaf.content.kind === 'task') return shownTaskTitle(s.findTask(leaf.content.taskId)?.title ?? '') || t('task.defaultTitle');
  const gid = leaf.content.groupId;
  const g = Object.values(s.groupChatsByWs)
    .flat()
    .find((x) => (x as { id?: number }).id === gid) as { title?: string } | undefined;
  return g?.title ?? '';
}

function workspaceName(leaf: P.Leaf): string {
  const s = useApp.getState();
  let wsId: number | null = null;
  if (leaf.content.kind === 'draft') wsId = s.paneDrafts[leaf.id]?.workspaceId ?? null;
  if (leaf.content.kind === 'task') wsId = s.findTask(leaf.content.taskId)?.workspace_id ?? null;
  return s.workspaces.find((w) => w.id === wsId)?.name ?? '';
}

function TitleEditor({ initial, onDone }: { initial: string; onDone: (title: string | null) => void }): ReactNode {
  const ref = useRef<HTMLInputElement>(null);
  const done = useRef(false);
  useEffect(() => {
    ref.current?.focus();
    ref.current?.select();
  }, []);
  const finish = (v: string | null) => {
    if (done.current) return;
    done.current = true;
    onDone(v);
  };
  return (
    <input
      ref={ref}
      className="pane-rename"
      data-testid="pane-rename"
      defaultValue={initial}
      maxLength={200}
      onPointerDown={(e) => e.stopPropagation()}
      onKeyDown={(e) => {
        if (e.nativeEvent.isComposing) return;
        if (e.key === 'Enter') finish(e.currentTarget.value);
        else if (e.key === 'Escape') finish(null);
      }}
      onBlur={(e) => finish(e.currentTarget.value)}
    />
  );
}

function PaneBody({ leaf }: { leaf: P.Leaf }): ReactNode {
  const t = useT();
  const workspaces = useApp((s) => s.workspaces);
  const draft = useApp((s) => s.paneDrafts[leaf.id]);
  const mode = useApp((s) => s.paneViewMode[leaf.id] ?? 'chat');
  const taskId = leaf.content.kind === 'task' ? leaf.content.taskId : null;
  const rows = useTaskViews((v) => (taskId !== null ? v.views[taskId]?.rows : undefined));
  const hold = useTaskViews((v) => (taskId !== null ? v.views[taskId]?.tui : undefined));
  if (mode === 'terminal' && taskId !== null) {
    return <TuiView taskId={taskId} onLeave={() => useApp.getState().setPaneViewMode(leaf.id, 'chat')} />;
  }
  if (mode === 'terminal') return <div className="pane-placeholder">{t('tui.terminalPending')}</div>;
  if (leaf.content.kind === 'draft') {
    return (
      <div className="draft-body">
        <label data-tour="draft-workspace">
          {t('panes.chooseWorkspace')}
          <select
            value={draft?.workspaceId ?? ''}
            onChange={(e) => useApp.getState().setDraftWorkspace(leaf.id, e.target.value === '' ? null : Number(e.target.value))}
          >
            <option value="">{t('panes.noWorkspace')}</option>
            {workspaces.map((w) => (
              <option key={w.id} value={w.id}>
                {w.name}
              </option>
            ))}
          </select>
        </label>
        <DraftComposer paneId={leaf.id} />
      </div>
    );
  }
  if (taskId !== null) {
    return (
      <>
        {hold ? <HeldBanner taskId={taskId} hold={hold} onEnter={() => useApp.getState().setPaneViewMode(leaf.id, 'terminal')} /> : null}
        <ChatView taskId={taskId} paneId={leaf.id} />
      </>
    );
  }
  if (leaf.content.kind === 'groupChat') return <GroupChatPane key={leaf.content.groupId} groupId={leaf.content.groupId} />;
  if (rows && rows.length > 0) {
    return (
      <div className="conversation" data-testid="conversation">
        {rows.map((r, i) => (
          <div key={i} className={`row row-${r.kind}`}>
            {r.text}
          </div>
        ))}
      </div>
    );
  }
  return <div className="pane-placeholder">{t('shell.featurePending')}</div>;
}

function LeafView({ leaf, drag, beginDrag }: { leaf: P.Leaf; drag: DragState | null; beginDrag: BeginDrag }): ReactNode {
  const t = useT();
  const selected = useApp((s) => s.selectedPaneId === leaf.id);
  useApp((s) => s.tasksByWs);
  const draft = useApp((s) => s.paneDrafts[leaf.id]);
  const mode = useApp((s) => s.paneViewMode[leaf.id] ?? 'chat');
  useApp((s) => s.workspaces);
  const taskId = leaf.content.kind === 'task' ? leaf.content.taskId : null;
  const view = useTaskViews((v) => (taskId !== null ? v.views[taskId] : undefined));
  const [renaming, setRenaming] = useState(false);
  const selectedBeforePress = useRef(false);
  const s = useApp.getState();
  const task = taskId !== null ? s.findTask(taskId) : undefined;
  const highlight = drag && drag.target === leaf.id && drag.from !== leaf.id ? drag.zone : null;
  const blocker = P.terminalToggleBlocker(leaf.content, { draft, task, runState: view?.runState ?? 'idle', held: !!view?.tui });
  const title = paneTitle(leaf, t);
  const idle = (view?.runState ?? 'idle') === 'idle';

  const setMode = (next: 'chat' | 'terminal') => {
    if (next === mode) return;
    // From a draft, the task comes first (its composer keeps what the draft held).
    if (next === 'terminal' && leaf.content.kind === 'draft') {
      void createTaskFromDraftForTerminal(leaf.id).then((ok) => {
        if (ok) useApp.getState().setPaneViewMode(leaf.id, 'terminal');
      });
      return;
    }
    s.setPaneViewMode(leaf.id, next);
    // Back in the chat the conversation is read again: the TUI session wrote to it.
    if (next === 'chat' && taskId !== null) patchView(taskViews, taskId, (v) => ({ historyTick: v.historyTick + 1 }));
  };

  const openMore = (e: React.MouseEvent) => {
    if (taskId === null) return;
    const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
    openContextMenu(r.left, r.bottom + 2, [
      { id: 'archiveClose', label: t('panes.archiveAndClose'), disabled: !idle, run: () => void archiveTaskAndClosePane(taskId) },
      { id: 'archiveDraft', label: t('panes.archiveAndNewDraft'), disabled: !idle, run: () => void archiveTaskAndNewDraft(taskId) },
    ]);
  };

  return (
    <div
      className={`pane${selected ? ' selected' : ''}`}
      data-pane-id={leaf.id}
      data-testid="pane"
      data-kind={leaf.content.kind}
      onPointerDownCapture={() => {
        selectedBeforePress.current = useApp.getState().selectedPaneId === leaf.id;
        s.selectPane(leaf.id);
      }}
    >
      <div
        className="pane-header"
        onPointerDown={(e) =>
          beginDrag(e, leaf, () => {
            const onTitle = (e.target as HTMLElement).closest('.pane-title');
            if (onTitle && selectedBeforePress.current && taskId !== null) setRenaming(true);
          })
        }
      >
        {taskId !== null ? (
          <button className="pane-ws link" title={t('panes.locateTask')} onClick={() => s.revealTask(taskId)}>
            {workspaceName(leaf)}
          </button>
        ) : (
          <span className="pane-ws">{workspaceName(leaf)}</span>
        )}
        <span className="pane-sep">/</span>
        {renaming && taskId !== null ? (
          <TitleEditor
            initial={shownTaskTitle(task?.title ?? '')}
            onDone={(v) => {
              setRenaming(false);
              // The title as shown, left as it was, keeps the stored one.
              if (v !== null && v !== shownTaskTitle(task?.title ?? '')) void renameTaskTitle(taskId, v);
            }}
          />
        ) : (
          <span className="pane-title" data-testid="pane-title">
            {title}
          </span>
        )}
        <span className="spacer" />
        {leaf.content.kind !== 'groupChat' ? (
          <div className="view-toggle" role="group" title={blocker ? t(blocker) : undefined}>
            <button className={mode === 'chat' ? 'on' : ''} aria-pressed={mode === 'chat'} onClick={() => setMode('chat')}>
              {t('panes.viewChat')}
            </button>
            <button
              className={mode === 'terminal' ? 'on' : ''}
              aria-pressed={mode === 'terminal'}
              data-testid="view-terminal"
              disabled={!!blocker && mode !== 'terminal'}
              title={blocker ? t(blocker) : t('panes.viewTerminal')}
              onClick={() => setMode('terminal')}
            >
              {t('panes.viewTerminal')}
            </button>
          </div>
        ) : null}
        {taskId !== null ? (
          <button className="icon-btn" title={t('common.more')} aria-label={t('common.more')} data-testid="pane-more" onClick={openMore}>
            <Icon name="more" />
          </button>
        ) : null}
        <button className="icon-btn" title={t('panes.splitRow')} aria-label={t('panes.splitRow')} onClick={() => s.splitPane(leaf.id, 'row', true)}>
          <Icon name="splitRow" />
        </button>
        <button className="icon-btn" title={t('panes.splitCol')} aria-label={t('panes.splitCol')} onClick={() => s.splitPane(leaf.id, 'col', true)}>
          <Icon name="splitCol" />
        </button>
        <button className="icon-btn" title={t('panes.close')} aria-label={t('panes.close')} onClick={() => s.closePane(leaf.id)}>
          <Icon name="close" />
        </button>
      </div>
      <div className="pane-body">
        <PaneBody leaf={leaf} />
      </div>
      {highlight ? <div className={`drop-highlight zone-${highlight}`} /> : null}
    </div>
  );
}

function NodeView({ node, drag, beginDrag }: { node: P.PaneNode; drag: DragState | null; beginDrag: BeginDrag }): ReactNode {
  const ref = useRef<HTMLDivElement>(null);
  if (node.kind === 'leaf') return <LeafView leaf={node} drag={drag} beginDrag={beginDrag} />;
  const startDivider = (e: React.PointerEvent, index: number) => {
    e.preventDefault();
    const el = ref.current;
    if (!el) return;
    document.documentElement.classList.add('divider-dragging');
    const rect = el.getBoundingClientRect();
    const total = node.dir === 'row' ? rect.width : rect.height;
    const start = node.dir === 'row' ? e.clientX : e.clientY;
    const base = [...node.sizes];
    const move = (ev: PointerEvent) => {
      const delta = (((node.dir === 'row' ? ev.clientX : ev.clientY) - start) / Math.max(1, total)) * 100;
      useApp.getState().setPaneSizes(node.id, P.dragDivider(node, base, index, delta, total));
    };
    const end = () => {
      document.documentElement.classList.remove('divider-dragging');
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', end);
      window.removeEventListener('blur', end);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', end);
    window.addEventListener('blur', end);
  };
  return (
    <div ref={ref} className={`split split-${node.dir}`}>
      {node.children.map((c, i) => (
        <div key={c.id} className="split-child-wrap" style={{ flexBasis: `${node.sizes[i]}%` }}>
          <div className="split-child">
            <NodeView node={c} drag={drag} beginDrag={beginDrag} />
          </div>
          {i < node.children.length - 1 ? <div className={`divider divider-${node.dir}`} onPointerDown={(e) => startDivider(e, i)} /> : null}
        </div>
      ))}
    </div>
  );
}

export function PaneArea(): ReactNode {
  const t = useT();
  const root = useApp((s) => s.paneLayout);
  const [drag, setDrag] = useState<DragState | null>(null);
  const areaRef = useRef<HTMLDivElement>(null);
  // Splits ask how much room the tree has: the area's box inside its padding, as drawn now.
  useEffect(() => {
    paneHooks.paneArea = () => {
      const el = areaRef.current;
      if (!el || el.clientWidth === 0) return null;
      const css = getComputedStyle(el);
      const padX = parseFloat(css.paddingLeft) + parseFloat(css.paddingRight);
      const padY = parseFloat(css.paddingTop) + parseFloat(css.paddingBottom);
      return { width: el.clientWidth - padX, height: el.clientHeight - padY };
    };
    return () => {
      paneHooks.paneArea = () => null;
    };
  }, []);

  const beginDrag: BeginDrag = (e, leaf, onClick) => {
    if (e.button !== 0 || (e.target as HTMLElement).closest('button, input, select')) return;
    const x0 = e.clientX;
    const y0 = e.clientY;
    let state: DragState | null = null;
    const title = paneTitle(leaf, t);
    const move = (ev: PointerEvent) => {
      if (!state && !P.movedPastThreshold(ev.clientX - x0, ev.clientY - y0)) return;
      const el = document.elementFromPoint(ev.clientX, ev.clientY)?.closest<HTMLElement>('[data-pane-id]');
      let zone: P.DropZone | null = null;
      if (el) {
        const [rx, ry] = P.relativePoint(ev.clientX, ev.clientY, el.getBoundingClientRect());
        zone = P.dropZone(rx, ry);
      }
      state = { from: leaf.id, x: ev.clientX, y: ev.clientY, title, target: el?.dataset.paneId ?? null, zone };
      setDrag(state);
    };
    const finish = (apply: boolean) => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      window.removeEventListener('keydown', key);
      setDrag(null);
      const d = state;
      // A release that never moved past the threshold is a plain click.
      if (apply && !d) {
        onClick();
        return;
      }
      if (!apply || !d || !d.target || d.target === d.from || !d.zone) return;
      const s = useApp.getState();
      if (d.zone === 'center') s.swapPanes(d.from, d.target);
      else s.dockPane(d.from, d.target, P.zoneToDock[d.zone].dir, P.zoneToDock[d.zone].side);
    };
    const up = () => finish(true);
    const key = (ev: KeyboardEvent) => ev.key === 'Escape' && finish(false);
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
    window.addEventListener('keydown', key);
  };

  return (
    <div className="pane-area" data-testid="pane-area" ref={areaRef}>
      <NodeView node={root} drag={drag} beginDrag={beginDrag} />
      {drag ? (
        <div className="drag-label" style={{ left: drag.x + 12, top: drag.y + 12 }}>
          {drag.title}
        </div>
      ) : null}
    </div>
  );
}
