// The git panel's branch menu, create-branch and new-worktree dialogs and the log graph.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { api, invoke, errorText } from '../../services/api';
import { familyOf } from '../../services/families';
import { useApp } from '../../services/store';
import { useWindowData } from '../../services/windowData';
import { toast } from '../../services/toasts';
import { useConfirm } from '../../services/confirm';
import { useT } from '../../i18n/useT';
import { usePopup } from '../../services/popup';
import { checkBranchName, graphColumnWidth, parseRefs, proposedWorktreeFolder, remotePick, type GitBranch, type GitSnapshot } from './rules';

function storeSnapshot(wsId: number, s: unknown): void {
  if (s && typeof s === 'object') useWindowData.setState((d) => ({ gitByWs: { ...d.gitByWs, [wsId]: s as Record<string, unknown> } }));
}

/**
 * Makes the active task (or the selected draft) work in `path`, or in the workspace itself.
 * A task whose family keeps its session with its folder moves the session there instead.
 */
async function follow(taskId: number | null, path: string | null, mainPath: string | null): Promise<void> {
  if (taskId !== null) {
    const current = useApp.getState().findTask(taskId);
    const target = path ?? mainPath;
    const move = familyOf(String(current?.cli_kind))?.moveSession;
    const task = move && target !== null ? await move(taskId, target) : await api.setTaskWorktree(taskId, path);
    if (task && typeof task === 'object') useApp.getState().upsertTask(task);
    return;
  }
  const s = useApp.getState();
  s.setDraftWorktree(s.selectedPaneId, path);
}

export function branchLabel(snap: GitSnapshot, followed: string | null, followedBranch: string | null): string {
  if (followed) return followedBranch ?? snap.worktrees.find((w) => w.path === followed)?.branch ?? 'worktree';
  const main = snap.worktrees.find((w) => w.isMain);
  return main?.branch ?? main?.head ?? '(unknown)';
}

function NameDialog({ title, snap, withFolder, onSubmit, onClose }: {
  title: string;
  snap: GitSnapshot;
  withFolder: boolean;
  onSubmit: (name: string, folder: string) => Promise<void>;
  onClose: () => void;
}): ReactNode {
  const t = useT();
  const [name, setName] = useState('');
  const [folder, setFolder] = useState('');
  const [folderEdited, setFolderEdited] = useState(false);
  const [busy, setBusy] = useState(false);
  const problem = name === '' ? null : checkBranchName(name, snap.locals, snap.remotes);
  const main = snap.worktrees.find((w) => w.isMain)?.path ?? null;
  const shownFolder = folderEdited ? folder : proposedWorktreeFolder(main, name);
  const ok = name !== '' && problem === null && (!withFolder || shownFolder !== '') && !busy;
  const submit = async () => {
    setBusy(true);
    try {
      await onSubmit(name, shownFolder);
      onClose();
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="modal-backdrop">
      <div className="modal" role="dialog" aria-label={title} data-testid="branch-dialog">
        <h2>{title}</h2>
        <label>
          {t('git.branchName')}
          <input data-testid="branch-name" value={name} onChange={(e) => setName(e.target.value)} />
        </label>
        {problem ? <div className="field-error" data-testid="branch-error">{t(problem)}</div> : null}
        {withFolder ? (
          <label>
            {t('git.worktreeFolder')}
            <input
              data-testid="worktree-folder"
              value={shownFolder}
              onChange={(e) => {
                setFolderEdited(true);
                setFolder(e.target.value);
              }}
            />
          </label>
        ) : null}
        <div className="modal-actions">
          <button data-dismiss onClick={onClose}>{t('common.cancel')}</button>
          <button className="btn-primary" data-testid="branch-submit" disabled={!ok} onClick={() => void submit()}>
            {t('common.confirm')}
          </button>
        </div>
      </div>
    </div>
  );
}

export function BranchMenu({ wsId, snap, taskId, followed, followedBranch }: {
  wsId: number;
  snap: GitSnapshot;
  taskId: number | null;
  followed: string | null;
  followedBranch: string | null;
}): ReactNode {
  const t = useT();
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState('');
  const [dialog, setDialog] = useState<null | 'branch' | 'worktree'>(null);
  const box = useRef<HTMLSpanElement>(null);
  usePopup(open, () => setOpen(false), box);
  const q = query.trim().toLowerCase();
  const match = (b: GitBranch) => q === '' || b.name.toLowerCase().includes(q);
  const mainBranch = snap.worktrees.find((w) => w.isMain)?.branch ?? null;
  const mainPath = snap.worktrees.find((w) => w.isMain)?.path ?? null;
  const confirm = useConfirm();
  const isCurrent = (b: GitBranch) => (followed ? b.worktreePath === followed : b.name === mainBranch);

  const refresh = async (worktreePath: string | null) => storeSnapshot(wsId, await invoke('git_refresh', { workspaceId: wsId, worktreePath }));

  const pickLocal = async (b: GitBranch) => {
    setOpen(false);
    try {
      if (b.worktreePath) {
        await follow(taskId, b.worktreePath, mainPath);
        return;
      }
      if (followed) await follow(taskId, null, mainPath);
      storeSnapshot(wsId, await invoke('git_checkout', { workspaceId: wsId, name: b.name, track: false }));
    } catch (e) {
      toast.error(t('shell.switchFailed'), errorText(e));
    }
  };
  const pickRemote = async (b: GitBranch) => {
    setOpen(false);
    const pick = remotePick(b.name, snap.locals);
    try {
      if (followed) await follow(taskId, null, mainPath);
      storeSnapshot(wsId, await invoke('git_checkout', { workspaceId: wsId, name: pick.name, track: pick.track }));
    } catch (e) {
      toast.error(t('shell.switchFailed'), errorText(e));
    }
  };
  const removeWorktree = async (b: GitBranch) => {
    setOpen(false);
    const path = b.worktreePath!;
    try {
      await invoke('git_worktree_remove', { workspaceId: wsId, path, force: false });
    } catch (e) {
      const force = await confirm({
        title: t('shell.removeWorktreeFailedTitle'),
        description: errorText(e),
        confirmText: t('shell.forceRemove'),
        tone: 'danger',
      });
      if (!force) return;
      try {
        await invoke('git_worktree_remove', { workspaceId: wsId, path, force: true });
      } catch (e2) {
        toast.error(t('shell.forceRemoveFailed'), errorText(e2));
        return;
      }
    }
    if (followed === path) await follow(taskId, null, mainPath);
    await refresh(null);
  };

  return (
    <span className="branch-menu" ref={box}>
      <button className="chip" data-testid="branch-menu" data-tour="branch-control" aria-expanded={open} onClick={() => setOpen(!open)}>
        {branchLabel(snap, followed, followedBranch)} ▾
      </button>
      {open ? (
        <div className="branch-popup" data-testid="branch-popup">
          <input data-testid="branch-search" autoFocus placeholder={t('common.search')} value={query} onChange={(e) => setQuery(e.target.value)} />
          <ul>
            {snap.locals.filter(match).map((b) => (
              <li key={`l:${b.name}`} data-testid="branch-local">
                <button onClick={() => void pickLocal(b)}>
                  {isCurrent(b) ? '✓ ' : ''}
                  {b.name}
                  {isCurrent(b) && snap.dirtyCount > 0 ? ` (${snap.dirtyCount})` : ''}
                  {b.worktreePath ? ` ⎇` : ''}
                </button>
                {b.worktreePath ? (
                  <button className="icon-btn" data-testid="worktree-remove" aria-label={t('git.removeWorktree')} title={t('git.removeWorktree')} onClick={() => void removeWorktree(b)}>
                    ×
                  </button>
                ) : null}
              </li>
            ))}
            {snap.remotes.filter(match).map((b) => (
              <li key={`r:${b.name}`} data-testid="branch-remote">
                <button onClick={() => void pickRemote(b)}>{b.name}</button>
              </li>
            ))}
          </ul>
          <div className="branch-actions">
            <button
              data-testid="create-branch"
              onClick={() => {
                setOpen(false);
                if (followed) toast.warning(t('dialogs.gitWorktreeBranchDisabled'), t('dialogs.gitWorktreeBranchDisabledDesc'));
                else setDialog('branch');
              }}
            >
              {t('git.createBranch')}
            </button>
            <button
              data-testid="new-worktree"
              onClick={() => {
                setOpen(false);
                setDialog('worktree');
              }}
            >
              {t('git.newWorktree')}
            </button>
          </div>
        </div>
      ) : null}
      {dialog === 'branch' ? (
        <NameDialog
          title={t('git.createBranch')}
          snap={snap}
          withFolder={false}
          onClose={() => setDialog(null)}
          onSubmit={async (name) => {
            try {
              storeSnapshot(wsId, await invoke('git_create_and_checkout', { workspaceId: wsId, name }));
            } catch (e) {
              toast.error(t('dialogs.gitCreateBranchFailed'), errorText(e));
            }
          }}
        />
      ) : null}
      {dialog === 'worktree' ? (
        <NameDialog
          title={t('git.newWorktree')}
          snap={snap}
          withFolder
          onClose={() => setDialog(null)}
          onSubmit={async (name, folder) => {
            try {
              const list = await invoke<Array<{ path: string; branch: string | null }>>('git_worktree_add', {
                workspaceId: wsId,
                path: folder,
                branch: name,
                base: null,
                createBranch: true,
              });
              const entry = list.find((w) => w.branch === name);
              if (entry) {
                await refresh(entry.path);
                await follow(taskId, entry.path, mainPath);
              }
            } catch (e) {
              toast.error(t('shell.createWorktreeFailed'), errorText(e));
            }
          }}
        />
      ) : null}
    </span>
  );
}

interface Row {
  kind: 'commit' | 'connector';
  graph: string;
  hash: string | null;
  shortHash: string | null;
  subject: string | null;
  author: string | null;
  date: string | null;
  refs: string | null;
}

const PAGE = 50;

export function LogGraphDialog({ wsId, onClose }: { wsId: number; onClose: () => void }): ReactNode {
  const t = useT();
  const [rows, setRows] = useState<Row[]>([]);
  const [hasMore, setHasMore] = useState(false);
  const loading = useRef(false);
  const epoch = useRef(0);
  const load = useCallback(
    async (skip: number, fresh: boolean) => {
      if (fresh) {
        epoch.current += 1;
        setRows([]);
      }
      const mine = epoch.current;
      loading.current = true;
      try {
        const page = await invoke<{ rows: Row[]; hasMore: boolean }>('git_log_graph', { workspaceId: wsId, skip, count: PAGE });
        if (mine !== epoch.current) return;
        setRows((r) => (fresh ? page.rows : [...r, ...page.rows]));
        setHasMore(page.hasMore);
      } catch (e) {
        if (mine === epoch.current) toast.error(t('shell.gitGraphLoadFailed'), errorText(e));
      } finally {
        if (mine === epoch.current) loading.current = false;
      }
    },
    [wsId, t],
  );
  useEffect(() => {
    void load(0, true);
  }, [load]);
  const onScroll = (e: React.UIEvent<HTMLDivElement>) => {
    const el = e.currentTarget;
    if (el.scrollTop + el.clientHeight < el.scrollHeight * 0.9 || !hasMore || loading.current) return;
    void load(rows.filter((r) => r.kind === 'commit').length, false);
  };
  const width = graphColumnWidth(rows.map((r) => r.graph));
  return (
    <div className="modal-backdrop">
      <div className="modal log-graph" role="dialog" aria-label={t('git.logGraph')} data-testid="log-graph">
        <h2>{t('git.logGraph')}</h2>
        <div className="log-rows" onScroll={onScroll} data-testid="log-rows">
          {rows.map((r, i) => {
            const refs = parseRefs(r.refs);
            return (
              <div key={i} className={`log-row ${r.kind}${refs.isHead ? ' head' : ''}`} data-testid={r.kind === 'commit' ? 'log-commit' : 'log-connector'}>
                <pre className="log-graph-col" style={{ width }}>{r.graph}</pre>
                {r.kind === 'commit' ? (
                  <>
                    <code>{r.shortHash}</code>
                    {refs.labels.map((l) => (
                      <span key={l} className="chip">{l}</span>
                    ))}
                    <span className="log-subject">{r.subject}</span>
                    <span className="set-desc">{r.author} {r.date}</span>
                  </>
                ) : null}
              </div>
            );
          })}
        </div>
        <div className="modal-actions">
          <button onClick={() => void load(0, true)}>{t('common.refresh')}</button>
          <button data-dismiss onClick={onClose}>{t('common.close')}</button>
        </div>
      </div>
    </div>
  );
}
