// The MCP servers settings page: one family at a time, its servers listed, searched,
// switched, probed (where the family can), deleted, and created or edited in a form or as JSON. It reloads
// the list after every change; the backend emits nothing.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { configLabel, pagePart } from '../../services/families';
import { useActiveWorkspaceId, usePageFamily } from '../../services/configPages';
import { useT } from '../../i18n/useT';
import { errorText } from '../../services/api';
import { inWindowLanguage } from '../../services/backendTexts';
import { toast } from '../../services/toasts';
import { useConfirm } from '../../services/confirm';
import { mcpApi } from './api';
import './mcp.css';
import {
  EMPTY_FORM,
  canToggle,
  configFromForm,
  configFromJson,
  descriptionKey,
  filterEntries,
  formFromEntry,
  jsonFromEntry,
  workspaceScopeOffered,
  workspaceScopes,
  SCOPE_LABEL_KEYS,
  type FormError,
  type McpFamily,
  type McpForm,
  type McpHealth,
  type McpScope,
  type McpServerEntry,
} from './model';

const JSON_PLACEHOLDER = `{
  "my-mcp-server": {
    "type": "stdio",
    "command": "",
    "args": []
  }
}`;

export function FamilyTabs({ families, selected, onSelect }: { families: McpFamily[]; selected: McpFamily; onSelect: (f: McpFamily) => void }): ReactNode {
  return (
    <div className="mcp-family-tabs" role="tablist" data-testid="family-tabs">
      {families.map((f) => (
        <button key={f} role="tab" aria-selected={f === selected} className={`mcp-family-tab${f === selected ? ' on' : ''}`} data-testid={`family-tab-${f}`} onClick={() => onSelect(f)}>
          {configLabel(f)}
        </button>
      ))}
    </div>
  );
}

export function McpPage(): ReactNode {
  const workspaceId = useActiveWorkspaceId();
  const { families, family, choose } = usePageFamily('mcp');
  const part = pagePart(family, 'mcp');
  const body = <McpServers key={`${family}-${workspaceId}`} family={family} workspaceId={workspaceId} />;
  return (
    <div className="settings-page" data-testid="settings-page-mcpServers" data-family={family}>
      <FamilyTabs families={families} selected={family} onSelect={choose} />
      {part?.Instead ? <part.Instead /> : part?.Gate ? <part.Gate>{body}</part.Gate> : body}
    </div>
  );
}

type View = { kind: 'list' } | { kind: 'create' } | { kind: 'edit'; entry: McpServerEntry };

function McpServers({ family, workspaceId }: { family: McpFamily; workspaceId: number | null }): ReactNode {
  const t = useT();
  const confirm = useConfirm();
  const [entries, setEntries] = useState<McpServerEntry[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [search, setSearch] = useState('');
  const [view, setView] = useState<View>({ kind: 'list' });
  const [health, setHealth] = useState<Record<string, McpHealth & { checking: boolean }>>({});
  const live = useRef(true);
  const part = pagePart(family, 'mcp');
  const probes = part?.probes === true;
  const listWorkspace = part?.userLevel ? null : workspaceId;

  // A list asked for earlier may answer after a newer one: only the newest is shown.
  const latest = useRef(0);

  const load = useCallback(async () => {
    const asked = ++latest.current;
    const current = () => live.current && asked === latest.current;
    try {
      const list = await mcpApi.list(listWorkspace, family);
      if (current()) setEntries(list);
    } catch (e) {
      if (!current()) return;
      console.error('list_mcp_servers failed:', e);
      toast.error(t('settings.mcp.loadError', { e: errorText(e) }));
    } finally {
      if (current()) setLoaded(true);
    }
  }, [family, listWorkspace, t]);

  useEffect(() => {
    live.current = true;
    void load();
    return () => {
      live.current = false;
    };
  }, [load]);

  const toggleAllowed = canToggle(family, workspaceId !== null);

  const toggle = async (entry: McpServerEntry) => {
    if (!toggleAllowed) return;
    const next = !entry.enabled;
    setEntries((list) => list.map((e) => (e.id === entry.id ? { ...e, enabled: next } : e)));
    try {
      await mcpApi.setEnabled(workspaceId, entry.scope, entry.name, next, family);
    } catch (e) {
      toast.error(t('settings.mcp.toggleError', { e: errorText(e) }));
      if (live.current) setEntries((list) => list.map((x) => (x.id === entry.id ? { ...x, enabled: entry.enabled } : x)));
    }
  };

  const probe = async (entry: McpServerEntry) => {
    setHealth((h) => ({ ...h, [entry.id]: { status: 'unsupported', latencyMs: null, error: null, checking: true } }));
    let result: McpHealth;
    try {
      result = await mcpApi.health(workspaceId, family, entry.scope, entry.name);
    } catch (e) {
      result = { status: 'error', latencyMs: null, error: errorText(e) };
    }
    if (live.current) setHealth((h) => ({ ...h, [entry.id]: { ...result, checking: false } }));
  };

  const remove = async (entry: McpServerEntry) => {
    const yes = await confirm({ title: t('settings.mcp.deleteTitle'), description: t('settings.mcp.deleteConfirm', { name: entry.name }), tone: 'danger', confirmText: t('common.delete') });
    if (!yes) return;
    try {
      await mcpApi.remove(workspaceId, entry.scope, entry.name, family);
      toast.success(t('settings.mcp.deleteSuccess', { name: entry.name }));
      await load();
    } catch (e) {
      toast.error(t('settings.mcp.deleteError', { e: errorText(e) }));
    }
  };

  if (view.kind !== 'list') {
    return (
      <McpFormView
        family={family}
        workspaceId={workspaceId}
        entry={view.kind === 'edit' ? view.entry : null}
        onDone={() => {
          setView({ kind: 'list' });
          void load();
        }}
        onCancel={() => setView({ kind: 'list' })}
      />
    );
  }

  const shown = filterEntries(entries, search);
  return (
    <div className="mcp-list" data-testid="mcp-list">
      <div className="mcp-head">
        <div>
          <h1>{t('settings.mcp.title')}</h1>
          <p className="set-desc">{t(descriptionKey(family))}</p>
          <p className="set-desc" data-testid="mcp-applies-when">{t('settings.mcp.appliesWhen')}</p>
        </div>
        <div className="mcp-head-actions">
          <button className="btn" data-testid="mcp-create" onClick={() => setView({ kind: 'create' })}>
            {t('settings.mcp.createTitle')}
          </button>
          <button className="btn" data-testid="mcp-refresh" onClick={() => void load()}>
            {t('settings.mcp.refresh')}
          </button>
        </div>
      </div>
      <input className="mcp-search" data-testid="mcp-search" placeholder={t('settings.mcp.searchPlaceholder')} value={search} onChange={(e) => setSearch(e.target.value)} />
      {!loaded ? (
        <div className="set-desc" data-testid="mcp-loading">
          <span className="spinner" /> {t('settings.mcp.loading')}
        </div>
      ) : shown.length === 0 ? (
        <div className="set-desc" data-testid="mcp-empty">
          {t('settings.mcp.noMatch')}
        </div>
      ) : (
        <ul className="mcp-rows">
          {shown.map((e) => {
            const h = health[e.id];
            return (
              <li key={e.id} className="mcp-row set-row" data-testid={`mcp-row-${e.id}`} data-enabled={String(e.enabled)}>
                <div className="set-text">
                  <div className="set-label">
                    <span className={`mcp-dot${e.enabled ? ' on' : ''}`} data-testid="mcp-dot" /> {e.name}{' '}
                    <span className={`mcp-scope ${e.scope}`}>{t(SCOPE_LABEL_KEYS[e.scope] ?? 'settings.mcp.scopeWorkspace')}</span>
                  </div>
                  <div className="set-desc">
                    {e.transport || '?'} · {e.summary}
                    {probes && h && !h.checking ? (
                      <span data-testid="mcp-health" className={h.status === 'ok' ? 'mcp-health-ok' : h.status === 'error' ? 'mcp-health-error' : ''} title={h.error ? inWindowLanguage(h.error) : undefined}>
                        {' '}
                        ·{' '}
                        {h.status === 'ok'
                          ? `${t('settings.mcp.healthy')}${h.latencyMs !== null ? ` ${h.latencyMs}ms` : ''}`
                          : h.status === 'error'
                            ? `${t('settings.mcp.healthError')}: ${h.error ?? ''}`
                            : t('settings.mcp.healthUnknown')}
                      </span>
                    ) : null}
                  </div>
                </div>
                <div className="set-control">
                  {probes ? (
                    <button className="btn small" data-testid="mcp-health-check" disabled={h?.checking} onClick={() => void probe(e)}>
                      {h?.checking ? <span className="spinner" /> : null}
                      {t('settings.mcp.checkHealth')}
                    </button>
                  ) : null}
                  <button className="btn small" data-testid="mcp-edit" onClick={() => setView({ kind: 'edit', entry: e })}>
                    {t('settings.mcp.edit')}
                  </button>
                  <button className="btn small danger" data-testid="mcp-delete" onClick={() => void remove(e)}>
                    {t('common.delete')}
                  </button>
                  <input
                    type="checkbox"
                    role="switch"
                    data-testid="mcp-switch"
                    aria-label={t('settings.mcp.toggle')}
                    checked={e.enabled}
                    disabled={!toggleAllowed}
                    title={toggleAllowed ? undefined : t('settings.mcp.needWorkspaceToggle')}
                    onChange={() => void toggle(e)}
                  />
                </div>
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}

function McpFormView({
  family,
  workspaceId,
  entry,
  onDone,
  onCancel,
}: {
  family: McpFamily;
  workspaceId: number | null;
  entry: McpServerEntry | null;
  onDone: () => void;
  onCancel: () => void;
}): ReactNode {
  const t = useT();
  const editing = entry !== null;
  const [tab, setTab] = useState<'form' | 'json'>('form');
  const [scope, setScope] = useState<McpScope>(entry?.scope ?? 'user');
  const [form, setForm] = useState<McpForm>(entry ? formFromEntry(entry) : EMPTY_FORM);
  const [json, setJson] = useState(entry ? jsonFromEntry(entry) : '');
  const [envOpen, setEnvOpen] = useState(!!form.env);
  const [headersOpen, setHeadersOpen] = useState(!!form.headers);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const wsOffered = workspaceScopeOffered(family, workspaceId !== null);
  const scopeUsed: McpScope = wsOffered ? scope : 'user';
  const field = (k: keyof McpForm) => (e: { target: { value: string } }) => setForm((f) => ({ ...f, [k]: e.target.value }));
  const say = (err: FormError) => t(err.key, err.params?.labelKey ? { label: t(err.params.labelKey) } : undefined);

  const save = async () => {
    setError(null);
    const parsed = tab === 'json' ? configFromJson(json, entry?.name ?? null) : configFromForm(editing ? { ...form, name: entry.name } : form);
    if (!parsed.ok) {
      setError(say(parsed.error));
      return;
    }
    setBusy(true);
    try {
      if (editing) {
        await mcpApi.update(workspaceId, entry.scope, entry.name, parsed.config, family);
        toast.success(t('settings.mcp.saveSuccess', { name: entry.name }));
      } else {
        await mcpApi.create(workspaceId, scopeUsed, parsed.name, parsed.config, family);
        toast.success(t('settings.mcp.addSuccess', { name: parsed.name }));
      }
      onDone();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="mcp-form" data-testid="mcp-form">
      <button className="nav-back" data-testid="mcp-back" onClick={onCancel}>
        {t('settings.mcp.backToList')}
      </button>
      <h1>{t(editing ? 'settings.mcp.editTitle' : 'settings.mcp.createTitle')}</h1>
      <p className="set-desc">{t('settings.mcp.formDescription')}</p>
      <div className="mcp-family-tabs" role="tablist">
        <button role="tab" aria-selected={tab === 'form'} className={`mcp-editor-tab${tab === 'form' ? ' on' : ''}`} data-testid="mcp-tab-form" onClick={() => setTab('form')}>
          {t('settings.mcp.editorForm')}
        </button>
        <button role="tab" aria-selected={tab === 'json'} className={`mcp-editor-tab${tab === 'json' ? ' on' : ''}`} data-testid="mcp-tab-json" onClick={() => setTab('json')}>
          JSON
        </button>
      </div>
      <div className="set-row">
        <div className="set-label">{t('settings.mcp.fieldScope')}</div>
        <div className="set-control">
          <button className={`btn small mcp-scope-button${scopeUsed === 'user' ? ' on' : ''}`} data-testid="mcp-scope-user" disabled={editing || !wsOffered} onClick={() => setScope('user')}>
            {t('settings.mcp.scopeUser')}
          </button>
          {workspaceScopes(family).map((s) => (
            <button
              key={s}
              className={`btn small mcp-scope-button${scopeUsed === s ? ' on' : ''}`}
              data-testid={`mcp-scope-${s}`}
              disabled={editing || !wsOffered}
              title={wsOffered ? undefined : t('settings.mcp.needWorkspace')}
              onClick={() => setScope(s)}
            >
              {t(SCOPE_LABEL_KEYS[s])}
            </button>
          ))}
        </div>
      </div>
      {tab === 'form' ? (
        <div className="mcp-form-grid">
          <label>
            {t('settings.mcp.fieldName')}
            <input data-testid="mcp-name" placeholder="my-mcp-server" readOnly={editing} value={form.name} onChange={field('name')} />
          </label>
          <label>
            {t('settings.mcp.fieldType')}
            <select data-testid="mcp-transport" value={form.transport} onChange={field('transport')}>
              <option value="stdio">{t('settings.mcp.transportStdio')}</option>
              <option value="http">HTTP (Streamable)</option>
              <option value="sse">{t('settings.mcp.transportSse')}</option>
            </select>
          </label>
          {form.transport === 'stdio' ? (
            <>
              <label>
                {t('settings.mcp.fieldCommand')}
                <input data-testid="mcp-command" placeholder="npx" value={form.command} onChange={field('command')} />
              </label>
              <label>
                {t('settings.mcp.fieldArgs')}
                <input data-testid="mcp-args" placeholder="-y @modelcontextprotocol/server-memory" value={form.args} onChange={field('args')} />
              </label>
              <button className="btn link" data-testid="mcp-env-toggle" onClick={() => setEnvOpen((v) => !v)}>
                {t('settings.mcp.fieldEnvOptional')}
              </button>
              {envOpen ? <textarea data-testid="mcp-env" placeholder={'{\n  "API_KEY": "..."\n}'} value={form.env} onChange={field('env')} /> : null}
            </>
          ) : (
            <>
              <label>
                {t('settings.mcp.fieldUrl')}
                <input data-testid="mcp-url" placeholder="https://example.com/mcp" value={form.url} onChange={field('url')} />
              </label>
              <button className="btn link" data-testid="mcp-headers-toggle" onClick={() => setHeadersOpen((v) => !v)}>
                {t('settings.mcp.fieldHeadersOptional')}
              </button>
              {headersOpen ? <textarea data-testid="mcp-headers" placeholder={'{\n  "Authorization": "Bearer ..."\n}'} value={form.headers} onChange={field('headers')} /> : null}
            </>
          )}
        </div>
      ) : (
        <label className="mcp-form-grid">
          {t('settings.mcp.fieldFullConfig')}
          <textarea data-testid="mcp-json" rows={10} placeholder={JSON_PLACEHOLDER} value={json} onChange={(e) => setJson(e.target.value)} />
          <span className="set-desc">{t('settings.mcp.jsonHint')}</span>
        </label>
      )}
      {error ? (
        <div className="field-error" data-testid="mcp-form-error">
          {error}
        </div>
      ) : null}
      <div className="mcp-form-actions">
        <button className="btn" data-testid="mcp-cancel" onClick={onCancel}>
          {t('common.cancel')}
        </button>
        <button className="btn primary" data-testid="mcp-save" disabled={busy} onClick={() => void save()}>
          {t(editing ? 'common.save' : 'common.add')}
        </button>
      </div>
    </div>
  );
}
