// The card dialog: a new card or an existing one with its fields, confirmation of a card
// in review, its dependencies and its comments.
import { useEffect, useMemo, useState, type ReactNode } from 'react';
import { useT } from '../../i18n/useT';
import { useApp } from '../../services/store';
import { toast } from '../../services/toasts';
import { confirm } from '../../services/confirm';
import { api, errorText } from '../../services/api';
import { boardApi, type BoardCard, type BoardComment, type CardInput, type Column, type Priority } from './api';
import { COLUMNS, foldTranscript, type TranscriptItem } from './model';
import { refreshBoard, useBoard } from './store';
import { agentFields, applyAgentToTask, fieldValue, withField } from './agent';
import { familyIds, familyOf, firstFamily } from '../../services/families';
import { choiceLabel } from '../chat/Select';


function inputOf(card: BoardCard): CardInput {
  return {
    title: card.title,
    description: card.description,
    column: card.column,
    priority: card.priority,
    dueDate: card.dueDate,
    tags: card.tags,
    workspaceId: card.workspaceId,
    useWorktree: card.useWorktree,
    cliKind: card.cliKind,
    cliConfig: card.cliConfig,
  };
}

export function CardDialog({ which, onClose }: { which: 'new' | number; onClose: () => void }): ReactNode {
  const t = useT();
  const workspaces = useApp((s) => s.workspaces);
  const cards = useBoard((s) => s.cards);
  const card = which === 'new' ? null : (cards.find((c) => c.id === which) ?? null);
  const [form, setForm] = useState<CardInput>(() =>
    card
      ? inputOf(card)
      : { title: '', description: '', column: 'planning', priority: 'medium', dueDate: null, tags: [], workspaceId: workspaces[0]?.id ?? 0, useWorktree: false, cliKind: firstFamily(), cliConfig: null },
  );
  const [tagText, setTagText] = useState('');
  const [depText, setDepText] = useState('');
  const [comment, setComment] = useState('');
  const [comments, setComments] = useState<BoardComment[]>([]);
  const set = (patch: Partial<CardInput>) => setForm((f) => ({ ...f, ...patch }));
  // The agent settings: the card's own, or the default for new tasks until one is changed.
  const [agent, setAgent] = useState<Record<string, unknown> | null>(card?.cliConfig ?? null);
  const [inherited, setInherited] = useState(!card?.cliConfig);
  // The family's own selectors of the card's agent settings, around the plain ones.
  const familyCard = familyOf(form.cliKind)?.card;
  const saveAgent = (patch: Record<string, unknown>) => {
    setAgent({ ...agent, ...patch });
    setInherited(false);
  };
  useEffect(() => {
    if (!inherited || agent) return;
    boardApi.newTaskConfig().then(setAgent, (e) => toast.error(errorText(e)));
  }, [inherited, agent]);

  const cardId = card?.id ?? null;
  const [transcript, setTranscript] = useState<TranscriptItem[]>([]);
  useEffect(() => {
    if (!card || card.taskId === null) return;
    boardApi.history(card.taskId).then((h) => setTranscript(foldTranscript(h)), (e) => toast.error(errorText(e)));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [cardId, card?.taskId, card?.column]);
  const openInPane = (taskId: number) => {
    const s = useApp.getState();
    s.setView('workspace');
    // Without room for another pane the refusal says so; the selected pane keeps what it shows.
    if (!s.splitPane(s.selectedPaneId, 'row')) return;
    useApp.getState().loadTaskIntoPane(useApp.getState().selectedPaneId, taskId);
    onClose();
  };
  const reloadComments = () => {
    if (cardId !== null) boardApi.listComments(cardId).then(setComments, (e) => toast.error(errorText(e)));
  };
  useEffect(reloadComments, [cardId, card?.queuedComments]);
  // A worktree that is gone is let go: the task runs in the workspace, the card without one.
  const [released, setReleased] = useState(false);
  useEffect(() => {
    if (!card || card.taskId === null || !card.taskWorktreePath) return;
    const taskId = card.taskId;
    void (async () => {
      try {
        const r = await api.reconcileTaskWorktree(taskId);
        if (r.worktreeStatus !== 'missing') return;
        await api.setTaskWorktree(taskId, null);
        await boardApi.updateCard(card.id, { ...inputOf(card), useWorktree: false });
        setForm((f) => ({ ...f, useWorktree: false }));
        setReleased(true);
        await refreshBoard();
      } catch (e) {
        toast.error(errorText(e));
      }
    })();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [cardId]);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && onClose();
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);

  const run = async (f: () => Promise<unknown>, done?: string) => {
    try {
      await f();
      if (done) toast.success(done);
      await refreshBoard();
      return true;
    } catch (e) {
      toast.error(errorText(e));
      return false;
    }
  };

  const save = async () => {
    const title = form.title.trim();
    if (!title) return toast.error(t('board.titleRequired'));
    if (!workspaces.some((w) => w.id === form.workspaceId)) return toast.error(t('board.workspaceRequired'));
    const cliConfig: Record<string, unknown> | null = !inherited && agent ? { ...agent, cli_kind: form.cliKind } : null;
    const input: CardInput = { ...form, title, dueDate: form.dueDate ? form.dueDate : null, cliConfig };
    if (!card) {
      const ok = await run(() => boardApi.createCard(input));
      if (ok) onClose();
      return;
    }
    const taskId = card.taskId;
    await run(async () => {
      await boardApi.updateCard(card.id, input);
      // The card's task takes the same agent settings.
      if (taskId !== null && cliConfig) await applyAgentToTask(taskId, form.cliKind, cliConfig);
    }, t('board.saved'));
  };

  const remove = async () => {
    if (!card) return;
    if (!(await confirm({ title: t('board.deleteTitle'), description: t('board.deleteBody'), tone: 'danger' }))) return;
    if (await run(() => boardApi.deleteCard(card.id))) onClose();
  };

  const send = async (toPending: boolean) => {
    if (!card || !comment.trim()) return;
    if (await run(() => boardApi.addComment(card.id, comment.trim(), toPending))) {
      setComment('');
      reloadComments();
    }
  };

  const deps = card ? card.dependsOn.map((id) => cards.find((c) => c.id === id)).filter((c): c is BoardCard => !!c) : [];
  const depChoices = useMemo(() => {
    const q = depText.trim().toLowerCase();
    if (!card || !q) return [];
    return cards.filter((c) => c.id !== card.id && !card.dependsOn.includes(c.id) && c.title.toLowerCase().includes(q)).slice(0, 8);
  }, [depText, cards, card]);

  return (
    <div className="modal-backdrop" onMouseDown={onClose}>
      <div className="modal board-dialog" role="dialog" aria-label={card ? card.title : t('board.newCard')} data-testid="board-dialog" onMouseDown={(e) => e.stopPropagation()}>
        <h2>{card ? card.title : t('board.newCard')}</h2>
        {card?.column === 'review' ? (
          <button className="btn-primary small" data-testid="board-confirm" onClick={() => void run(() => boardApi.confirmCard(card.id), t('board.confirmed'))}>
            {t('board.confirmDone')}
          </button>
        ) : null}
        {released ? (
          <div className="chat-notice warn" data-testid="board-worktree-released">
            {t('board.worktreeReleased')}
          </div>
        ) : null}
        <label className="board-field">
          {t('board.fieldTitle')}
          <input data-testid="board-field-title" value={form.title} onChange={(e) => set({ title: e.target.value })} />
        </label>
        <label className="board-field">
          {t('board.fieldDescription')}
          <textarea rows={5} data-testid="board-field-description" value={form.description} onChange={(e) => set({ description: e.target.value })} />
        </label>
        <div className="board-field-row">
          <label>
            {t('board.fieldColumn')}{' '}
            <select data-testid="board-field-column" value={form.column} onChange={(e) => set({ column: e.target.value as Column })}>
              {COLUMNS.filter((c) => c !== 'in_progress' || form.column === 'in_progress').map((c) => (
                <option key={c} value={c}>
                  {t(`board.col.${c}`)}
                </option>
              ))}
            </select>
          </label>
          <label>
            {t('board.fieldPriority')}{' '}
            <select data-testid="board-field-priority" value={form.priority} onChange={(e) => set({ priority: e.target.value as Priority })}>
              {(['high', 'medium', 'low'] as const).map((p) => (
                <option key={p} value={p}>
                  {t(`board.prio.${p}`)}
                </option>
              ))}
            </select>
          </label>
          <label>
            {t('board.fieldDue')} <input type="date" data-testid="board-field-due" value={form.dueDate ?? ''} onChange={(e) => set({ dueDate: e.target.value || null })} />
          </label>
        </div>
        <div className="board-field-row">
          <label>
            {t('board.fieldWorkspace')}{' '}
            <select data-testid="board-field-workspace" value={form.workspaceId} onChange={(e) => set({ workspaceId: Number(e.target.value) })}>
              {workspaces.map((w) => (
                <option key={w.id} value={w.id}>
                  {w.name}
                </option>
              ))}
            </select>
          </label>
          <label>
            <input type="checkbox" data-testid="board-field-worktree" checked={form.useWorktree} onChange={(e) => set({ useWorktree: e.target.checked })} /> {t('board.fieldWorktree')}
          </label>
          <label>
            {t('board.fieldCli')}{' '}
            <select data-testid="board-field-cli" value={form.cliKind} onChange={(e) => set({ cliKind: e.target.value })}>
              {familyIds().map((k) => (
                <option key={k} value={k}>
                  {choiceLabel(t, 'family', k)}
                </option>
              ))}
            </select>
          </label>
        </div>
        {agent && (agentFields(form.cliKind).length > 0 || familyCard) ? (
          <div className="board-field-row" data-testid="board-agent">
            {familyCard?.Lead ? <familyCard.Lead cfg={agent} save={saveAgent} /> : null}
            {agentFields(form.cliKind).map((f) => (
              <label key={f.key}>
                {t(`chat.settings.${f.label}`)}{' '}
                <select
                  data-testid={`board-agent-${f.key}`}
                  value={fieldValue(agent, f)}
                  onChange={(e) => {
                    setAgent(withField(agent, f, e.target.value));
                    setInherited(false);
                  }}
                >
                  {(f.options.includes(fieldValue(agent, f)) ? f.options : [fieldValue(agent, f), ...f.options]).map((v) => (
                    <option key={v} value={v}>
                      {f.phrase ? f.phrase(t, v) : v}
                    </option>
                  ))}
                </select>
              </label>
            ))}
            {familyCard?.Trail ? <familyCard.Trail cfg={agent} save={saveAgent} /> : null}
            {inherited ? <span className="muted small">{t('board.inherit')}</span> : null}
          </div>
        ) : null}
        <div className="board-field">
          {t('board.fieldTags')}
          <div className="board-tags">
            {form.tags.map((tag) => (
              <span key={tag} className="board-tag">
                {tag}
                <button className="chip-x" aria-label={t('board.removeTag', { tag })} onClick={() => set({ tags: form.tags.filter((x) => x !== tag) })}>
                  ×
                </button>
              </span>
            ))}
            <input
              data-testid="board-field-tag"
              placeholder={t('board.tagHint')}
              value={tagText}
              onChange={(e) => setTagText(e.target.value)}
              onKeyDown={(e) => {
                if (e.key !== 'Enter') return;
                const tag = tagText.trim();
                if (tag && !form.tags.includes(tag)) set({ tags: [...form.tags, tag] });
                setTagText('');
              }}
            />
          </div>
        </div>
        {card ? (
          <>
            <div className="board-field">
              {t('board.deps')}
              <div className="board-tags" data-testid="board-deps">
                {deps.length === 0 ? <span className="muted small">{t('board.noDeps')}</span> : null}
                {deps.map((d) => (
                  <span key={d.id} className="board-tag">
                    <span className={`board-dot col-${d.column}`} />
                    <button className="link" onClick={() => useBoard.setState({ dialog: d.id })}>
                      {d.title}
                    </button>
                    <button className="chip-x" aria-label={t('board.removeDep', { title: d.title })} onClick={() => void run(() => boardApi.removeDependency(card.id, d.id))}>
                      ×
                    </button>
                  </span>
                ))}
              </div>
              <input data-testid="board-dep-search" placeholder={t('board.depSearch')} value={depText} onChange={(e) => setDepText(e.target.value)} />
              {depChoices.length > 0 ? (
                <ul className="board-dep-choices">
                  {depChoices.map((c) => (
                    <li key={c.id}>
                      <button
                        className="link"
                        data-testid="board-dep-choice"
                        onClick={() => {
                          setDepText('');
                          void run(() => boardApi.addDependency(card.id, c.id));
                        }}
                      >
                        {c.title}
                      </button>
                    </li>
                  ))}
                </ul>
              ) : null}
            </div>
            <div className="board-field">
              {t('board.comments')}
              <ul className="board-comments" data-testid="board-comments">
                {comments.length === 0 ? <li className="muted small">{t('board.noComments')}</li> : null}
                {comments.map((c) => (
                  <li key={c.id} data-testid="board-comment">
                    <div>{c.body}</div>
                    <div className="muted small">
                      {c.createdAt.slice(0, 16).replace('T', ' ')} · {c.deliveredAt ? t('board.delivered') : t('board.queued')}
                    </div>
                  </li>
                ))}
              </ul>
              <textarea rows={2} data-testid="board-comment-input" placeholder={t('board.commentHint')} value={comment} onChange={(e) => setComment(e.target.value)} />
              <div className="board-actions">
                <button className="btn-primary small" data-testid="board-comment-send" disabled={!comment.trim()} onClick={() => void send(true)}>
                  {t('board.sendAndPend')}
                </button>
                <button className="btn small" data-testid="board-comment-only" disabled={!comment.trim()} onClick={() => void send(false)}>
                  {t('board.sendOnly')}
                </button>
              </div>
            </div>
            {card.taskId !== null ? (
              <div className="board-field" data-testid="board-conversation">
                <div className="board-field-row">
                  {t('board.conversation')}
                  <button className="link small" data-testid="board-open-pane" onClick={() => openInPane(card.taskId!)}>
                    {t('board.openInPane')}
                  </button>
                </div>
                {transcript.length === 0 ? <div className="muted small">{t('board.noConversation')}</div> : null}
                {transcript.map((item, i) =>
                  item.kind === 'message' ? (
                    <div key={i} className={`board-msg ${item.role}`} data-testid="board-msg">
                      {item.text}
                    </div>
                  ) : (
                    <details key={i} className="board-fold small">
                      <summary>{t('board.processDetails', { count: item.count })}</summary>
                      {item.names.join(' · ')}
                    </details>
                  ),
                )}
              </div>
            ) : null}
          </>
        ) : null}
        <div className="modal-actions">
          {card ? (
            <button className="btn danger" data-testid="board-delete" onClick={() => void remove()}>
              {t('board.delete')}
            </button>
          ) : null}
          {card?.column === 'planning' ? (
            <button className="btn" data-testid="board-to-pending" onClick={() => void run(() => boardApi.moveCard(card.id, 'pending', card.position), t('board.movedToPending'))}>
              {t('board.toPending')}
            </button>
          ) : null}
          <span className="spacer" />
          <button className="btn" onClick={onClose}>
            {t('board.close')}
          </button>
          <button className="btn-primary" data-testid="board-save" onClick={() => void save()}>
            {t('board.save')}
          </button>
        </div>
      </div>
    </div>
  );
}
