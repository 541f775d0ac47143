// One view per conversation row. Each is memoised on its row object, and the views that show
// state beside the row (a sub-agent's nested rows, a workflow run) select just that slice of
// the store, so a streamed fragment re-renders only the row it grew.
import { Icon } from '../../services/icons';
import { createContext, memo, useContext, useEffect, useMemo, useState, type ReactNode } from 'react';
import { useApp } from '../../services/store';
import { familyOf, firstFamily } from '../../services/families';
import { taskViews } from '../../services/taskViews';
import { useT } from '../../i18n/useT';
import { chatApi, type GitFileChange } from './api';
import { DiffLines, parseUnified } from './DiffView';
import { changeSinceMessage, diffSinceMessage } from './checkpointView';
import { Markdown } from './Markdown';
import type { AskedAnswer, Row, SubAgentChange, WorkflowRun } from './model';
import { fromHistory, settleUndecided } from './reducer';
import type { ComposerSegment } from './segments';
import { useChat } from './store';
import { editDiffs, MAX_DIFF_LINES, prettyJson, questionOutcome, sendTargetOf, todosOf, toolSummary, type QuestionOutcome } from './toolView';
import { t as tGlobal } from '../../i18n';
import { statusWordKey } from '../git/rules';
import { inWindowLanguage, shownQuestionRow, shownToolOutput } from '../../services/backendTexts';
import { errorText, invoke } from '../../services/api';
import { toast } from '../../services/toasts';
import { loginProviderOf } from '../providers/model';

export interface RowCtx {
  taskId: number;
  /** Editing and forking are offered (an idle task of a family that can roll back). */
  canRewrite: boolean;
  running: boolean;
  /** Changes when a checkpoint may have been taken or pruned: a message sent, a turn ended. */
  checkpointStamp: string;
  onEdit(row: Extract<Row, { kind: 'user' }>): void;
}

export const RowContext = createContext<RowCtx>({ taskId: -1, canRewrite: false, running: false, checkpointStamp: '', onEdit: () => {} });

const OUTPUT_PREVIEW = 6000;

export function duration(ms: number): string {
  const s = Math.max(0, Math.round(ms / 1000));
  return s < 60 ? `${s}s` : `${Math.floor(s / 60)}m${s % 60}s`;
}

/** After this long without an event, a running turn says how long the agent has been silent. */
export const SILENCE_NOTICE_MS = 30_000;

/** What the working row of a running turn says besides "working": the time since the turn began, and the silence once it is long. */
export function workingStatus(now: number, startedAt: number, lastEventAt: number): { elapsed: string; silent: string | null } {
  const quiet = now - lastEventAt;
  return { elapsed: duration(now - startedAt), silent: quiet >= SILENCE_NOTICE_MS ? duration(quiet) : null };
}

/** The working row of a running turn, ticking once a second. */
export function WorkingRow({ label, startedAt, lastEventAt }: { label: string; startedAt: number; lastEventAt: number }): ReactNode {
  const t = useT();
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);
  const s = workingStatus(Math.max(now, lastEventAt), startedAt, lastEventAt);
  return (
    <div className="working" data-testid="working">
      <span className="spinner" /> {label}
      <span className="working-elapsed muted" data-testid="working-elapsed"> · {t('chat.working.elapsed', { time: s.elapsed })}</span>
      {s.silent ? (
        <span className="working-silent" data-testid="working-silent"> · {t('chat.working.silent', { time: s.silent })}</span>
      ) : null}
    </div>
  );
}

// Segments of a user message.

export function SegmentChips({ segments }: { segments: ComposerSegment[] }): ReactNode {
  return (
    <>
      {segments.map((s) => {
        switch (s.kind) {
          case 'text':
            return (
              <span key={s.id} className="seg-text">
                {s.text}
              </span>
            );
          case 'file':
            return (
              <span key={s.id} className="chip chip-file" title={s.absPath}>
                @{s.name}
              </span>
            );
          case 'cmd':
            return (
              <span key={s.id} className="chip chip-cmd">
                /{s.name}
              </span>
            );
          case 'image':
            return s.preview ? <img key={s.id} className="chip-image" src={s.preview} alt={s.mime} /> : <span key={s.id} className="chip">[{s.mime}]</span>;
          case 'audio':
            return (
              <span key={s.id} className="chip chip-audio" title={s.absPath}>
                <Icon name="mic" size={12} /> {s.transcript || s.name}
              </span>
            );
          case 'web_element':
            return (
              <span key={s.id} className="chip chip-web" title={s.block}>
                [{s.title || s.url}] &lt;{s.tag}&gt;
              </span>
            );
        }
      })}
    </>
  );
}

// Code checkpoints under a user message.

// One answer per task and stamp, shared by all the task's user rows. The checkpoint of a message
// is taken while its send runs, after the row appeared, so the list is asked again when the stamp
// moves on (the turn ended) rather than kept from the row's first look.
const ordinalCache = new Map<number, { stamp: string; list: Promise<number[]> }>();

export function checkpointOrdinals(taskId: number, stamp: string): Promise<number[]> {
  const held = ordinalCache.get(taskId);
  if (held && held.stamp === stamp) return held.list;
  const list = chatApi.checkpointOrdinals(taskId).catch(() => [] as number[]);
  ordinalCache.set(taskId, { stamp, list });
  return list;
}

function CheckpointFiles({ taskId, ordinal }: { taskId: number; ordinal: number }): ReactNode {
  const t = useT();
  const statusText = (status: string, untracked: boolean) => {
    const key = statusWordKey(status, untracked);
    return key ? t(key) : status;
  };
  const [files, setFiles] = useState<GitFileChange[] | null>(null);
  const [failed, setFailed] = useState<string | null>(null);
  const [open, setOpen] = useState<string | null>(null);
  const [diff, setDiff] = useState<string>('');
  useEffect(() => {
    setFailed(null);
    // A comparison that fails is said so: an empty list would read "no changes since".
    chatApi.checkpointDiffFiles(taskId, ordinal).then((list) => setFiles(list.map(changeSinceMessage)), (e) => setFailed(errorText(e)));
  }, [taskId, ordinal]);
  const show = (path: string) => {
    if (open === path) return setOpen(null);
    setOpen(path);
    setDiff('');
    chatApi.checkpointFileDiff(taskId, ordinal, path).then((text) => setDiff(diffSinceMessage(text)), (e) => setDiff(String(e)));
  };
  if (failed !== null) return <div className="small error" data-testid="checkpoint-files-failed">{t('chat.checkpoint.loadFailed', { msg: failed })}</div>;
  if (files === null) return <div className="muted small">{t('chat.loading')}</div>;
  if (files.length === 0) return <div className="muted small">{t('chat.checkpoint.noChanges')}</div>;
  return (
    <ul className="cp-files" data-testid="checkpoint-files">
      {files.map((f) => (
        <li key={f.path}>
          <button className="btn link small" onClick={() => show(f.path)}>
            <span className={`cp-status cp-${f.status}`} title={f.status}>{statusText(f.status, f.isUntracked)}</span> {f.path} <span className="diff-add">+{f.insertions}</span> <span className="diff-del">-{f.deletions}</span>
          </button>
          {open === f.path ? diff ? <DiffLines lines={parseUnified(diff)} /> : <div className="muted small">{t('chat.loading')}</div> : null}
        </li>
      ))}
    </ul>
  );
}

// Rows.

const UserRow = memo(function UserRow({ row }: { row: Extract<Row, { kind: 'user' }> }): ReactNode {
  const t = useT();
  const ctx = useContext(RowContext);
  const checkpointsOn = useApp((s) => s.codeCheckpointsEnabled);
  const [hasCheckpoint, setHasCheckpoint] = useState(false);
  const [showFiles, setShowFiles] = useState(false);
  useEffect(() => {
    if (!checkpointsOn || ctx.taskId < 0) return;
    let live = true;
    void checkpointOrdinals(ctx.taskId, ctx.checkpointStamp).then((list) => live && setHasCheckpoint(list.includes(row.ordinal)));
    return () => {
      live = false;
    };
  }, [checkpointsOn, ctx.taskId, ctx.checkpointStamp, row.ordinal]);
  const copy = () => void navigator.clipboard?.writeText(row.text);
  return (
    <div className="row-user" data-testid="row-user" data-ordinal={row.ordinal}>
      <div className="bubble">{row.segments.length > 0 ? <SegmentChips segments={row.segments} /> : row.text}</div>
      <div className="row-actions">
        {row.scheduled ? <span className="muted small">{t('chat.scheduledMark')}</span> : null}
        <button className="btn link small" onClick={copy}>
          {t('common.copy')}
        </button>
        {ctx.canRewrite && !ctx.running ? (
          <button className="btn link small" data-testid="edit-user" onClick={() => ctx.onEdit(row)}>
            {t('common.edit')}
          </button>
        ) : null}
        {hasCheckpoint ? (
          <button className="btn link small" onClick={() => setShowFiles((v) => !v)}>
            {t('chat.checkpoint.changedFiles')}
          </button>
        ) : null}
      </div>
      {row.checkpointError !== undefined ? (
        <div className="muted small cp-failed" data-testid="checkpoint-failed">
          {t('chat.checkpoint.failed', { reason: inWindowLanguage(row.checkpointError) })}
        </div>
      ) : null}
      {showFiles ? <CheckpointFiles taskId={ctx.taskId} ordinal={row.ordinal} /> : null}
    </div>
  );
});

const ThinkingRow = memo(function ThinkingRow({ row }: { row: Extract<Row, { kind: 'thinking' }> }): ReactNode {
  const t = useT();
  const [open, setOpen] = useState(false);
  const span = row.startedAt !== undefined && row.endedAt !== undefined ? ` · ${duration(row.endedAt - row.startedAt)}` : '';
  // The body is parsed only once the block is opened: most thinking is never read.
  return (
    <details className="row-thinking" data-testid="row-thinking" open={open} onToggle={(e) => setOpen((e.currentTarget as HTMLDetailsElement).open)}>
      <summary>
        {t('chat.thinking')}
        {span}
        <span className="thinking-preview">{row.text.slice(-120).replace(/\s+/g, ' ')}</span>
      </summary>
      {open ? (
        <div className="thinking-body">
          <Markdown text={row.text} />
        </div>
      ) : null}
    </details>
  );
});

function Output({ text, isError }: { text: string; isError: boolean }): ReactNode {
  const t = useT();
  const [all, setAll] = useState(false);
  const shown = shownToolOutput(text, isError);
  const long = shown.length > OUTPUT_PREVIEW;
  return (
    <div className={`tool-output${isError ? ' error' : ''}`}>
      <pre>{long && !all ? shown.slice(0, OUTPUT_PREVIEW) + '\n…' : shown}</pre>
      {long ? (
        <button className="btn link small" onClick={() => setAll((v) => !v)}>
          {all ? t('chat.tool.showLess') : t('chat.tool.showAll', { n: shown.length })}
        </button>
      ) : null}
    </div>
  );
}

function ToolInput({ name, input }: { name: string; input: unknown }): ReactNode {
  const diffs = useMemo(() => editDiffs(name, input), [name, input]);
  const todos = useMemo(() => todosOf(name, input), [name, input]);
  if (diffs) {
    return (
      <>
        {diffs.map((d, i) => (
          <DiffLines key={i} lines={d.length > MAX_DIFF_LINES ? [...d.slice(0, MAX_DIFF_LINES), { sign: '@', text: `… ${d.length - MAX_DIFF_LINES} …` }] : d} />
        ))}
      </>
    );
  }
  if (todos) {
    return (
      <ul className="todos">
        {todos.map((td, i) => (
          <li key={i} className={`todo-${td.status}`}>
            <Icon name={td.status === 'completed' ? 'todoDone' : td.status === 'in_progress' ? 'todoActive' : 'todo'} /> {td.content}
          </li>
        ))}
      </ul>
    );
  }
  const cmd = (name === 'Bash' || name === 'PowerShell') && typeof (input as { command?: unknown })?.command === 'string' ? (input as { command: string }).command : null;
  return <pre className="tool-input">{cmd !== null ? `$ ${cmd}` : prettyJson(input)}</pre>;
}

const sendTargetCache = new Map<string, Promise<string | null>>();

function SendTargetButton({ taskId, to }: { taskId: number; to: string }): ReactNode {
  const t = useT();
  const [target, setTarget] = useState<string | null>(null);
  useEffect(() => {
    const known = (taskViews.getState().bgTasks[taskId] ?? []).find((b) => b.name === to || b.bgTaskId === to);
    if (known?.toolUseId) {
      setTarget(known.toolUseId);
      return;
    }
    const key = `${taskId}:${to}`;
    let p = sendTargetCache.get(key);
    if (!p) {
      p = chatApi.resolveSendTarget(taskId, to).catch(() => null);
      sendTargetCache.set(key, p);
    }
    let live = true;
    void p.then((id) => live && setTarget(id));
    return () => {
      live = false;
    };
  }, [taskId, to]);
  if (!target) return null;
  const jump = () => {
    const el = document.querySelector<HTMLElement>(`[data-tool-use-id="${CSS.escape(target)}"]`);
    if (!el) return;
    if (el instanceof HTMLDetailsElement) el.open = true;
    el.scrollIntoView({ block: 'center', behavior: 'smooth' });
    el.classList.add('flash');
    setTimeout(() => el.classList.remove('flash'), 1200);
  };
  return (
    <button className="btn link small" data-testid="send-target" onClick={jump}>
      {t('chat.tool.jumpToRecipient')}
    </button>
  );
}

function WorkflowPanel({ run, taskId }: { run: WorkflowRun; taskId: number }): ReactNode {
  const t = useT();
  const [agent, setAgent] = useState<string | null>(null);
  const [rows, setRows] = useState<Row[] | null>(null);
  const open = (agentId: string) => {
    if (agent === agentId) return setAgent(null);
    setAgent(agentId);
    setRows(null);
    chatApi.workflowAgentTranscript(taskId, agentId).then(
      // No card of a workflow's agent waits in the window: a question it left unanswered lapsed.
      (entries) => setRows(settleUndecided(fromHistory(entries, tGlobal).rows)),
      () => setRows([]),
    );
  };
  return (
    <div className="workflow" data-testid="workflow-run">
      <div className="workflow-head">
        <strong>{run.name}</strong> <span className={`badge status-${run.status}`}>{run.status}</span>
        {run.usage ? <span className="muted small"> {t('chat.workflow.usage', { tokens: run.usage.total_tokens, tools: run.usage.tool_uses })}</span> : null}
      </div>
      {run.summary ? <div className="muted small">{run.summary}</div> : null}
      {run.phases.map((ph) => (
        <div key={ph.index} className="workflow-phase">
          <div className="small">
            {ph.index}. {ph.title}
          </div>
          <ul>
            {run.agents
              .filter((a) => a.phaseIndex === ph.index)
              .map((a) => (
                <li key={`${a.index}-${a.label}`}>
                  <button className="btn link small" disabled={!a.agentId} onClick={() => a.agentId && open(a.agentId)}>
                    <span className={`badge status-${a.state}`}>{a.state}</span> {a.label}
                    {a.model ? <span className="muted"> · {a.model}</span> : null}
                  </button>
                  {agent && agent === a.agentId ? rows === null ? <div className="muted small">{t('chat.loading')}</div> : <RowList rows={rows} /> : null}
                </li>
              ))}
          </ul>
        </div>
      ))}
      {run.result ? (
        <details>
          <summary>{t('chat.workflow.result')}</summary>
          <Markdown text={run.result} />
        </details>
      ) : null}
    </div>
  );
}

/** A duration to the nearest whole second: "45s" below a minute, "2m 5s" from one on. */
export function formatSubAgentDuration(ms: number): string {
  const s = Math.round(ms / 1000);
  return s < 60 ? `${s}s` : `${Math.floor(s / 60)}m ${s % 60}s`;
}

function SubAgentChanges({ changes }: { changes: SubAgentChange[] }): ReactNode {
  const last = changes[changes.length - 1]!;
  const Own = last.family === undefined ? undefined : familyOf(last.family)?.chatTask?.SubAgentCard;
  if (Own) return <Own changes={changes} />;
  // A state change carries only what changed (dsh names the agent's preset once, when it
  // is created): the card keeps the latest value each field had.
  const latest = <K extends keyof SubAgentChange>(key: K): SubAgentChange[K] | undefined => {
    for (let i = changes.length - 1; i >= 0; i--) if (changes[i]![key] !== undefined) return changes[i]![key];
    return undefined;
  };
  return (
    <div className="subagent" data-testid="subagent-card" data-status={last.status}>
      <span className={`badge status-${last.status}`}>{last.status}</span> {latest('agentType') ?? ''} {latest('description') ?? last.agentId}
      {last.tokens !== undefined ? <span className="muted small"> · {last.tokens} tok</span> : null}
      {last.error ? <div className="error small">{last.error}</div> : null}
      {last.result ? <Markdown text={last.result} /> : null}
    </div>
  );
}

const EMPTY: Row[] = [];

// The row context changes when a turn starts or ends; a tool card only needs its task, so
// the end of a long turn does not render every mounted tool card again.
const ToolRow = memo(function ToolRow({ row }: { row: Extract<Row, { kind: 'tool' }> }): ReactNode {
  const { taskId } = useContext(RowContext);
  return <ToolCard row={row} taskId={taskId} />;
});

const ToolCard = memo(function ToolCard({ row, taskId }: { row: Extract<Row, { kind: 'tool' }>; taskId: number }): ReactNode {
  const t = useT();
  const nested = useChat((s) => s.convs[taskId]?.nested[row.toolUseId] ?? EMPTY);
  const run = useChat((s) => s.convs[taskId]?.workflows[row.toolUseId]);
  const changes = useChat((s) => s.convs[taskId]?.subAgents[row.toolUseId]);
  const [open, setOpen] = useState(false);
  const summary = toolSummary(row.name, row.input);
  const target = sendTargetOf(row.name, row.input);
  const mark =
    row.status === 'running' ? (
      <span className="spinner" aria-label={t('chat.tool.running')} />
    ) : row.status === 'ended' ? (
      <span className="tool-ended" aria-label={t('chat.tool.ended')} />
    ) : row.status === 'error' ? (
      <Icon name="failed" />
    ) : (
      <Icon name="done" />
    );
  return (
    <details className={`row-tool status-${row.status}`} data-tool-use-id={row.toolUseId} data-testid="row-tool" open={open} onToggle={(e) => setOpen((e.currentTarget as HTMLDetailsElement).open)}>
      <summary>
        <span className="tool-mark">{mark}</span>
        <span className="tool-name">{row.name}</span>
        <span className="tool-summary">{summary}</span>
        {nested.length > 0 ? <span className="muted small">{t('chat.tool.steps', { n: nested.length })}</span> : null}
      </summary>
      {open ? (
        <div className="tool-body">
          <ToolInput name={row.name} input={row.input} />
          {row.result !== null ? <Output text={row.result} isError={row.isError} /> : <div className="muted small">{t('chat.tool.running')}</div>}
          {target ? <SendTargetButton taskId={taskId} to={target} /> : null}
        </div>
      ) : null}
      {run ? <WorkflowPanel run={run} taskId={taskId} /> : null}
      {changes && changes.length > 0 ? <SubAgentChanges changes={changes} /> : null}
      {open && nested.length > 0 ? (
        <div className="nested">
          <RowList rows={nested} />
        </div>
      ) : null}
    </details>
  );
});

/** A CLI without a login: its providers page, and its login started from here. */
function LoginActions(): ReactNode {
  const t = useT();
  const { taskId } = useContext(RowContext);
  const [busy, setBusy] = useState(false);
  const provider = () => loginProviderOf(String(useApp.getState().findTask(taskId)?.cli_kind ?? firstFamily()));
  const open = () => {
    const id = provider();
    if (id) useApp.getState().showProvider(id);
    else useApp.getState().openSettings('modelProviders');
  };
  const login = async () => {
    const id = provider();
    if (!id) return open();
    setBusy(true);
    try {
      const r = await invoke<{ ok: boolean; message: string | null }>('provider_oauth_login', { providerId: id });
      if (r.ok) toast.success(t('chat.notLoggedIn.done'));
      else toast.error(t('chat.notLoggedIn.failed'), r.message ?? undefined);
    } catch (e) {
      toast.error(t('chat.notLoggedIn.failed'), errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="row-note-actions">
      <button type="button" className="btn" data-testid="login-open-providers" onClick={open}>
        {t('chat.notLoggedIn.providers')}
      </button>
      <button type="button" className="btn primary" data-testid="login-start" disabled={busy} onClick={() => void login()}>
        {busy ? t('chat.notLoggedIn.loggingIn') : t('chat.notLoggedIn.login')}
      </button>
    </div>
  );
}

/** A CLI that was not found: where it is installed (or its path set), and where it was looked for. */
function CliMissingActions({ detail, configured }: { detail: string; configured: boolean }): ReactNode {
  const t = useT();
  const places = detail.split(', ').filter((p) => p !== '');
  return (
    <>
      <div className="row-note-actions">
        <button type="button" className="btn primary" data-testid="cli-missing-open-deps" onClick={() => useApp.getState().openSettings('dependencies')}>
          {t('chat.cliMissing.openDeps')}
        </button>
        {configured ? (
          <button type="button" className="btn" data-testid="cli-missing-open-general" onClick={() => useApp.getState().openSettings('general')}>
            {t('chat.cliMissing.openGeneral')}
          </button>
        ) : null}
      </div>
      <details className="row-note-detail" data-testid="cli-missing-searched">
        <summary>{t('chat.cliMissing.searched')}</summary>
        <ul>
          {places.map((p, i) => (
            <li key={i}>
              <code>{p}</code>
            </li>
          ))}
        </ul>
      </details>
    </>
  );
}

// A settled question reads as the note that took its card's place in the live chat.
const QUESTION_NOTES: Record<QuestionOutcome, string> = {
  answered: 'chat.question.answered',
  discussed: 'chat.question.discussed',
  expired: 'chat.question.expired',
};

/** A question row whose answers came apart: a line each, its answers listed as the window's language lists them. */
const answersText = (answers: readonly AskedAnswer[], separator: string) => answers.map((a) => `${a.question} → ${a.answers.join(separator)}`).join('\n');

export const RowView = memo(function RowView({ row }: { row: Row }): ReactNode {
  const t = useT();
  switch (row.kind) {
    case 'user':
      return <UserRow row={row} />;
    case 'assistant':
      return (
        <div className="row-assistant" data-testid="row-assistant">
          <Markdown text={row.text} />
        </div>
      );
    case 'thinking':
      return <ThinkingRow row={row} />;
    case 'tool':
      return <ToolRow row={row} />;
    case 'ask':
      // A question still waiting is shown as its card instead; a row is one that was settled.
      // Until the program has said which, a row without an answer claims neither.
      if (row.undecided) return null;
      return (
        <div className="row-ask" data-testid="row-ask">
          <div className="muted small" data-testid="row-ask-outcome">
            {t(QUESTION_NOTES[questionOutcome(row.text)])}
          </div>
          <pre>{row.answers ? answersText(row.answers, t('chat.question.answerSeparator')) : shownQuestionRow(row.text)}</pre>
        </div>
      );
    case 'note':
      return (
        <div className={`row-note${row.level === 'error' ? ' error' : ''}`} data-testid="row-note">
          {inWindowLanguage(row.text)}
          {row.action === 'login' ? <LoginActions /> : null}
          {row.action === 'cli' ? <CliMissingActions detail={row.detail ?? ''} configured={row.configured === true} /> : null}
        </div>
      );
    case 'context':
      return (
        <details className="row-context">
          <summary>
            {inWindowLanguage(row.label)} <span className="muted small">{row.source}</span>
          </summary>
          {row.items.map((it, i) => (
            <div key={i}>
              <strong className="small">{it.name}</strong>
              <pre>{it.text}</pre>
            </div>
          ))}
          {row.items.length === 0 ? <pre>{row.text}</pre> : null}
        </details>
      );
    case 'injected':
      return (
        <div className="row-injected">
          <span className="muted small">{t('chat.injected')}</span> {row.text}
        </div>
      );
  }
});

export function RowList({ rows }: { rows: Row[] }): ReactNode {
  return (
    <>
      {rows.map((r) => (
        <RowView key={r.id} row={r} />
      ))}
    </>
  );
}

export function TurnFooter({
  userRow,
  taskId,
  onFork,
  forking,
  onShare,
}: {
  userRow: Extract<Row, { kind: 'user' }> | null;
  taskId: number;
  onFork: (ordinal: number) => void;
  forking: boolean;
  onShare?: () => void;
}): ReactNode {
  const t = useT();
  const ctx = useContext(RowContext);
  if (!userRow || taskId < 0) return null;
  const span = userRow.startedAt !== null && userRow.endedAt !== null ? duration(userRow.endedAt - userRow.startedAt) : null;
  return (
    <div className="turn-footer" data-testid="turn-footer">
      {span ? <span className="muted small">{span}</span> : null}
      {ctx.canRewrite ? (
        <button className="btn link small" disabled={forking} data-testid="fork" onClick={() => onFork(userRow.ordinal)}>
          {t('chat.fork.action')}
        </button>
      ) : null}
      {onShare ? (
        <button className="btn link small" data-testid="share-turn" onClick={onShare}>
          {t('share.bar.share')}
        </button>
      ) : null}
    </div>
  );
}
