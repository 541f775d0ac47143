// The Pi section of the hooks settings page: the hook groups of the pi-hooks package in Pi's
// user and project settings files, listed, created, edited and deleted through the hook-group
// commands. Behind the hooks feature's gate; nothing while Pi is off.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { errorText } from '../../../services/api';
import { toast } from '../../../services/toasts';
import { useConfirm } from '../../../services/confirm';
import { useT } from '../../../i18n/useT';
import { piApi } from './api';
import { PiGateNotice, usePiFeatureGate } from './PiFeatureGate';
import { useActiveWorkspaceId } from './PiPage';
import {
  PI_HOOK_EVENTS,
  PI_HOOK_SCOPES,
  draftFromGroup,
  emptyAction,
  inputFromDraft,
  newDraft,
  piGroups,
  type ActionDraft,
  type GroupDraft,
  type HookGroup,
} from './hooksModel';
import './pi.css';

const FEATURE = 'hooks';

export function PiHooksPanel(): ReactNode {
  const t = useT();
  const workspaceId = useActiveWorkspaceId();
  const gate = usePiFeatureGate(FEATURE, workspaceId, 'pi.hooks.loadFailed');
  const confirm = useConfirm();
  const [groups, setGroups] = useState<HookGroup[] | null>(null);
  const [draft, setDraft] = useState<GroupDraft | null>(null);
  const [busy, setBusy] = useState(false);
  const live = useRef(true);
  const open = gate !== null && gate.notice === null;

  const reload = useCallback(async () => {
    try {
      const list = await piApi.hookGroups(workspaceId);
      if (live.current) setGroups(piGroups(list));
    } catch (e) {
      if (live.current) toast.error(t('pi.hooks.loadFailed', { e: errorText(e) }));
    }
  }, [t, workspaceId]);

  useEffect(() => {
    live.current = true;
    if (open) void reload();
    return () => {
      live.current = false;
    };
  }, [open, reload]);

  if (!gate) return null;

  const run = async (action: () => Promise<unknown>, failedKey: string, after?: () => void) => {
    setBusy(true);
    try {
      await action();
      after?.();
      await reload();
    } catch (e) {
      toast.error(t(failedKey, { e: errorText(e) }));
    } finally {
      if (live.current) setBusy(false);
    }
  };
  const save = (d: GroupDraft) =>
    run(
      () => (d.id === null ? piApi.createHookGroup(workspaceId, d.scope, inputFromDraft(d)) : piApi.updateHookGroup(workspaceId, d.scope, d.id, inputFromDraft(d))),
      'pi.hooks.saveFailed',
      () => {
        setDraft(null);
        toast.success(t('pi.hooks.saved'));
      },
    );
  const remove = async (g: HookGroup) => {
    if (!(await confirm({ title: t('pi.hooks.confirmDelete', { event: g.event }), description: g.matcher, confirmText: t('pi.hooks.delete'), tone: 'danger' }))) return;
    await run(() => piApi.deleteHookGroup(workspaceId, g.scope === 'projectShared' ? 'projectShared' : 'user', g.id), 'pi.hooks.deleteFailed');
  };

  return (
    <div className="set-box pi-hooks" data-testid="pi-hooks-panel" data-gate={gate.notice ?? 'open'}>
      <h2>{t('pi.hooks.title')}</h2>
      <p className="set-desc">{t('pi.hooks.description')}</p>
      {gate.notice !== null ? (
        <PiGateNotice gate={gate} featureId={FEATURE} returnTo="hooks" testId="pi-hooks-gate" />
      ) : groups === null ? null : (
        <>
          {groups.length === 0 ? <p className="pi-hint" data-testid="pi-hooks-empty">{t('pi.hooks.empty')}</p> : null}
          <ul className="pi-list">
            {groups.map((g) => (
              <li key={`${g.scope}:${g.id}`} className="pi-card" data-testid="pi-hook-group" data-id={g.id} data-scope={g.scope}>
                <div className="pi-card-head">
                  <strong>{g.event}</strong>
                  {g.matcher ? <code>{g.matcher}</code> : null}
                  <span className="pi-identity">{t(`pi.hooks.scope.${g.scope}`)}</span>
                </div>
                {g.actions.map((a, i) => (
                  <div key={i} className="pi-hint pi-hook-action" data-testid="pi-hook-action">
                    <code>{a.command ?? ''}</code>
                    {typeof a.timeout === 'number' ? ` · ${t('pi.hooks.field.timeout')} ${a.timeout}` : ''}
                    {a.async ? ` · ${t('pi.hooks.field.async')}` : ''}
                    {a.if ? ` · ${t('pi.hooks.field.if')} ${a.if}` : ''}
                  </div>
                ))}
                {g.editable ? (
                  <div className="pi-actions">
                    <button className="btn small" data-testid="pi-hook-edit" disabled={busy || draft !== null} onClick={() => setDraft(draftFromGroup(g))}>
                      {t('pi.hooks.edit')}
                    </button>
                    <button className="btn small" data-testid="pi-hook-delete" disabled={busy || draft !== null} onClick={() => void remove(g)}>
                      {t('pi.hooks.delete')}
                    </button>
                  </div>
                ) : null}
              </li>
            ))}
          </ul>
          {draft !== null ? (
            <GroupEditor draft={draft} onChange={setDraft} onCancel={() => setDraft(null)} onSave={() => void save(draft)} busy={busy} hasWorkspace={workspaceId !== null} />
          ) : (
            <button className="btn small" data-testid="pi-hook-add" disabled={busy} onClick={() => setDraft(newDraft('user'))}>
              {t('pi.hooks.add')}
            </button>
          )}
        </>
      )}
    </div>
  );
}

function GroupEditor({
  draft,
  onChange,
  onCancel,
  onSave,
  busy,
  hasWorkspace,
}: {
  draft: GroupDraft;
  onChange: (d: GroupDraft) => void;
  onCancel: () => void;
  onSave: () => void;
  busy: boolean;
  hasWorkspace: boolean;
}): ReactNode {
  const t = useT();
  const setAction = (i: number, patch: Partial<ActionDraft>) => onChange({ ...draft, actions: draft.actions.map((a, j) => (j === i ? { ...a, ...patch } : a)) });
  return (
    <form
      className="pi-editor pi-hook-editor"
      data-testid="pi-hook-editor"
      // The backend checks the group and says what it refuses.
      noValidate
      onSubmit={(e) => {
        e.preventDefault();
        onSave();
      }}
    >
      <label className="pi-memory-row">
        <span>{t('pi.hooks.scope')}</span>
        {/* A group stays in its file while edited: moving it is delete and create. */}
        <select data-testid="pi-hook-scope" value={draft.scope} disabled={draft.id !== null} onChange={(e) => onChange({ ...draft, scope: e.target.value as GroupDraft['scope'] })}>
          {PI_HOOK_SCOPES.map((s) => (
            <option key={s} value={s} disabled={s === 'projectShared' && !hasWorkspace}>
              {t(`pi.hooks.scope.${s}`)}
            </option>
          ))}
        </select>
      </label>
      <label className="pi-memory-row">
        <span>{t('pi.hooks.event')}</span>
        <select data-testid="pi-hook-event" value={draft.event} onChange={(e) => onChange({ ...draft, event: e.target.value })}>
          {PI_HOOK_EVENTS.map((ev) => (
            <option key={ev} value={ev}>
              {ev}
            </option>
          ))}
        </select>
      </label>
      <label className="pi-memory-row">
        <span>{t('pi.hooks.matcher')}</span>
        <input data-testid="pi-hook-matcher" value={draft.matcher} placeholder={t('pi.hooks.matcherPlaceholder')} onChange={(e) => onChange({ ...draft, matcher: e.target.value })} />
      </label>
      {draft.actions.map((a, i) => (
        <fieldset key={i} className="pi-hook-action-editor" data-testid="pi-hook-action-editor">
          <label className="pi-memory-row">
            <span>{t('pi.hooks.actionType')}</span>
            <select data-testid="pi-hook-action-type" value="command" onChange={() => undefined}>
              <option value="command">command</option>
            </select>
          </label>
          <label className="pi-memory-row">
            <span>{t('pi.hooks.field.command')}</span>
            <input data-testid="pi-hook-command" className="pi-hook-command" value={a.command} onChange={(e) => setAction(i, { command: e.target.value })} />
          </label>
          <label className="pi-memory-row">
            <span>{t('pi.hooks.field.timeout')}</span>
            <input type="number" min={0} step={1} data-testid="pi-hook-timeout" value={a.timeout} onChange={(e) => setAction(i, { timeout: e.target.value })} />
          </label>
          <label className="pi-memory-row">
            <span>{t('pi.hooks.field.async')}</span>
            <input type="checkbox" role="switch" data-testid="pi-hook-async" checked={a.async} onChange={(e) => setAction(i, { async: e.target.checked })} />
          </label>
          <label className="pi-memory-row">
            <span>{t('pi.hooks.field.if')}</span>
            <input data-testid="pi-hook-if" value={a.if} onChange={(e) => setAction(i, { if: e.target.value })} />
          </label>
          {draft.actions.length > 1 ? (
            <button type="button" className="link" data-testid="pi-hook-action-remove" onClick={() => onChange({ ...draft, actions: draft.actions.filter((_, j) => j !== i) })}>
              {t('pi.hooks.removeAction')}
            </button>
          ) : null}
        </fieldset>
      ))}
      <div className="pi-actions">
        <button type="button" className="btn small" data-testid="pi-hook-action-add" onClick={() => onChange({ ...draft, actions: [...draft.actions, emptyAction()] })}>
          {t('pi.hooks.addAction')}
        </button>
        <button type="submit" className="btn-primary" data-testid="pi-hook-save" disabled={busy}>
          {t('pi.hooks.save')}
        </button>
        <button type="button" className="btn small" data-testid="pi-hook-cancel" onClick={onCancel}>
          {t('pi.hooks.cancel')}
        </button>
      </div>
    </form>
  );
}
