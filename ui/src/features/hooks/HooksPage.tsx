// The hooks settings page: one family at a time, its hook groups by scope tab and event,
// created and edited in the generic editor (form or raw text) or, for a family that has one,
// in a one-command form. A family with a panel of its own shows that instead. The page
// reloads its list after every change; the backend emits nothing.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { useApp } from '../../services/store';
import { chosenFamily, configLabel, sharedFamily } from '../../services/families';
import { useT } from '../../i18n/useT';
import { errorText } from '../../services/api';
import { toast } from '../../services/toasts';
import { useConfirm } from '../../services/confirm';
import { useActiveWorkspaceId } from '../../services/configPages';
import { hooksApi } from './api';
import {
  ACTION_TYPE_LABELS,
  actionFields,
  commandFormGroup,
  commandFormRules,
  descriptionKey,
  familyActionTypes,
  familyEvents,
  filterGroups,
  groupByEvent,
  hasOwnForm,
  hasLocalProjectFile,
  hookFamilies,
  hookRules,
  listsPluginHooks,
  listToText,
  mapToText,
  scopeOfNewGroup,
  textToList,
  textToMap,
  type Field,
  type HookAction,
  type HookFamily,
  type HookGroup,
  type HookGroupInput,
  type ScopeTab,
} from './model';
import './hooks.css';

export function HooksPage(): ReactNode {
  const s = useApp();
  const workspaceId = useActiveWorkspaceId();
  const families = hookFamilies(s);
  const family: HookFamily = chosenFamily(families, sharedFamily(s.settingsCliFamily));
  const Panel = hookRules(family)?.Panel;
  return (
    <div className="settings-page" data-testid="settings-page-hooks" data-family={family}>
      <div className="hooks-family-tabs" role="tablist" data-testid="hooks-family-tabs">
        {families.map((f) => (
          <button key={f} role="tab" aria-selected={f === family} className={`hooks-family-tab${f === family ? ' on' : ''}`} data-testid={`hooks-family-tab-${f}`} onClick={() => s.set('settingsCliFamily', f)}>
            {configLabel(f)}
          </button>
        ))}
      </div>
      {Panel ? <Panel /> : <HookGroups key={`${family}-${workspaceId}`} family={family} workspaceId={workspaceId} />}
    </div>
  );
}

type View = { kind: 'list' } | { kind: 'create' } | { kind: 'edit'; group: HookGroup };

function HookGroups({ family, workspaceId }: { family: HookFamily; workspaceId: number | null }): ReactNode {
  const t = useT();
  const confirm = useConfirm();
  const [tab, setTab] = useState<ScopeTab>('user');
  const [local, setLocal] = useState(false);
  const [groups, setGroups] = useState<HookGroup[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [view, setView] = useState<View>({ kind: 'list' });
  const [disabledAll, setDisabledAll] = useState(false);
  const [closed, setClosed] = useState<Set<string>>(new Set());
  const live = useRef(true);
  // Lists asked for earlier may answer later (the one of the page's opening after the one
  // that follows a save): only the newest list is shown.
  const latest = useRef(0);

  const load = useCallback(async () => {
    const asked = ++latest.current;
    const current = () => live.current && asked === latest.current;
    setLoadError(null);
    try {
      const list = await hooksApi.list(workspaceId, family);
      if (current()) setGroups(list);
    } catch (e) {
      if (!current()) return;
      console.error('listHookGroups failed:', e);
      setLoadError(errorText(e));
      toast.error(t('settings.hooks.loadError', { e: errorText(e) }));
    } finally {
      if (current()) setLoaded(true);
    }
  }, [family, workspaceId, t]);

  useEffect(() => {
    live.current = true;
    void load();
    if (hookRules(family)?.managedDisableAll) hooksApi.managedDisableAll().then((v) => live.current && setDisabledAll(v === true), () => live.current && setDisabledAll(false));
    return () => {
      live.current = false;
    };
  }, [load, family]);

  // Tabs the family or workspace cannot show fall back to the global one.
  const ownForm = hasOwnForm(family);
  const effectiveTab: ScopeTab = ownForm || (tab === 'project' && workspaceId === null) || (tab === 'plugin' && !listsPluginHooks(family)) ? 'user' : tab;
  const effectiveLocal = hasLocalProjectFile(family) && local;

  if (view.kind !== 'list') {
    const done = () => {
      setView({ kind: 'list' });
      void load();
    };
    const editing = view.kind === 'edit' ? view.group : null;
    const submit = async (group: HookGroupInput) => {
      if (editing) {
        await hooksApi.update(workspaceId, editing.scope, family, editing.id, group);
        toast.success(t('settings.hooks.saveSuccess'));
      } else {
        await hooksApi.create(workspaceId, scopeOfNewGroup(effectiveTab, effectiveLocal), family, group);
        toast.success(t('settings.hooks.addSuccess'));
      }
      done();
    };
    return (
      <div className="hooks-editor-view" data-testid="hooks-editor-view">
        <button className="nav-back" data-testid="hooks-back" onClick={() => setView({ kind: 'list' })}>
          {t('settings.hooks.backToList')}
        </button>
        {ownForm ? (
          <CommandForm family={family} group={editing} onSubmit={submit} onCancel={() => setView({ kind: 'list' })} />
        ) : (
          <GenericEditor family={family} group={editing} onSubmit={submit} onCancel={() => setView({ kind: 'list' })} />
        )}
      </div>
    );
  }

  const remove = async (g: HookGroup) => {
    const yes = await confirm({ title: t('settings.hooks.deleteTitle'), description: t('settings.hooks.deleteConfirm', { event: g.event }), tone: 'danger', confirmText: t('common.delete') });
    if (!yes) return;
    try {
      await hooksApi.remove(workspaceId, g.scope, family, g.id);
      toast.success(t('settings.hooks.deleteSuccess'));
      await load();
    } catch (e) {
      console.error('deleteHookGroup failed:', e);
      toast.error(t('settings.hooks.deleteError', { e: errorText(e) }));
    }
  };

  const shown = groupByEvent(filterGroups(groups, effectiveTab, effectiveLocal));
  const showCreate = ownForm || effectiveTab !== 'plugin';
  return (
    <div className="hooks-list" data-testid="hooks-list" data-tab={effectiveTab}>
      <div className="hooks-head">
        <div>
          <h1>{t('settings.hooks.title')}</h1>
          <p className="set-desc">{t(descriptionKey(family))}</p>
        </div>
        <div className="hooks-head-actions">
          {showCreate ? (
            <button className="btn" data-testid="hooks-create" onClick={() => setView({ kind: 'create' })}>
              {t('settings.hooks.createTitle')}
            </button>
          ) : null}
          <button className="btn" data-testid="hooks-refresh" onClick={() => void load()}>
            {t('common.refresh')}
          </button>
        </div>
      </div>
      {!ownForm ? (
        <div className="hooks-scope-tabs" role="tablist" aria-label={t('settings.hooks.scopeTabsLabel')}>
          {(['user', 'project', 'plugin'] as const)
            .filter((id) => id !== 'plugin' || listsPluginHooks(family))
            .map((id) => (
              <button
                key={id}
                role="tab"
                aria-selected={effectiveTab === id}
                className={`hooks-scope-tab${effectiveTab === id ? ' on' : ''}`}
                data-testid={`hooks-tab-${id}`}
                disabled={id === 'project' && workspaceId === null}
                title={id === 'project' && workspaceId === null ? t('settings.hooks.needWorkspace') : undefined}
                onClick={() => setTab(id)}
              >
                {t(id === 'user' ? 'settings.hooks.scopeUser' : id === 'project' ? 'settings.hooks.scopeProject' : 'settings.hooks.scopePlugin')}
              </button>
            ))}
        </div>
      ) : null}
      {hasLocalProjectFile(family) && workspaceId !== null && effectiveTab === 'project' ? (
        <div className="hooks-project-file">
          <button className={`btn small${!effectiveLocal ? ' on' : ''}`} data-testid="hooks-project-shared" onClick={() => setLocal(false)}>
            {t('settings.hooks.projectShared')}
          </button>
          <button className={`btn small${effectiveLocal ? ' on' : ''}`} data-testid="hooks-project-local" onClick={() => setLocal(true)}>
            {t('settings.hooks.projectLocal')}
          </button>
        </div>
      ) : null}
      {hookRules(family)?.managedDisableAll && effectiveTab === 'user' && disabledAll ? (
        <div className="hooks-banner" data-testid="hooks-managed-banner">
          {t('settings.hooks.managedDisableAllBanner')}
        </div>
      ) : null}
      {!loaded ? (
        <div className="set-desc" data-testid="hooks-loading">
          <span className="spinner" /> {t('settings.hooks.loading')}
        </div>
      ) : loadError !== null ? (
        <div className="hooks-centred field-error" data-testid="hooks-load-error">
          {t('settings.hooks.loadError', { e: loadError })}
        </div>
      ) : shown.length === 0 ? (
        <div className="hooks-centred set-desc" data-testid="hooks-empty">
          {t('settings.hooks.empty')}
        </div>
      ) : (
        <>
          {shown.length >= 2 ? (
            <div className="hooks-expand">
              <button className="btn small" data-testid="hooks-expand-all" onClick={() => setClosed(new Set())}>
                {t('settings.hooks.expandAllGroups')}
              </button>
              <button className="btn small" data-testid="hooks-collapse-all" onClick={() => setClosed(new Set(shown.map(([e]) => e)))}>
                {t('settings.hooks.collapseAllGroups')}
              </button>
            </div>
          ) : null}
          {shown.map(([event, list]) => {
            const open = !closed.has(event);
            return (
              <section key={event} className="hooks-event" data-testid={`hooks-event-${event}`}>
                <button
                  className="hooks-event-head"
                  aria-label={`${t(open ? 'settings.hooks.collapseGroup' : 'settings.hooks.expandGroup')} ${event}`}
                  onClick={() => setClosed((c) => {
                    const next = new Set(c);
                    if (next.has(event)) next.delete(event);
                    else next.add(event);
                    return next;
                  })}
                >
                  {open ? '▾' : '▸'} {event} ({list.length})
                </button>
                {open
                  ? list.map((g) => (
                      <div key={g.id} className="hooks-row set-row" data-testid="hooks-group" data-id={g.id} data-editable={String(g.editable)}>
                        <div className="set-text">
                          <div className="set-label">
                            {g.matcher ?? '*'}
                            {g.source.kind === 'managed' ? <span className="pill">{t('settings.hooks.managedBadge')}</span> : null}
                            {g.source.kind === 'plugin' ? <span className="pill">{t('settings.hooks.pluginBadge', { name: g.source.name ?? '' })}</span> : null}
                          </div>
                          <div className="set-desc">{g.actions.map((a) => a.type).join(', ')}</div>
                        </div>
                        {g.editable ? (
                          <div className="set-control">
                            <button className="btn small" data-testid="hooks-edit" aria-label={`${t('common.edit')} ${g.event} ${g.matcher ?? '*'}`} onClick={() => setView({ kind: 'edit', group: g })}>
                              {t('common.edit')}
                            </button>
                            <button className="btn small danger" data-testid="hooks-delete" aria-label={`${t('common.delete')} ${g.event} ${g.matcher ?? '*'}`} onClick={() => void remove(g)}>
                              {t('common.delete')}
                            </button>
                          </div>
                        ) : null}
                      </div>
                    ))
                  : null}
              </section>
            );
          })}
        </>
      )}
    </div>
  );
}

function FieldInput({ field, action, onChange }: { field: Field; action: HookAction; onChange: (next: HookAction) => void }): ReactNode {
  const t = useT();
  const value = action[field.key];
  const set = (v: unknown) => {
    const next = { ...action };
    if (v === undefined) delete next[field.key];
    else next[field.key] = v;
    onChange(next);
  };
  const id = `hook-field-${field.key}`;
  switch (field.kind) {
    case 'switch':
      return (
        <label className="inline-check">
          <input type="checkbox" role="switch" data-testid={id} checked={Boolean(value)} onChange={(e) => set(e.target.checked)} /> {field.label}
        </label>
      );
    case 'number':
      return (
        <label>
          {field.label}
          <input type="number" data-testid={id} value={typeof value === 'number' ? value : ''} onChange={(e) => set(e.target.value === '' ? undefined : Number(e.target.value))} />
        </label>
      );
    case 'list':
      return (
        <label>
          {field.label}
          <textarea data-testid={id} placeholder={t('settings.hooks.oneItemPerLine')} value={listToText(value)} onChange={(e) => set(textToList(e.target.value))} />
        </label>
      );
    case 'map':
      return (
        <label>
          {field.label}
          <textarea data-testid={id} placeholder={t('settings.hooks.keyValuePerLine')} value={mapToText(value)} onChange={(e) => set(textToMap(e.target.value))} />
        </label>
      );
    case 'multiline':
      return (
        <label>
          {field.label}
          <textarea className="mono" data-testid={id} value={typeof value === 'string' ? value : ''} onChange={(e) => set(e.target.value)} />
        </label>
      );
    default:
      return (
        <label>
          {field.label}
          <input data-testid={id} value={typeof value === 'string' ? value : ''} onChange={(e) => set(e.target.value)} />
        </label>
      );
  }
}

function GenericEditor({ family, group, onSubmit, onCancel }: { family: HookFamily; group: HookGroup | null; onSubmit: (g: HookGroupInput) => Promise<void>; onCancel: () => void }): ReactNode {
  const t = useT();
  const events = familyEvents(family);
  const types = familyActionTypes(family);
  const rawFormat = hookRules(family)?.raw ?? JSON_TEXT;
  const fresh = (): HookAction => ({ type: types[0] ?? 'command' });
  const [mode, setMode] = useState<'form' | 'raw'>('form');
  const [event, setEvent] = useState(group?.event ?? events[0] ?? '');
  const [matcher, setMatcher] = useState(group?.matcher ?? '');
  const [actions, setActions] = useState<HookAction[]>(group && group.actions.length > 0 ? group.actions : [fresh()]);
  const [raw, setRaw] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const toRaw = async () => {
    setError(null);
    try {
      setRaw(await hooksApi.toRaw(family, { ...(matcher ? { matcher } : {}), actions }));
      setMode('raw');
    } catch (e) {
      setError(errorText(e));
    }
  };
  const toForm = async () => {
    setError(null);
    try {
      const body = await hooksApi.fromRaw(family, raw);
      setMatcher(body.matcher ?? '');
      setActions(body.actions);
      setMode('form');
    } catch (e) {
      setError(errorText(e));
    }
  };
  const submit = async () => {
    setError(null);
    if (!event.trim()) return setError(t('settings.hooks.eventRequired'));
    let m = matcher;
    let list = actions;
    if (mode === 'raw') {
      try {
        const body = await hooksApi.fromRaw(family, raw);
        m = body.matcher ?? '';
        list = body.actions;
      } catch (e) {
        return setError(errorText(e));
      }
    }
    if (list.length === 0) return setError(t('settings.hooks.actionsRequired'));
    setBusy(true);
    try {
      await onSubmit({ event, ...(m ? { matcher: m } : {}), actions: list });
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="hooks-editor" data-testid="hooks-generic-editor">
      {group ? null : <h1>{t('settings.hooks.createTitle')}</h1>}
      <div className="hooks-scope-tabs">
        <button className="btn small" data-testid="hooks-mode-form" disabled={mode === 'form'} onClick={() => void toForm()}>
          {t('settings.hooks.formTab')}
        </button>
        <button className="btn small" data-testid="hooks-mode-raw" disabled={mode === 'raw'} onClick={() => void toRaw()}>
          {t('settings.hooks.rawTab')} {rawFormat.name}
        </button>
      </div>
      <label>
        Event
        <select data-testid="hooks-event" value={event} onChange={(e) => setEvent(e.target.value)}>
          {(events.includes(event) ? events : [event, ...events]).map((ev) => (
            <option key={ev} value={ev}>
              {ev}
            </option>
          ))}
        </select>
      </label>
      {mode === 'form' ? (
        <>
          <label>
            Matcher
            <input data-testid="hooks-matcher" placeholder={t('settings.hooks.matcherPlaceholder')} value={matcher} onChange={(e) => setMatcher(e.target.value)} />
          </label>
          {actions.map((a, i) => {
            const fields = actionFields(family, a.type);
            const change = (next: HookAction) => setActions((list) => list.map((x, j) => (j === i ? next : x)));
            return (
              <div key={i} className="hooks-action-card" data-testid="hooks-action">
                <select data-testid="hooks-action-type" value={a.type} onChange={(e) => change({ type: e.target.value })}>
                  {(types.includes(a.type) ? types : [a.type, ...types]).map((ty) => (
                    <option key={ty} value={ty}>
                      {ACTION_TYPE_LABELS[ty] ?? ty}
                    </option>
                  ))}
                </select>
                {fields ? fields.map((fd) => <FieldInput key={fd.key} field={fd} action={a} onChange={change} />) : <p className="set-desc" data-testid="hooks-unknown-type">{t('settings.hooks.unknownType', { type: a.type })}</p>}
                {actions.length > 1 ? (
                  <button className="btn small" data-testid="hooks-action-remove" onClick={() => setActions((list) => list.filter((_, j) => j !== i))}>
                    {t('common.delete')}
                  </button>
                ) : null}
              </div>
            );
          })}
          <button className="btn small" data-testid="hooks-action-add" onClick={() => setActions((list) => [...list, fresh()])}>
            {t('settings.hooks.addAction')}
          </button>
        </>
      ) : (
        <textarea className="mono hooks-raw" data-testid="hooks-raw" data-language={rawFormat.language} rows={14} value={raw} onChange={(e) => setRaw(e.target.value)} />
      )}
      <EditorFooter error={error} busy={busy} editing={!!group} onCancel={onCancel} onSubmit={() => void submit()} />
    </div>
  );
}

/** The raw text's format where a family names none. */
const JSON_TEXT = { name: 'JSON', language: 'json' };

function CommandForm({ family, group, onSubmit, onCancel }: { family: HookFamily; group: HookGroup | null; onSubmit: (g: HookGroupInput) => Promise<void>; onCancel: () => void }): ReactNode {
  const t = useT();
  const events = familyEvents(family);
  const first = group?.actions[0];
  const [form, setForm] = useState({
    event: group?.event ?? '',
    matcher: group?.matcher ?? '',
    command: typeof first?.command === 'string' ? first.command : '',
    timeout: typeof first?.timeout === 'number' ? String(first.timeout) : '',
  });
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const field = (k: keyof typeof form) => (e: { target: { value: string } }) => setForm((f) => ({ ...f, [k]: e.target.value }));
  const rules = commandFormRules(family);
  const showMatcher = rules.takesMatcher(form.event);
  const submit = async () => {
    setError(null);
    const r = commandFormGroup(family, form);
    if (!r.ok) return setError(t(r.key));
    setBusy(true);
    try {
      await onSubmit(r.group);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="hooks-editor" data-testid="hooks-command-form">
      <label>
        {t('settings.hooks.event')}
        <select data-testid="hooks-event" value={form.event} onChange={field('event')}>
          <option value="">{t('settings.hooks.eventPlaceholder')}</option>
          {events.map((ev) => (
            <option key={ev} value={ev}>
              {ev}
            </option>
          ))}
        </select>
      </label>
      {showMatcher ? (
        <label>
          {t('settings.hooks.matcher')}
          <input data-testid="hooks-matcher" placeholder={t('settings.hooks.matcherPlaceholder')} value={form.matcher} onChange={field('matcher')} />
        </label>
      ) : null}
      <label>
        {t('settings.hooks.command')}
        <input data-testid="hooks-command" placeholder={t('settings.hooks.commandPlaceholder')} value={form.command} onChange={field('command')} />
      </label>
      <label>
        {t('settings.hooks.timeout')}
        <input type="number" min={1} max={rules.maxTimeout} data-testid="hooks-timeout" placeholder={t('settings.hooks.timeoutPlaceholder')} value={form.timeout} onChange={field('timeout')} />
      </label>
      <EditorFooter error={error} busy={busy} editing={!!group} onCancel={onCancel} onSubmit={() => void submit()} />
    </div>
  );
}

/** The editors' error line and their cancel and save (or add) buttons. */
function EditorFooter({ error, busy, editing, onCancel, onSubmit }: { error: string | null; busy: boolean; editing: boolean; onCancel: () => void; onSubmit: () => void }): ReactNode {
  const t = useT();
  return (
    <>
      {error ? (
        <div className="field-error" data-testid="hooks-error">
          {error}
        </div>
      ) : null}
      <div className="hooks-actions">
        <button className="btn" data-testid="hooks-cancel" onClick={onCancel}>
          {t('common.cancel')}
        </button>
        <button className="btn primary" data-testid="hooks-submit" disabled={busy} onClick={onSubmit}>
          {t(editing ? 'common.save' : 'common.add')}
        </button>
      </div>
    </>
  );
}
