// A task's chat: settings bar, conversation, the prompts waiting for the user and the composer.
// Also the composer of a draft pane, whose first message creates the task.
import { memo, useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useApp } from '../../services/store';
import { useTaskViews } from '../../services/taskViews';
import { useConfirm } from '../../services/confirm';
import { toast } from '../../services/toasts';
import { reconcileWorktree } from '../../services/actions';
import { useWindowData } from '../../services/windowData';
import { useT } from '../../i18n/useT';
import { errorText } from '../../services/api';
import { inWindowLanguage } from '../../services/backendTexts';
import * as A from './actions';
import { PendingCard } from './Cards';
import { Composer } from './Composer';
import { ScheduleButton } from '../schedules/SchedulePopover';
import { Conversation } from './Conversation';
import { emptyConversation, type Row } from './model';
import { checkpointOrdinals, RowContext, WorkingRow, type RowCtx } from './Rows';
import { DraftSettings, SettingsBar } from './SettingsBar';
import { composerOf, draftKey, loadHistory, openTask, setComposer, taskKey, useChat } from './store';
import { isBlank, newSegmentId, normalize, textSegment, type ComposerSegment } from './segments';
import { chatApi, type GitFileChange } from './api';
import { undoWordKey } from './checkpointView';
import './chat.css';
import { familyOf, firstFamily } from '../../services/families';

let rollbackConfirmedThisRun = false;

export function EditPanel({ taskId, row, cli, workspaceId, worktreePath, onClose }: { taskId: number; row: Extract<Row, { kind: 'user' }>; cli: string; workspaceId: number | null; worktreePath: string | null; onClose: () => void }): ReactNode {
  const t = useT();
  const confirm = useConfirm();
  const checkpointsOn = useApp((s) => s.codeCheckpointsEnabled);
  const [segs, setSegs] = useState<ComposerSegment[]>(() => normalize(row.segments.length > 0 ? row.segments.map((s) => ({ ...s })) : [textSegment(row.text)]));
  const [hasCheckpoint, setHasCheckpoint] = useState(false);
  const [rollback, setRollback] = useState(false);
  const [files, setFiles] = useState<GitFileChange[] | null>(null);
  const [filesFailed, setFilesFailed] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  // Until the list has answered the box offers nothing; a message without a checkpoint says so.
  const [asked, setAsked] = useState(false);
  useEffect(() => {
    if (!checkpointsOn) return;
    void checkpointOrdinals(taskId, `edit-${Date.now()}`).then((list) => {
      setHasCheckpoint(list.includes(row.ordinal));
      setAsked(true);
    });
  }, [checkpointsOn, taskId, row.ordinal]);
  useEffect(() => {
    setFilesFailed(null);
    if (!rollback) return setFiles(null);
    chatApi.checkpointDiffFiles(taskId, row.ordinal).then(setFiles, (e) => {
      setFiles(null);
      setFilesFailed(errorText(e));
    });
  }, [rollback, taskId, row.ordinal]);
  const tick = async (on: boolean) => {
    if (on && !rollbackConfirmedThisRun) {
      const ok = await confirm({ title: t('chat.edit.rollbackConfirmTitle'), confirmText: t('chat.edit.rollbackConfirm'), tone: 'danger' });
      if (!ok) return;
      rollbackConfirmedThisRun = true;
    }
    setRollback(on);
  };
  const send = async () => {
    if (busy) return;
    setBusy(true);
    const ok = await A.resendEdited(taskId, row.ordinal, segs, rollback);
    setBusy(false);
    if (ok) onClose();
  };
  return (
    <div className="edit-panel" data-testid="edit-panel">
      <Composer
        segments={segs}
        onChange={setSegs}
        onSend={() => void send()}
        onCancel={onClose}
        workspaceId={workspaceId}
        worktreePath={worktreePath}
        cli={cli}
        taskId={taskId}
        placeholder={t('chat.edit.placeholder')}
        dropId={`edit-${taskId}-${row.ordinal}`}
        autoFocus
        sendDisabled={busy}
        footer={
          checkpointsOn ? (
            <>
              <label className="small" title={hasCheckpoint ? t('chat.edit.rollbackTitle') : t('chat.edit.noCheckpoint')}>
                <input type="checkbox" disabled={!hasCheckpoint} checked={rollback} onChange={(e) => void tick(e.target.checked)} /> {t('chat.edit.rollbackCode')}
              </label>
              {asked && !hasCheckpoint ? (
                <span className="muted small" data-testid="edit-no-checkpoint">
                  {row.checkpointError !== undefined ? t('chat.edit.nothingToRollBackWhy', { reason: inWindowLanguage(row.checkpointError) }) : t('chat.edit.nothingToRollBack')}
                </span>
              ) : null}
            </>
          ) : null
        }
      />
      {rollback && filesFailed !== null ? <div className="small error">{t('chat.checkpoint.loadFailed', { msg: filesFailed })}</div> : null}
      {/* In the backend's own direction: what the restore will do to each file. */}
      {rollback && files && files.length > 0 ? (
        <div className="small" data-testid="rollback-files">
          <div className="muted">{t('chat.edit.rollbackWill')}</div>
          <ul className="cp-files">
            {files.map((f) => (
              <li key={f.path}>
                <span className={`cp-status cp-${f.status}`} title={f.status}>{t(undoWordKey(f.status))}</span> {f.path}
              </li>
            ))}
          </ul>
        </div>
      ) : null}
    </div>
  );
}

// The frame re-renders a pane for every event of its task; the chat itself changes once per
// animation frame (when the queued events are applied), so it renders only when its own
// state does.
export const ChatView = memo(function ChatView({ taskId, paneId }: { taskId: number; paneId: string }): ReactNode {
  const t = useT();
  useApp((s) => s.tasksByWs);
  const task = useApp.getState().findTask(taskId);
  const workspaces = useApp((s) => s.workspaces);
  const runState = useTaskViews((v) => v.views[taskId]?.runState ?? 'idle');
  const interrupting = useTaskViews((v) => v.views[taskId]?.interrupting ?? false);
  const historyTick = useTaskViews((v) => v.views[taskId]?.historyTick ?? 0);
  const conv = useChat((s) => s.convs[taskId]) ?? emptyConversation();
  const load = useChat((s) => s.load[taskId] ?? 'idle');
  const key = taskKey(taskId);
  const segments = useChat((s) => s.composers[key]) ?? composerOf(key);
  const [editing, setEditing] = useState<string | null>(null);
  const [forking, setForking] = useState(false);

  useEffect(() => {
    openTask(taskId);
    void reconcileWorktree(taskId);
  }, [taskId]);
  useEffect(() => {
    if (historyTick > 0) void loadHistory(taskId);
  }, [historyTick, taskId]);

  const running = runState !== 'idle';
  // A turn may have entered or left a worktree: check the binding again when it ends.
  const wasRunning = useRef(running);
  useEffect(() => {
    if (wasRunning.current && !running) void reconcileWorktree(taskId);
    wasRunning.current = running;
  }, [running, taskId]);
  // The moment the conversation last moved (an event arrived) or a turn began, for the
  // working row's silence; a turn without a stamped user row counts from when it was seen.
  const [lastEventAt, setLastEventAt] = useState(() => Date.now());
  const [runningSince, setRunningSince] = useState(() => Date.now());
  useEffect(() => setLastEventAt(Date.now()), [conv.version, running]);
  useEffect(() => {
    if (running) setRunningSince(Date.now());
  }, [running]);
  const turnRow = conv.turnStart >= 0 ? conv.rows[conv.turnStart] : undefined;
  const turnStartedAt = turnRow && turnRow.kind === 'user' && turnRow.startedAt !== null && turnRow.endedAt === null ? turnRow.startedAt : runningSince;
  const worktreeMissing = useWindowData((d) => !!d.worktreeMissing[taskId]);
  const cli = String(task?.cli_kind ?? firstFamily());
  const editRow = editing ? conv.rows.find((r) => r.id === editing) : undefined;
  useEffect(() => {
    if (editing && (!editRow || editRow.kind !== 'user')) {
      setEditing(null);
      toast.info(t('chat.edit.invalidated'));
    }
  }, [editing, editRow, t]);

  const userCount = useMemo(() => conv.rows.reduce((n, r) => (r.kind === 'user' ? n + 1 : n), 0), [conv.rows]);
  const checkpointStamp = `${userCount}:${running ? 'running' : 'idle'}`;
  const ctx = useMemo<RowCtx>(
    () => ({ taskId, canRewrite: familyOf(cli)?.rewritesTurns ?? true, running, checkpointStamp, onEdit: (row) => setEditing(row.id) }),
    [taskId, cli, running, checkpointStamp],
  );
  const onFork = useCallback(
    (ordinal: number) => {
      setForking(true);
      void A.forkToNewSession(taskId, ordinal, paneId).finally(() => setForking(false));
    },
    [taskId, paneId],
  );

  const wsId = task?.workspace_id ?? null;
  const worktree = (task?.worktree_path as string | null) ?? null;
  const workspaceId = workspaces.some((w) => w.id === wsId) ? wsId : null;

  return (
    <RowContext.Provider value={ctx}>
      <div className="chat-view" data-testid="chat-view" data-task-id={taskId}>
        {task ? <SettingsBar task={task} usage={conv.usage} /> : null}
        {worktreeMissing && task?.worktree_path ? (
          <div className="chat-notice warn" data-testid="worktree-missing-notice">
            {t('shell.missingWorktree')} <code>{String(task.worktree_path)}</code>
          </div>
        ) : null}
        {load === 'loading' && conv.rows.length === 0 ? <div className="chat-loading muted">{t('chat.loading')}</div> : null}
        {load === 'failed' ? <div className="chat-load-failed muted small">{t('chat.historyFailed', { error: useChat.getState().loadError[taskId] ?? '' })}</div> : null}
        <Conversation
          rows={conv.rows}
          running={running}
          taskId={taskId}
          onFork={onFork}
          forking={forking}
          after={
            <>
              {conv.pending.map((p) => (
                <PendingCard key={p.requestId} taskId={taskId} p={p} />
              ))}
              {running && conv.pending.length === 0 ? (
                <WorkingRow label={interrupting ? t('chat.composer.interrupting') : t('chat.working')} startedAt={turnStartedAt} lastEventAt={lastEventAt} />
              ) : null}
            </>
          }
        />
        {editRow && editRow.kind === 'user' ? (
          <EditPanel taskId={taskId} row={editRow} cli={cli} workspaceId={workspaceId} worktreePath={worktree} onClose={() => setEditing(null)} />
        ) : (
          <TaskComposer
            taskId={taskId}
            segments={segments}
            running={running}
            interrupting={interrupting}
            workspaceId={workspaceId}
            worktreePath={worktree}
            cli={cli}
            awaitingAnswer={conv.pending.length > 0}
          />
        )}
      </div>
    </RowContext.Provider>
  );
});

// The task's composer keeps its rendering to its own inputs, so a streaming turn, which
// changes the conversation every frame, does not render the composer again each time.
const TaskComposer = memo(function TaskComposer({
  taskId,
  segments,
  running,
  interrupting,
  workspaceId,
  worktreePath,
  cli,
  awaitingAnswer,
}: {
  taskId: number;
  segments: ComposerSegment[];
  running: boolean;
  interrupting: boolean;
  workspaceId: number | null;
  worktreePath: string | null;
  cli: string;
  awaitingAnswer: boolean;
}): ReactNode {
  const t = useT();
  const key = taskKey(taskId);
  return (
    <Composer
      segments={segments}
      onChange={(s) => setComposer(key, s)}
      onSend={() => void A.sendComposer(taskId)}
      onStop={() => A.stopTurn(taskId)}
      running={running}
      interrupting={interrupting}
      workspaceId={workspaceId}
      worktreePath={worktreePath}
      cli={cli}
      taskId={taskId}
      placeholder={t('chat.composer.placeholder')}
      dropId={`task-${taskId}`}
      awaitingAnswer={awaitingAnswer}
      footer={
        <ScheduleButton
          taskId={taskId}
          blank={isBlank(segments)}
          message={() => A.messageTexts(composerOf(key))}
          onCreated={(id) => setComposer(taskKey(id), [textSegment('')])}
        />
      }
    />
  );
});

/** The composer of a draft pane: its first message creates the task in the chosen workspace. */
export function DraftComposer({ paneId }: { paneId: string }): ReactNode {
  const t = useT();
  const draft = useApp((s) => s.paneDrafts[paneId]);
  const key = draftKey(paneId);
  const held = useChat((s) => s.composers[key]);
  const segments = held ?? composerOf(key);
  // The pane's stored draft outlives the page and travels with a closed pane that is
  // reopened under a new id: an empty composer takes its text back from there once.
  useEffect(() => {
    if (useChat.getState().composers[key] !== undefined) return;
    const stored = useApp.getState().paneDrafts[paneId]?.segments ?? [];
    const restored = stored.map((seg) => ({ ...seg, id: newSegmentId() }) as ComposerSegment);
    if (restored.some((seg) => seg.kind !== 'text' || seg.text !== '')) setComposer(key, normalize(restored));
  }, [key, paneId]);
  // Every edit (typed, pasted or dropped) is kept in the pane's draft as well.
  useEffect(() => {
    if (held === undefined) return;
    const stored = useApp.getState().paneDrafts[paneId]?.segments;
    const plain = held.map(({ id: _id, ...rest }) => rest);
    if (JSON.stringify(stored) !== JSON.stringify(plain)) useApp.getState().commitDraftText(paneId, plain);
  }, [held, paneId]);
  const [busy, setBusy] = useState(false);
  const send = async () => {
    if (busy) return;
    setBusy(true);
    const segs = segments;
    setComposer(key, [textSegment('')]);
    const ok = await A.createTaskFromDraft(paneId, segs);
    if (!ok) setComposer(key, segs);
    else useApp.getState().resetDraftText(paneId);
    setBusy(false);
  };
  const noWorkspace = !draft || draft.workspaceId === null;
  return (
    <div className="draft-composer">
      <DraftSettings paneId={paneId} />
      {noWorkspace ? <div className="muted small" data-tour="draft-hint">{t('chat.draft.chooseWorkspaceFirst')}</div> : null}
      <Composer
        segments={segments}
        onChange={(s) => setComposer(key, s)}
        onSend={() => void send()}
        workspaceId={draft?.workspaceId ?? null}
        worktreePath={draft?.worktreePath ?? null}
        cli={String(draft?.config?.cli_kind ?? firstFamily())}
        taskId={null}
        placeholder={t('chat.draft.placeholder')}
        dropId={`draft-${paneId}`}
        sendDisabled={noWorkspace || busy}
        autoFocus
        footer={
          noWorkspace ? null : (
            <ScheduleButton
              taskId={null}
              blank={isBlank(segments)}
              message={() => A.messageTexts(segments)}
              ensureTask={async () => (await A.createTaskFromDraftQuietly(paneId))?.id ?? null}
              onCreated={(id) => {
                setComposer(taskKey(id), [textSegment('')]);
                setComposer(key, [textSegment('')]);
                useApp.getState().resetDraftText(paneId);
              }}
            />
          )
        }
      />
    </div>
  );
}
