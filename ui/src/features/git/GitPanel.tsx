// The git panel's review tab: branch, push and commit (with a generated message) above the
// review list of the chosen mode, each file expanding into its diff.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { invoke, errorText } from '../../services/api';
import { shownDiffText } from '../../services/backendTexts';
import { useWindowData } from '../../services/windowData';
import { toast } from '../../services/toasts';
import { useT } from '../../i18n/useT';
import { DiffLines, parseUnified } from '../chat/DiffView';
import './git.css';
import { BranchMenu, LogGraphDialog } from './GitMenus';
import { useApp } from '../../services/store';
import { canPush, commitDialogBranch, commitMessageTaskId, defaultCommitMessage, type GitSnapshot } from './rules';

type Mode = 'unstaged' | 'staged' | 'branch' | 'lastCommit';
const MODES: Array<[Mode, string]> = [
  ['unstaged', 'review.modeUnstaged'],
  ['staged', 'review.modeStaged'],
  ['branch', 'review.modeBranch'],
  ['lastCommit', 'review.modeLastCommit'],
];

interface FileChange {
  path: string;
  status: string;
  insertions: number;
  deletions: number;
  isUntracked: boolean;
}

function storeSnapshot(wsId: number, s: unknown): void {
  if (s && typeof s === 'object') useWindowData.setState((d) => ({ gitByWs: { ...d.gitByWs, [wsId]: s as Record<string, unknown> } }));
}

function FileRow({ wsId, worktreePath, mode, file, reloads }: { wsId: number; worktreePath: string | null; mode: Mode; file: FileChange; reloads: number }): ReactNode {
  const t = useT();
  const [open, setOpen] = useState(false);
  const [diff, setDiff] = useState<string | null>(null);
  useEffect(() => {
    if (!open) return;
    let live = true;
    invoke<string>('git_review_file_diff', { workspaceId: wsId, mode, path: file.path, worktreePath })
      .then((d) => live && setDiff(typeof d === 'string' ? d : ''))
      .catch(() => live && setDiff(''));
    return () => {
      live = false;
    };
  }, [open, wsId, worktreePath, mode, file.path, reloads]);
  return (
    <li className="review-file" data-testid="review-file">
      <button className="review-file-head" aria-expanded={open} onClick={() => setOpen(!open)}>
        <span className="review-path">{file.path}</span>
        <span className="git-ins">+{file.insertions}</span>
        <span className="git-del">−{file.deletions}</span>
        {file.isUntracked ? <span className="chip">{t('review.status.untracked')}</span> : null}
      </button>
      {open && diff !== null ? (
        <div className="review-diff" data-testid="review-diff">
          <DiffLines lines={parseUnified(shownDiffText(diff))} />
        </div>
      ) : null}
    </li>
  );
}

function CommitDialog({ wsId, worktreePath, taskId, snap, onClose }: { wsId: number; worktreePath: string | null; taskId: number | null; snap: GitSnapshot; onClose: () => void }): ReactNode {
  const t = useT();
  const [message, setMessage] = useState('');
  const [busy, setBusy] = useState<null | 'generate' | 'commit'>(null);
  const [error, setError] = useState('');
  const nothing = snap.dirtyCount === 0;
  // The task whose agent would write the message; the generation is offered only where its
  // family can write one.
  const [messageTask] = useState(() => commitMessageTaskId(taskId, useApp.getState().tasksByWs[wsId] ?? []));
  const [canGenerate, setCanGenerate] = useState(false);
  useEffect(() => {
    let live = true;
    invoke<boolean>('git_commit_message_available', { taskId: messageTask }).then(
      (ok) => live && setCanGenerate(ok === true),
      (e) => console.error('git_commit_message_available failed:', e),
    );
    return () => {
      live = false;
    };
  }, [messageTask]);
  const generate = async () => {
    setBusy('generate');
    setMessage('');
    setError('');
    try {
      const m = await invoke<string>('git_generate_commit_message', {
        workspaceId: wsId,
        taskId: messageTask,
        worktreePath,
      });
      if (typeof m === 'string' && m.trim() !== '') setMessage(m);
      else toast.warning(t('dialogs.commitGenerateEmpty'));
    } catch (e) {
      toast.error(t('dialogs.commitGenerateFailed', { e: errorText(e) }));
    } finally {
      setBusy(null);
    }
  };
  const cancelled = useRef(false);
  const commit = async () => {
    setBusy('commit');
    setError('');
    cancelled.current = false;
    const text = message.trim() || defaultCommitMessage(snap);
    try {
      const s = await invoke<unknown>('git_commit', { workspaceId: wsId, message: text, worktreePath });
      storeSnapshot(wsId, s);
      toast.success(t('dialogs.commitSuccessToast', { n: String(snap.dirtyCount) }));
      onClose();
    } catch (e) {
      if (cancelled.current) toast.info(t('dialogs.gitCommitCancelled'));
      else setError(errorText(e));
    } finally {
      setBusy(null);
    }
  };
  const cancelCommit = () => {
    cancelled.current = true;
    void invoke('git_cancel', { workspaceId: wsId, worktreePath }).catch(() => undefined);
  };
  return (
    <div className="modal-backdrop">
      <div className="modal" role="dialog" aria-label={t('git.commitTitle')} data-testid="commit-dialog">
        <h2>{t('git.commitTitle')}</h2>
        <p className="set-desc">
          {commitDialogBranch(snap)} · {t('git.commitSummary', { n: String(snap.dirtyCount), ins: String(snap.workingInsertions), del: String(snap.workingDeletions) })}
        </p>
        <textarea data-testid="commit-message" rows={5} value={message} placeholder={t('git.commitPlaceholder')} onChange={(e) => setMessage(e.target.value)} />
        {error ? <div className="field-error">{error}</div> : null}
        <div className="modal-actions">
          {busy === 'commit' ? (
            <button data-testid="commit-cancel" onClick={cancelCommit}>
              {t('git.cancelCommit')}
            </button>
          ) : (
            <button data-dismiss onClick={onClose}>{t('common.cancel')}</button>
          )}
          {canGenerate ? (
            <button data-testid="commit-generate" disabled={nothing || busy !== null} onClick={() => void generate()}>
              {busy === 'generate' ? t('git.generating') : t('git.generate')}
            </button>
          ) : null}
          <button className="btn-primary" data-testid="commit-submit" disabled={nothing || busy !== null} onClick={() => void commit()}>
            {busy === 'commit' ? t('git.committing') : t('git.commit')}
          </button>
        </div>
      </div>
    </div>
  );
}

export function GitPanel({ wsId, worktreePath, taskId }: { wsId: number; worktreePath: string | null; taskId: number | null }): ReactNode {
  const t = useT();
  const snap = useWindowData((d) => d.gitByWs[wsId]) as unknown as GitSnapshot | undefined;
  const [mode, setMode] = useState<Mode>('unstaged');
  const [files, setFiles] = useState<FileChange[]>([]);
  const [baseMissing, setBaseMissing] = useState(false);
  const [reloads, setReloads] = useState(0);
  const [committing, setCommitting] = useState(false);
  const [history, setHistory] = useState(false);
  const [pushing, setPushing] = useState(false);
  const pushCancelled = useRef(false);
  const followedBranch = useApp((s) => (taskId !== null ? (s.findTask(taskId)?.worktree_branch ?? null) : null));
  const generation = useRef(0);

  const load = useCallback(() => {
    const mine = ++generation.current;
    invoke<{ files: FileChange[]; baseMissing: boolean }>('git_review_files', { workspaceId: wsId, mode, worktreePath })
      .then((r) => {
        if (mine !== generation.current) return;
        setFiles((r.files ?? []).filter((f) => f.path !== '' && !f.path.endsWith('/')));
        setBaseMissing(Boolean(r.baseMissing));
        setReloads((n) => n + 1);
      })
      .catch(() => mine === generation.current && setFiles([]));
  }, [wsId, mode, worktreePath]);

  useEffect(() => {
    load();
  }, [load, snap?.workingInsertions, snap?.workingDeletions, snap?.dirtyCount]);

  useEffect(() => {
    invoke<unknown>('git_refresh', { workspaceId: wsId, worktreePath }).then((s) => storeSnapshot(wsId, s)).catch(() => undefined);
  }, [wsId, worktreePath]);

  if (!snap) return null;
  if (!snap.enabled) {
    // A repository git cannot read is told apart from a folder that holds none.
    return (
      <div className="git-panel" data-testid="git-panel-off">
        <div className="sb-empty" role="status">
          {snap.error ? t('git.unreadable', { e: snap.error }) : t('git.notRepository')}
        </div>
      </div>
    );
  }

  const push = async () => {
    toast.loading(t('dialogs.gitPushing'), 'git-push');
    setPushing(true);
    pushCancelled.current = false;
    try {
      const s = await invoke<GitSnapshot>('git_push', { workspaceId: wsId, worktreePath });
      storeSnapshot(wsId, s);
      toast.success(t('dialogs.gitPushSuccess', { branch: s?.current ?? '(?)' }), undefined, 'git-push');
    } catch (e) {
      if (pushCancelled.current) toast.info(t('dialogs.gitPushCancelled'), undefined, 'git-push');
      else toast.error(t('dialogs.gitPushFailed', { e: errorText(e).slice(-200) }), undefined, 'git-push');
    } finally {
      setPushing(false);
    }
  };
  const cancelPush = () => {
    pushCancelled.current = true;
    void invoke('git_cancel', { workspaceId: wsId, worktreePath }).catch(() => undefined);
  };

  return (
    <div className="git-panel" data-testid="git-panel">
      <div className="git-bar">
        <BranchMenu wsId={wsId} snap={snap} taskId={taskId} followed={worktreePath} followedBranch={followedBranch} />
        <span className="spacer" />
        <button className="btn" data-testid="git-commit" disabled={snap.dirtyCount === 0} onClick={() => setCommitting(true)}>
          {t('git.commit')}
        </button>
        {pushing ? (
          <button className="btn" data-testid="git-push-cancel" onClick={cancelPush}>
            {t('git.cancelPush')}
          </button>
        ) : (
          <button className="btn" data-testid="git-push" disabled={!canPush(snap)} onClick={() => void push()}>
            {t('git.push')} {canPush(snap) ? `↑${snap.unpushedCount}` : ''}
          </button>
        )}
        <button className="btn" data-testid="git-history" onClick={() => setHistory(true)}>
          {t('git.logGraph')}
        </button>
        <button className="icon-btn" aria-label={t('common.refresh')} title={t('common.refresh')} onClick={load}>
          ⟳
        </button>
      </div>
      <div className="review-modes" role="tablist">
        {MODES.map(([m, key]) => (
          <button key={m} role="tab" aria-selected={mode === m} className={mode === m ? 'on' : ''} data-testid={`review-mode-${m}`} onClick={() => setMode(m)}>
            {t(key)}
          </button>
        ))}
      </div>
      {baseMissing ? (
        <div className="sb-empty">{t('review.baseMissing')}</div>
      ) : files.length === 0 ? (
        <div className="sb-empty">{t('review.noChanges')}</div>
      ) : (
        <ul className="review-files">
          {files.map((f) => (
            <FileRow key={`${mode}:${f.path}`} wsId={wsId} worktreePath={worktreePath} mode={mode} file={f} reloads={reloads} />
          ))}
        </ul>
      )}
      {history ? <LogGraphDialog wsId={wsId} onClose={() => setHistory(false)} /> : null}
      {committing ? <CommitDialog wsId={wsId} worktreePath={worktreePath} taskId={taskId} snap={snap} onClose={() => setCommitting(false)} /> : null}
    </div>
  );
}
