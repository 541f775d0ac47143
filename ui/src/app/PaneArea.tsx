import { useRef, useState, type ReactNode } from 'react';
import { useApp } from './store';
import { useT } from '../i18n/useT';
import * as P from './panes';

type DragState = { from: string; x: number; y: number; title: string; target: string | null; zone: P.DropZone | null };

function paneTitle(leaf: P.Leaf, t: (k: string) => string): string {
  const s = useApp.getState();
  if (leaf.content.kind === 'draft') return t('panes.draftTitle');
  if (leaf.content.kind === 'task') return s.findTask(leaf.content.taskId)?.title || t('task.defaultTitle');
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

function LeafView({ leaf, drag, beginDrag }: { leaf: P.Leaf; drag: DragState | null; beginDrag: (e: React.PointerEvent, leaf: P.Leaf) => void }): ReactNode {
  const t = useT();
  const selected = useApp((s) => s.selectedPaneId === leaf.id);
  useApp((s) => s.tasksByWs);
  useApp((s) => s.paneDrafts[leaf.id]);
  const workspaces = useApp((s) => s.workspaces);
  const s = useApp.getState();
  const highlight = drag && drag.target === leaf.id && drag.from !== leaf.id ? drag.zone : null;
  const draft = s.paneDrafts[leaf.id];
  return (
    <div className={`pane${selected ? ' selected' : ''}`} data-pane-id={leaf.id} data-testid="pane" data-kind={leaf.content.kind} onPointerDownCapture={() => s.selectPane(leaf.id)}>
      <div className="pane-header" onPointerDown={(e) => beginDrag(e, leaf)}>
        <span className="pane-ws">{workspaceName(leaf)}</span>
        <span className="pane-sep">/</span>
        <span className="pane-title">{paneTitle(leaf, t)}</span>
        <span className="spacer" />
        <button className="icon-btn" title={t('panes.splitRow')} aria-label={t('panes.splitRow')} onClick={() => s.splitPane(leaf.id, 'row', true)}>
          ◫
        </button>
        <button className="icon-btn" title={t('panes.splitCol')} aria-label={t('panes.splitCol')} onClick={() => s.splitPane(leaf.id, 'col', true)}>
          ⬒
        </button>
        <button className="icon-btn" title={t('panes.close')} aria-label={t('panes.close')} onClick={() => s.closePane(leaf.id)}>
          ×
        </button>
      </div>
      <div className="pane-body">
        {leaf.content.kind === 'draft' ? (
          <div className="draft-body">
            <label>
              {t('panes.chooseWorkspace')}
              <select
                value={draft?.workspaceId ?? ''}
                onChange={(e) => s.setDraftWorkspace(leaf.id, e.target.value === '' ? null : Number(e.target.value))}
              >
                <option value="">{t('panes.noWorkspace')}</option>
                {workspaces.map((w) => (
                  <option key={w.id} value={w.id}>
                    {w.name}
                  </option>
                ))}
              </select>
            </label>
          </div>
        ) : (
          <div className="pane-placeholder">{t('shell.featurePending')}</div>
        )}
      </div>
      {highlight ? <div className={`drop-highlight zone-${highlight}`} /> : null}
    </div>
  );
}

function NodeView({ node, drag, beginDrag }: { node: P.PaneNode; drag: DragState | null; beginDrag: (e: React.PointerEvent, leaf: P.Leaf) => void }): ReactNode {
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
      const pair = base[index]! + base[index + 1]!;
      const a = Math.min(pair - 12, Math.max(12, base[index]! + delta));
      const sizes = [...base];
      sizes[index] = a;
      sizes[index + 1] = pair - a;
      useApp.getState().setPaneSizes(node.id, sizes);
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

  const beginDrag = (e: React.PointerEvent, leaf: P.Leaf) => {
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
    <div className="pane-area" data-testid="pane-area">
      <NodeView node={root} drag={drag} beginDrag={beginDrag} />
      {drag ? (
        <div className="drag-label" style={{ left: drag.x + 12, top: drag.y + 12 }}>
          {drag.title}
        </div>
      ) : null}
    </div>
  );
}
