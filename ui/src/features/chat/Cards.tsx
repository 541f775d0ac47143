// The cards for prompts that wait for the user: a permission request, a plan to approve, an ACP
// agent's choice of options, and the agent's questions. Acting clears the card at once; the
// conversation gets a short note in its place.
import { useEffect, useState, type ReactNode } from 'react';
import { useT } from '../../i18n/useT';
import * as A from './actions';
import { Markdown } from './Markdown';
import type { Pending } from './model';
import { prettyJson, toolSummary } from './toolView';

export interface AcpOption {
  optionId: string;
  name: string;
  kind: string;
}

/** The options of an ACP agent's question, when the input has that form. */
export function acpOptions(p: Pending): AcpOption[] | null {
  if (p.toolName !== 'AskUserQuestion') return null;
  const opts = (p.input as { options?: unknown } | null)?.options;
  if (!Array.isArray(opts) || opts.length === 0) return null;
  const out: AcpOption[] = [];
  for (const o of opts) {
    if (typeof o !== 'object' || o === null) return null;
    const r = o as Record<string, unknown>;
    if (typeof r.optionId !== 'string' || typeof r.name !== 'string') return null;
    out.push({ optionId: r.optionId, name: r.name, kind: typeof r.kind === 'string' ? r.kind : '' });
  }
  return out.some((o) => o.kind.startsWith('allow')) ? out : null;
}

function Waiting({ since }: { since: number }): ReactNode {
  const t = useT();
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const id = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(id);
  }, []);
  const s = Math.max(0, Math.floor((now - since) / 1000));
  return <span className="muted small">{t('chat.card.waiting', { s })}</span>;
}

/** Whether the agent offers to remember an allow for the rest of its session (Codex's MCP tool calls). */
export function offersSessionAllow(p: Pending): boolean {
  return (p.input as { session_allowed?: unknown } | null)?.session_allowed === true;
}

function PermissionCard({ taskId, p }: { taskId: number; p: Pending }): ReactNode {
  const t = useT();
  const [denying, setDenying] = useState(false);
  const [reason, setReason] = useState('');
  return (
    <div className="card card-perm" data-testid="permission-card">
      <div className="card-head">
        <strong>{t('chat.perm.title')}</strong> <code>{p.toolName}</code> <Waiting since={p.since} />
      </div>
      <div className="card-summary">{toolSummary(p.toolName, p.input)}</div>
      <details>
        <summary className="small muted">{t('chat.card.input')}</summary>
        <pre>{prettyJson(p.input)}</pre>
      </details>
      {denying ? (
        <textarea
          className="deny-reason"
          autoFocus
          placeholder={t('chat.perm.denyReasonPlaceholder')}
          value={reason}
          onChange={(e) => setReason(e.target.value)}
        />
      ) : null}
      <div className="card-actions">
        {denying ? (
          <>
            <button className="btn" onClick={() => setDenying(false)}>
              {t('common.cancel')}
            </button>
            <button className="btn-danger" data-testid="perm-confirm-deny" onClick={() => A.denyPermission(taskId, p, reason)}>
              {t('chat.perm.confirmDeny')}
            </button>
          </>
        ) : (
          <>
            <button className="btn" data-testid="perm-deny" onClick={() => setDenying(true)}>
              {t('chat.perm.deny')}
            </button>
            {offersSessionAllow(p) ? (
              <button className="btn" data-testid="perm-allow-session" onClick={() => A.allowPermissionForSession(taskId, p)}>
                {t('chat.perm.allowSession')}
              </button>
            ) : null}
            <button className="btn-primary" data-testid="perm-allow" onClick={() => A.allowPermission(taskId, p)}>
              {t('chat.perm.allow')}
            </button>
          </>
        )}
      </div>
    </div>
  );
}

function PlanCard({ taskId, p }: { taskId: number; p: Pending }): ReactNode {
  const t = useT();
  const plan = (p.input as { plan?: unknown } | null)?.plan;
  return (
    <div className="card card-plan" data-testid="plan-card">
      <div className="card-head">
        <strong>{t('chat.plan.title')}</strong> <Waiting since={p.since} />
      </div>
      <div className="plan-body">
        <Markdown text={typeof plan === 'string' ? plan : prettyJson(p.input)} />
      </div>
      <div className="card-actions">
        <button className="btn" onClick={() => A.denyPlan(taskId, p)}>
          {t('chat.plan.denyReplanning')}
        </button>
        <button className="btn" onClick={() => void A.approvePlan(taskId, p, 'default')}>
          {t('chat.plan.approveStep')}
        </button>
        <button className="btn-primary" onClick={() => void A.approvePlan(taskId, p, 'acceptEdits')}>
          {t('chat.plan.approveAuto')}
        </button>
      </div>
    </div>
  );
}

function AcpCard({ taskId, p, options }: { taskId: number; p: Pending; options: AcpOption[] }): ReactNode {
  const t = useT();
  const allow = options.filter((o) => o.kind.startsWith('allow'));
  const reject = options.find((o) => o.kind.startsWith('reject'));
  const [choice, setChoice] = useState(allow[0]?.optionId ?? '');
  const title = (p.input as { title?: unknown; question?: unknown } | null) ?? {};
  const text = typeof title.question === 'string' ? title.question : typeof title.title === 'string' ? title.title : '';
  return (
    <div className="card card-acp" data-testid="acp-card">
      <div className="card-head">
        <strong>{t('chat.acp.title')}</strong> <Waiting since={p.since} />
      </div>
      {text ? <div className="card-summary">{text}</div> : null}
      {allow.map((o) => (
        <label key={o.optionId} className="choice">
          <input type="radio" name={`acp-${p.requestId}`} checked={choice === o.optionId} onChange={() => setChoice(o.optionId)} /> {o.name}
        </label>
      ))}
      <div className="card-actions">
        {reject ? (
          <button className="btn" onClick={() => A.chooseAcpOption(taskId, p, reject.optionId, reject.name, true)}>
            {reject.name}
          </button>
        ) : null}
        <button
          className="btn-primary"
          disabled={!choice}
          onClick={() => A.chooseAcpOption(taskId, p, choice, allow.find((o) => o.optionId === choice)?.name ?? choice, false)}
        >
          {t('common.confirm')}
        </button>
      </div>
    </div>
  );
}

interface Question {
  question: string;
  header?: string;
  multiSelect?: boolean;
  options: Array<{ label: string; description?: string }>;
}

export function readQuestions(q: unknown): Question[] {
  if (!Array.isArray(q)) return [];
  return q
    .filter((x): x is Record<string, unknown> => typeof x === 'object' && x !== null)
    .map((x) => ({
      question: typeof x.question === 'string' ? x.question : '',
      header: typeof x.header === 'string' ? x.header : undefined,
      multiSelect: x.multiSelect === true,
      options: Array.isArray(x.options)
        ? (x.options as unknown[])
            .filter((o): o is Record<string, unknown> => typeof o === 'object' && o !== null && typeof (o as { label?: unknown }).label === 'string')
            .map((o) => ({ label: o.label as string, description: typeof o.description === 'string' ? o.description : undefined }))
        : [],
    }));
}

/** Answers keyed by question text: a chosen label, the user's own words, or several of them. */
export function buildAnswers(qs: Question[], picked: Record<string, string[]>, other: Record<string, string>): Record<string, string | string[]> {
  const out: Record<string, string | string[]> = {};
  for (const q of qs) {
    const own = (other[q.question] ?? '').trim();
    const values = [...(picked[q.question] ?? []), ...(own ? [own] : [])];
    if (values.length === 0) continue;
    out[q.question] = q.multiSelect || values.length > 1 ? values : values[0]!;
  }
  return out;
}

function QuestionCard({ taskId, p }: { taskId: number; p: Pending }): ReactNode {
  const t = useT();
  const qs = readQuestions(p.questions);
  const [picked, setPicked] = useState<Record<string, string[]>>({});
  const [other, setOther] = useState<Record<string, string>>({});
  const toggle = (q: Question, label: string) =>
    setPicked((s) => {
      const cur = s[q.question] ?? [];
      const next = q.multiSelect ? (cur.includes(label) ? cur.filter((x) => x !== label) : [...cur, label]) : [label];
      return { ...s, [q.question]: next };
    });
  const answers = buildAnswers(qs, picked, other);
  return (
    <div className="card card-question" data-testid="question-card">
      <div className="card-head">
        <strong>{t('chat.question.title')}</strong> <Waiting since={p.since} />
      </div>
      {qs.map((q, qi) => (
        <div key={qi} className="question">
          {q.header ? <div className="muted small">{q.header}</div> : null}
          <div className="question-text">{q.question}</div>
          {q.options.map((o) => (
            <label key={o.label} className="choice" title={o.description}>
              <input type={q.multiSelect ? 'checkbox' : 'radio'} name={`q-${p.requestId}-${qi}`} checked={(picked[q.question] ?? []).includes(o.label)} onChange={() => toggle(q, o.label)} />{' '}
              {o.label}
              {o.description ? <span className="muted small"> — {o.description}</span> : null}
            </label>
          ))}
          <input className="question-other" placeholder={t('chat.question.otherPlaceholder')} value={other[q.question] ?? ''} onChange={(e) => setOther((s) => ({ ...s, [q.question]: e.target.value }))} />
        </div>
      ))}
      <div className="card-actions">
        <button className="btn" onClick={() => A.discussQuestion(taskId, p, answers)}>
          {t('chat.question.discuss')}
        </button>
        <button className="btn-primary" data-testid="question-submit" disabled={Object.keys(answers).length === 0} onClick={() => A.answerQuestion(taskId, p, answers)}>
          {t('chat.question.submit')}
        </button>
      </div>
    </div>
  );
}

export function PendingCard({ taskId, p }: { taskId: number; p: Pending }): ReactNode {
  if (p.type === 'question') return <QuestionCard taskId={taskId} p={p} />;
  if (p.toolName === 'ExitPlanMode') return <PlanCard taskId={taskId} p={p} />;
  const acp = acpOptions(p);
  if (acp) return <AcpCard taskId={taskId} p={p} options={acp} />;
  return <PermissionCard taskId={taskId} p={p} />;
}
