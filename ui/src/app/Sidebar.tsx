import { ImportDialog } from '../features/import_sessions/ImportDialog';
import { useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { FileTree } from '../features/files/FileTree';
import { Icon } from '../services/icons';
import { listedTasks, useApp } from '../services/store';
import { useT } from '../i18n/useT';
import { shownTaskTitle } from '../services/backendTexts';
import { useConfirm } from '../services/confirm';
import { openContextMenu } from '../services/contextMenu';
import { taskMenuItems } from '../services/taskMenu';
import { bucketOf, groupByBucket, isDefaultWorkspacePath, newestFirst, insertionIndex, reorder, BUCKET_LABEL_KEYS, BUCKET_ORDER } from './timeline';
import type { BucketId } from '../services/prefs';
import { chooseFolder, newDraftFromSidebar, newTaskInDefaultWorkspace, openWorkspaceAt, removeWorkspace, reorderWorkspaces } from '../services/actions';
import { revealPatch } from './timeline';
import { usePathPrompt } from '../services/pathPrompt';
import { ConnectionIndicator } from './ConnectionIndicator';
import type { Task, Workspace } from '../services/types';
import { THEMES } from '../services/prefs';
import { findLeaf } from '../services/panes';
import { api, errorText } from '../services/api';
import { useWindowData } from '../services/windowData';
import { usageLogins } from '../services/families';
import { groupChatMenu, openNewGroupDialog } from '../features/group_chat/NewGroupDialog';
import { timeAgo } from '../i18n/time';

const isMac = typeof navigator !== 'undefined' && /Mac/.test(navigator.platform);

const SIDEBAR_ROWS = 200;

interface ListedRow {
  at: number;
  key: string;
  row: () => ReactNode;
}

// The rows shown and how many are left: a list keeps only what it shows, since the props a
// view was drawn with stay with it (every row of a workspace of thousands, each with the
// function that draws it, held for as long as the sidebar is open).
function upTo(rows: ListedRow[], limit: number): { rows: ListedRow[]; rest: number } {
  return { rows: rows.slice(0, limit), rest: rows.length - limit };
}

function RowsUpTo({ rows, rest, onMore }: { rows: ListedRow[]; rest: number; onMore: () => void }): ReactNode {
  const t = useT();
  return (
    <>
      {rows.map((r) => r.row())}
      {rest > 0 ? (
        <button className="task-row more-rows" data-testid="more-task-rows" onClick={onMore}>
          <span className="task-title">{t('shell.moreRows', { n: Math.min(rest, SIDEBAR_ROWS), rest })}</span>
        </button>
      ) : null}
    </>
  );
}

function TaskRow({ task }: { task: Task }): ReactNode {
  const t = useT();
  const confirm = useConfirm();
  const active = useApp((s) => s.activeTaskId === task.id);
  return (
    <button
      className={`task-row${active ? ' active' : ''}${task.unread ? ' unread' : ''}`}
      data-task-id={task.id}
      data-testid="task-row"
      onContextMenu={(e) => {
        e.preventDefault();
        openContextMenu(e.clientX, e.clientY, taskMenuItems(task, confirm));
      }}
      onClick={() => {
        const s = useApp.getState();
        s.loadTaskIntoPane(s.selectedPaneId, task.id);
        if (s.view !== 'workspace') s.setView('workspace');
      }}
    >
      <span className={`status-dot status-${task.status}`} />
      <span className="task-title">{shownTaskTitle(task.title) || t('task.defaultTitle')}</span>
      {task.unread ? <span className="unread-dot" data-testid="unread-mark" title={t('shell.unread')} aria-label={t('shell.unread')} /> : null}
    </button>
  );
}

interface GroupChatRow {
  id: number;
  title?: string;
  last_activity_at?: string | null;
  lastActivityAt?: string | null;
  updated_at?: string | null;
  created_at?: string | null;
  createdAt?: string | null;
}

const groupTime = (g: GroupChatRow): number => {
  const ms = Date.parse(String(g.last_activity_at ?? g.lastActivityAt ?? g.updated_at ?? g.created_at ?? g.createdAt ?? ''));
  return Number.isFinite(ms) ? ms : -Infinity;
};
const taskTimeMs = (task: Task): number => {
  const ms = Date.parse(String(task.last_activity_at ?? task.created_at ?? ''));
  return Number.isFinite(ms) ? ms : -Infinity;
};

/** The title with every case-insensitive match of the search marked. */
function Marked({ text, needle }: { text: string; needle: string }): ReactNode {
  const q = needle.trim().toLowerCase();
  if (!q) return text;
  const out: ReactNode[] = [];
  const lower = text.toLowerCase();
  let at = 0;
  for (let i = lower.indexOf(q); i >= 0; i = lower.indexOf(q, i + q.length)) {
    if (i > at) out.push(text.slice(at, i));
    out.push(<mark key={i}>{text.slice(i, i + q.length)}</mark>);
    at = i + q.length;
  }
  if (at < text.length) out.push(text.slice(at));
  return <>{out}</>;
}

const chatRows = (byWs: Record<number, unknown[]>): GroupChatRow[] =>
  (Object.values(byWs).flat() as GroupChatRow[]).filter((g) => typeof g?.id === 'number');

function GroupChatItem({ group, needle = '' }: { group: GroupChatRow; needle?: string }): ReactNode {
  const active = useApp((s) => {
    const leaf = findLeaf(s.paneLayout, s.selectedPaneId);
    return leaf?.content.kind === 'groupChat' && leaf.content.groupId === group.id;
  });
  const unread = useWindowData((d) => !!d.groupUnread[group.id]);
  const running = useWindowData((d) => (d.groupRuntime[group.id]?.running.length ?? 0) > 0);
  return (
    <button
      className={`task-row group-row${active ? ' active' : ''}${unread ? ' unread' : ''}`}
      data-group-id={group.id}
      data-testid="group-row"
      onContextMenu={(e) => {
        e.preventDefault();
        openContextMenu(e.clientX, e.clientY, groupChatMenu(group));
      }}
      onClick={() => {
        const s = useApp.getState();
        s.loadGroupChatIntoPane(s.selectedPaneId, group.id);
        if (s.view !== 'workspace') s.setView('workspace');
      }}
    >
      <span className="status-dot group-dot">#</span>
      <span className="task-title">
        <Marked text={group.title ?? ''} needle={needle} />
      </span>
      <span className="group-age muted small" data-testid="group-age">
        {timeAgo(group.created_at ?? group.createdAt ?? null)}
      </span>
      {running ? <span className="spinner" data-testid="group-running" /> : unread ? <span className="unread-dot" /> : null}
    </button>
  );
}

function Section({ title, collapsed, onToggle, children, testId }: { title: string; collapsed: boolean; onToggle: () => void; children: ReactNode; testId?: string }): ReactNode {
  return (
    <section className="sb-section" data-testid={testId}>
      <button className="sb-section-head" onClick={onToggle} aria-expanded={!collapsed}>
        <Icon name={collapsed ? 'chevronRight' : 'chevronDown'} className="chev" />
        {title}
      </button>
      {collapsed ? null : <div className="sb-section-body">{children}</div>}
    </section>
  );
}

function WorkspaceList({ workspaces }: { workspaces: Workspace[] }): ReactNode {
  const t = useT();
  const confirm = useConfirm();
  const tasksByWs = useApp((s) => s.tasksByWs);
  const groupsByWs = useApp((s) => s.groupChatsByWs);
  const groupChatBeta = useApp((s) => s.groupChatBeta);
  const collapsed = useApp((s) => s.workspaceCollapsed);
  const archiveView = useApp((s) => s.archiveView);
  const listRef = useRef<HTMLDivElement>(null);
  // Rows shown per workspace: the newest first, more on demand, so that a workspace of
  // thousands of tasks costs the window a few hundred rows.
  const [shown, setShown] = useState<Record<number, number>>({});
  const [drag, setDrag] = useState<{ id: number; dy: number; insertAt: number } | null>(null);
  const [importing, setImporting] = useState<Workspace | null>(null);

  const startDrag = (e: React.PointerEvent, ws: Workspace, index: number) => {
    if (archiveView || e.button !== 0) return;
    if ((e.target as HTMLElement).closest('.ws-action')) return;
    const startY = e.clientY;
    let started = false;
    let insertAt = index;
    const rows = () => [...(listRef.current?.querySelectorAll<HTMLElement>('[data-ws-row]') ?? [])];
    const move = (ev: PointerEvent) => {
      const dy = ev.clientY - startY;
      if (!started && Math.abs(dy) < 5) return;
      started = true;
      const middles = rows()
        .filter((r) => Number(r.dataset.wsRow) !== ws.id)
        .map((r) => {
          const b = r.getBoundingClientRect();
          return b.top + b.height / 2;
        });
      insertAt = insertionIndex(ev.clientY, middles);
      setDrag({ id: ws.id, dy, insertAt });
    };
    const cleanup = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      window.removeEventListener('pointercancel', cancel);
      window.removeEventListener('keydown', key);
      setDrag(null);
    };
    const up = () => {
      cleanup();
      if (!started) return;
      const ids = reorder(
        workspaces.map((w) => w.id),
        index,
        insertAt,
      );
      const all = useApp.getState().workspaces.map((w) => w.id);
      // Workspaces not in this list (the default one) keep their place at the end.
      void reorderWorkspaces([...ids, ...all.filter((id) => !ids.includes(id))]);
    };
    const cancel = () => cleanup();
    const key = (ev: KeyboardEvent) => ev.key === 'Escape' && cleanup();
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
    window.addEventListener('pointercancel', cancel);
    window.addEventListener('keydown', key);
  };

  if (workspaces.length === 0) return <div className="sb-empty">{t('shell.noWorkspaces')}</div>;
  return (
    <div ref={listRef} className="ws-list">
      {importing ? <ImportDialog workspace={importing} onClose={() => setImporting(null)} /> : null}
      {workspaces.map((ws, i) => {
        const tasks = (tasksByWs[ws.id] ?? []).filter((x) => (archiveView ? !!x.archived_at : !x.archived_at));
        const isCollapsed = !!collapsed[ws.id];
        const dragging = drag?.id === ws.id;
        return (
          <div key={ws.id} className={`ws-group${dragging ? ' dragging' : ''}`} data-ws-row={ws.id} data-testid="workspace-row" style={dragging ? { transform: `translateY(${drag!.dy}px)`, zIndex: 5 } : undefined}>
            <div className="ws-head" onPointerDown={(e) => startDrag(e, ws, i)} title={ws.path}>
              <button
                className="ws-toggle"
                onClick={() => useApp.setState((s) => ({ workspaceCollapsed: { ...s.workspaceCollapsed, [ws.id]: !isCollapsed } }))}
              >
                <Icon name={isCollapsed ? 'chevronRight' : 'chevronDown'} className="chev" />
                <span className="ws-name">{ws.name}</span>
              </button>
              <button className="ws-action icon-btn" title={t('shell.viewFiles')} aria-label={t('shell.viewFiles')} onClick={() => useApp.getState().setFilesView(ws.id)}>
                <Icon name="files" />
              </button>
              <button className="ws-action icon-btn" title={t('importSessions.open')} aria-label={t('importSessions.open')} data-testid="import-sessions-open" onClick={() => setImporting(ws)}>
                <Icon name="timeline" />
              </button>
              <button className="ws-action icon-btn" title={t('shell.removeWorkspace')} aria-label={t('shell.removeWorkspace')} onClick={() => void removeWorkspace(ws, confirm)}>
                <Icon name="close" />
              </button>
            </div>
            {isCollapsed ? null : (
              <div className="ws-tasks">
                <RowsUpTo
                  onMore={() => setShown((m) => ({ ...m, [ws.id]: (m[ws.id] ?? SIDEBAR_ROWS) + SIDEBAR_ROWS }))}
                  {...upTo(
                    groupChatBeta && !archiveView
                      ? [
                          ...tasks.map((task) => ({ at: taskTimeMs(task), key: `t${task.id}`, row: () => <TaskRow key={`t${task.id}`} task={task} /> })),
                          ...((groupsByWs[ws.id] ?? []) as GroupChatRow[])
                            .filter((g) => typeof g?.id === 'number')
                            .map((g) => ({ at: groupTime(g), key: `g${g.id}`, row: () => <GroupChatItem key={`g${g.id}`} group={g} /> })),
                        ].sort((a, b) => b.at - a.at)
                      : newestFirst(tasks, archiveView).map((task) => ({ at: 0, key: `t${task.id}`, row: () => <TaskRow key={task.id} task={task} /> })),
                    shown[ws.id] ?? SIDEBAR_ROWS,
                  )}
                />
              </div>
            )}
          </div>
        );
      })}
    </div>
  );
}

function Timeline({ tasks }: { tasks: Task[] }): ReactNode {
  const t = useT();
  const collapsed = useApp((s) => s.bucketCollapsed);
  const archiveView = useApp((s) => s.archiveView);
  const groups = useMemo(() => groupByBucket(tasks, new Date(), archiveView), [tasks, archiveView]);
  // Group chats join the buckets by their creation time, outside the archive.
  const groupsByWs = useApp((s) => s.groupChatsByWs);
  const groupChatBeta = useApp((s) => s.groupChatBeta);
  const chatsByBucket = useMemo(() => {
    const now = new Date();
    const map = new Map<BucketId, GroupChatRow[]>();
    if (!groupChatBeta || archiveView) return map;
    for (const g of chatRows(groupsByWs)) {
      const id = bucketOf(g.created_at ?? g.createdAt ?? null, now);
      map.set(id, [...(map.get(id) ?? []), g]);
    }
    return map;
  }, [groupsByWs, groupChatBeta, archiveView]);
  // As in the grouped list: the newest rows of each bucket, more on demand.
  const [shown, setShown] = useState<Partial<Record<BucketId, number>>>({});
  const buckets = [...new Set([...groups.map((g) => g.id), ...chatsByBucket.keys()])]
    .sort((a, b) => BUCKET_ORDER.indexOf(a) - BUCKET_ORDER.indexOf(b))
    .map((id) => ({ id, tasks: groups.find((g) => g.id === id)?.tasks ?? [], chats: chatsByBucket.get(id) ?? [] }));
  return (
    <>
      {buckets.map((g) => (
        <Section
          key={g.id}
          title={t(BUCKET_LABEL_KEYS[g.id])}
          collapsed={!!collapsed[g.id]}
          onToggle={() => useApp.setState((s) => ({ bucketCollapsed: { ...s.bucketCollapsed, [g.id]: !s.bucketCollapsed[g.id] } }))}
        >
          <RowsUpTo
            onMore={() => setShown((m) => ({ ...m, [g.id]: (m[g.id] ?? SIDEBAR_ROWS) + SIDEBAR_ROWS }))}
            {...upTo(
              [
                ...g.tasks.map((task) => ({ at: taskTimeMs(task), key: `t${task.id}`, row: () => <TaskRow key={`t${task.id}`} task={task} /> })),
                ...g.chats.map((c) => ({ at: groupTime(c), key: `g${c.id}`, row: () => <GroupChatItem key={`g${c.id}`} group={c} /> })),
              ].sort((a, b) => b.at - a.at),
              shown[g.id] ?? SIDEBAR_ROWS,
            )}
          />
        </Section>
      ))}
    </>
  );
}

interface DeepHit {
  task_id: number;
  title?: string;
  snippets?: Array<string | { text?: string }>;
}

let deepSeq = 0;

function SearchBox(): ReactNode {
  const t = useT();
  const [q, setQ] = useState('');
  const [settled, setSettled] = useState('');
  const [includeArchived, setIncludeArchived] = useState(false);
  const [content, setContent] = useState(false);
  const [deep, setDeep] = useState<{ hits: DeepHit[]; error: string | null } | null>(null);
  // A short query can match thousands of titles: the first rows, more on demand.
  const [hitsShown, setHitsShown] = useState(SIDEBAR_ROWS);
  useEffect(() => setHitsShown(SIDEBAR_ROWS), [settled, includeArchived]);
  const open = useApp((s) => s.sidebarSearchOpen);
  const inputRef = useRef<HTMLInputElement>(null);
  const tasksByWs = useApp((s) => s.tasksByWs);
  useEffect(() => {
    const timer = setTimeout(() => setSettled(q), 300);
    return () => clearTimeout(timer);
  }, [q]);
  useEffect(() => {
    if (open) inputRef.current?.focus();
  }, [open]);
  const hits = useMemo(() => {
    const needle = settled.trim().toLowerCase();
    if (!needle || content) return [];
    const all = listedTasks(tasksByWs);
    return newestFirst(all.filter((x) => (includeArchived || !x.archived_at) && x.title.toLowerCase().includes(needle)));
  }, [settled, includeArchived, tasksByWs, content]);
  const groupsByWs = useApp((s) => s.groupChatsByWs);
  const groupChatBeta = useApp((s) => s.groupChatBeta);
  const chatHits = useMemo(() => {
    const needle = settled.trim().toLowerCase();
    if (!needle || content || !groupChatBeta) return [];
    return chatRows(groupsByWs)
      .filter((g) => (g.title ?? '').toLowerCase().includes(needle))
      .sort((a, b) => groupTime(b) - groupTime(a));
  }, [settled, content, groupsByWs, groupChatBeta]);
  // Content search asks the backend; a newer query discards the answer to an older one.
  useEffect(() => {
    const query = settled.trim();
    if (!content || !query) {
      deepSeq++;
      setDeep(null);
      return;
    }
    const seq = ++deepSeq;
    api.search.deep(query, includeArchived).then(
      (r) => seq === deepSeq && setDeep({ hits: Array.isArray(r?.hits) ? (r.hits as DeepHit[]) : [], error: null }),
      (e) => seq === deepSeq && setDeep({ hits: [], error: errorText(e) }),
    );
  }, [settled, includeArchived, content]);
  const openHit = (taskId: number) => {
    const s = useApp.getState();
    s.loadTaskIntoPane(s.selectedPaneId, taskId);
  };
  const snippet = (h: DeepHit) => {
    const first = h.snippets?.[0];
    return typeof first === 'string' ? first : (first?.text ?? '');
  };
  return (
    <div className="sb-search">
      <input
        ref={inputRef}
        value={q}
        placeholder={t('shell.searchPlaceholder')}
        onChange={(e) => setQ(e.target.value)}
        onFocus={() => useApp.getState().set('sidebarSearchOpen', true)}
        onKeyDown={(e) => {
          if (e.key === 'Escape') {
            setQ('');
            useApp.getState().set('sidebarSearchOpen', false);
            inputRef.current?.blur();
          }
        }}
      />
      {settled.trim() ? (
        <div className="sb-search-results" data-testid="search-results">
          <label className="inline-check">
            <input type="checkbox" checked={includeArchived} onChange={(e) => setIncludeArchived(e.target.checked)} />
            {t('shell.searchIncludeArchived')}
          </label>
          <label className="inline-check">
            <input type="checkbox" data-testid="search-content" checked={content} onChange={(e) => setContent(e.target.checked)} />
            {t('shell.searchContent')}
          </label>
          {content ? (
            deep === null ? (
              <div className="sb-empty">{t('shell.loading')}</div>
            ) : deep.error !== null ? (
              <div className="sb-empty field-error">{t('shell.searchFailed', { e: deep.error })}</div>
            ) : deep.hits.length === 0 ? (
              <div className="sb-empty">{t('shell.searchNoResult')}</div>
            ) : (
              deep.hits.map((h) => (
                <button key={h.task_id} className="task-row" data-task-id={h.task_id} onClick={() => openHit(h.task_id)}>
                  <span className="task-title">{shownTaskTitle(h.title ?? '') || t('task.defaultTitle')}</span>
                  <span className="snippet">{snippet(h)}</span>
                </button>
              ))
            )
          ) : hits.length + chatHits.length === 0 ? (
            <div className="sb-empty">{t('shell.searchNoResult')}</div>
          ) : (
            <RowsUpTo
              onMore={() => setHitsShown((n) => n + SIDEBAR_ROWS)}
              {...upTo(
                [
                  ...hits.map((task) => ({ at: 0, key: `t${task.id}`, row: () => <TaskRow key={`t${task.id}`} task={task} /> })),
                  ...chatHits.map((g) => ({ at: 0, key: `g${g.id}`, row: () => <GroupChatItem key={`g${g.id}`} group={g} needle={settled} /> })),
                ],
                hitsShown,
              )}
            />
          )}
        </div>
      ) : null}
    </div>
  );
}

/** Which provider logins are signed in, from the account usage poller. */
function AccountUsageIndicator(): ReactNode {
  const t = useT();
  const usage = useWindowData((d) => d.accountUsage);
  const polled = useWindowData((d) => d.accountUsagePolled);
  const logins = usageLogins();
  const lines = logins.map(({ provider: id, label }) => {
    const v = usage[id];
    const state =
      v === undefined
        ? t(polled ? 'shell.accountUsageUnavailable' : 'shell.accountUsagePending')
        : v === null
          ? t('shell.accountUsageSignedOut')
          : t('shell.accountUsageSignedIn');
    return `${label}: ${state}`;
  });
  const signedIn = logins.filter(({ provider: id }) => usage[id] !== undefined && usage[id] !== null).length;
  const title = `${t('shell.accountUsage')}\n${lines.join('\n')}`;
  return (
    <span className="account-usage" data-testid="account-usage" title={title} aria-label={title}>
      <Icon name="usage" /> {signedIn}
    </span>
  );
}

/** The "files" view's left column: the chosen workspace's files in place of the task lists. */
export function FilesSidebar({ wsId }: { wsId: number }): ReactNode {
  const t = useT();
  const ws = useApp((s) => s.workspaces.find((w) => w.id === wsId));
  // The tree follows the worktree of the active task (or draft) when it works in this workspace.
  const worktreePath = useApp((s) => {
    const task = s.activeTaskId !== null ? s.findTask(s.activeTaskId) : undefined;
    if (task) return task.workspace_id === wsId ? (task.worktree_path ?? null) : null;
    const draft = s.paneDrafts[s.selectedPaneId];
    return draft && draft.workspaceId === wsId ? (draft.worktreePath ?? null) : null;
  });
  return (
    <aside className="sidebar files-sidebar" data-testid="files-sidebar">
      <div className="sb-header drag-region">
        <button className="btn small" onClick={() => useApp.getState().setView('workspace')}>
          <Icon name="back" /> {t('shell.boardBack')}
        </button>
      </div>
      <div className="sb-section-head" title={ws?.path}>
        {ws?.name ?? ''}
      </div>
      <div className="sb-scroll" data-tour="file-tree">
        {ws ? <FileTree wsId={wsId} wsFolder={ws.path} worktreePath={worktreePath || null} /> : null}
      </div>
    </aside>
  );
}

export function Sidebar(): ReactNode {
  const t = useT();
  const s = useApp();
  const promptPath = usePathPrompt();
  const defaultWs = s.workspaces.find((w) => isDefaultWorkspacePath(w.path, s.dataDir));
  const listed = s.workspaces.filter((w) => w !== defaultWs);
  const allTasks = listedTasks(s.tasksByWs);
  const pinned = allTasks.filter((x) => x.pinned_at && !x.archived_at).sort((a, b) => String(b.pinned_at).localeCompare(String(a.pinned_at)));
  const liveShares = s.shares.filter((x) => typeof x.expiresAt === 'number' && x.expiresAt * 1000 > Date.now()).length;
  const themeLabel = t(`theme.${s.theme}`);
  const nextTheme = THEMES[(THEMES.indexOf(s.theme) + 1) % THEMES.length]!;
  const timelineTasks = allTasks.filter((x) => (s.archiveView ? !!x.archived_at : !x.archived_at));

  const openWorkspace = async () => {
    const path = await chooseFolder(promptPath, t('shell.openWorkspacePrompt'));
    if (path) await openWorkspaceAt(path);
  };

  // Reveal the active task (or the one a pane header asked for): expand what holds it, scroll to it.
  useEffect(() => {
    const st = useApp.getState();
    const id = st.revealTaskId ?? st.activeTaskId;
    if (id === null) return;
    const task = st.findTask(id);
    if (!task) return;
    const patch = revealPatch(task, st, defaultWs?.id ?? null);
    if (Object.keys(patch).length > 0) useApp.setState(patch);
    const timer = setTimeout(() => {
      document.querySelector(`.sidebar [data-task-id="${id}"]`)?.scrollIntoView({ block: 'nearest' });
    }, 0);
    return () => clearTimeout(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [s.activeTaskId, s.revealTick]);

  return (
    <aside className="sidebar" data-testid="sidebar">
      <div className="sb-header drag-region">
        <button className="logo-btn" title={t('shell.collapseSidebar')} aria-label={t('shell.collapseSidebar')} onClick={() => s.set('sidebarCollapsed', true)}>
          <span className="logo-mark" />
        </button>
        <span className="wordmark">TarnWheel</span>
        {s.update.status === 'ready' && s.update.availableVersion ? (
          <button className="update-badge" onClick={() => useApp.setState((st) => ({ update: { ...st.update, dialogOpen: true } }))}>
            {t('shell.updateBadgeText', { version: s.update.availableVersion })}
          </button>
        ) : (
          <span className="version">v{s.appVersion}</span>
        )}
      </div>
      {s.archiveView ? null : (
        <div className="sb-buttons">
          <button className="btn-primary new-task" data-tour="new-task" onClick={() => void newDraftFromSidebar()}>
            {t('shell.newTaskButtonText')} <kbd>{isMac ? '⌘N' : 'Ctrl+N'}</kbd>
          </button>
          <SearchBox />
          <button className="btn" data-tour="open-workspace" data-testid="open-workspace" onClick={() => void openWorkspace()}>
            {t('shell.openWorkspace')}
          </button>
          {s.groupChatBeta ? (
            <button className="btn" data-testid="new-group-chat" onClick={() => openNewGroupDialog()}>
              {t('groupChat.newGroup')}
            </button>
          ) : null}
        </div>
      )}
      <div className="sb-scroll">
        {!s.archiveView && pinned.length > 0 ? (
          <Section title={t('shell.pinned')} collapsed={s.pinnedCollapsed} onToggle={() => s.set('pinnedCollapsed', !s.pinnedCollapsed)}>
            {pinned.map((task) => (
              <TaskRow key={task.id} task={task} />
            ))}
          </Section>
        ) : null}
        <div className="sb-global">
          <span className="sb-global-title">{t('shell.globalGroup')}</span>
          <button className="icon-btn" title={t('shell.board')} aria-label={t('shell.board')} onClick={() => s.setView('board')}>
            <Icon name="board" />
          </button>
          <button
            className="icon-btn"
            data-testid="view-mode-toggle"
            title={s.taskViewMode === 'grouped' ? t('shell.viewTimeline') : t('shell.viewGrouped')}
            aria-label={s.taskViewMode === 'grouped' ? t('shell.viewTimeline') : t('shell.viewGrouped')}
            onClick={() => s.set('taskViewMode', s.taskViewMode === 'grouped' ? 'timeline' : 'grouped')}
          >
            <Icon name={s.taskViewMode === 'grouped' ? 'timeline' : 'grouped'} />
          </button>
          <button
            className={`icon-btn${s.archiveView ? ' on' : ''}`}
            title={s.archiveView ? t('shell.archiveLeave') : t('shell.archiveEnter')}
            aria-label={s.archiveView ? t('shell.archiveLeave') : t('shell.archiveEnter')}
            onClick={() => s.set('archiveView', !s.archiveView)}
          >
            <Icon name="archive" />
          </button>
        </div>
        {s.taskViewMode === 'timeline' ? (
          <Timeline tasks={timelineTasks} />
        ) : (
          <>
            <Section
              testId="workspaces-section"
              title={s.archiveView ? t('shell.archiveGroup') : t('shell.tasksGroup')}
              collapsed={s.workspaceSectionCollapsed}
              onToggle={() => s.set('workspaceSectionCollapsed', !s.workspaceSectionCollapsed)}
            >
              <WorkspaceList workspaces={listed} />
            </Section>
            {s.archiveView ? null : (
              <Section title={t('shell.tasksSection')} collapsed={s.tasksSectionCollapsed} onToggle={() => s.set('tasksSectionCollapsed', !s.tasksSectionCollapsed)}>
                <button className="btn small" title={t('shell.addDefaultTask')} onClick={() => void newTaskInDefaultWorkspace()}>
                  + {t('shell.addDefaultTask')}
                </button>
                {defaultWs
                  ? newestFirst((s.tasksByWs[defaultWs.id] ?? []).filter((x) => !x.archived_at)).map((task) => <TaskRow key={task.id} task={task} />)
                  : null}
              </Section>
            )}
          </>
        )}
      </div>
      <div className="sb-footer">
        <button className="icon-btn" data-tour="tour-button" title={t('shell.tour')} aria-label={t('shell.tour')} onClick={() => s.startTour()}>
          <Icon name="tour" />
        </button>
        <ConnectionIndicator />
        <span className="spacer" />
        {s.accountUsageEnabled ? <AccountUsageIndicator /> : null}
        <button className="icon-btn" data-testid="theme-button" title={`${t('shell.theme')}: ${themeLabel} → ${t(`theme.${nextTheme}`)}`} aria-label={t('shell.theme')} onClick={() => s.cycleTheme()}>
          <Icon name="theme" />
        </button>
        <button className="icon-btn badge-host" title={t('shell.shareManager')} aria-label={t('shell.shareManager')} onClick={() => s.set('shareManagerOpen', true)}>
          <Icon name="share" />
          {liveShares > 0 ? <span className="badge">{liveShares}</span> : null}
        </button>
        <button className="icon-btn" title={t('shell.scheduleOverview')} aria-label={t('shell.scheduleOverview')} onClick={() => s.set('scheduleOverviewOpen', true)}>
          <Icon name="schedule" />
        </button>
        <button className="icon-btn" data-tour="mobile-support" title={t('shell.mobileSupport')} aria-label={t('shell.mobileSupport')} onClick={() => s.set('botsDialogOpen', true)}>
          <Icon name="mobile" />
        </button>
        <button
          className={`icon-btn${s.view === 'settings' ? ' on' : ''}`}
          data-tour="settings"
          data-testid="settings-button"
          title={t('shell.settings')}
          aria-label={t('shell.settings')}
          onClick={() => s.openSettings(s.activeSettingsCategory)}
        >
          <Icon name="settings" />
        </button>
      </div>
    </aside>
  );
}
