// The model providers page of the settings window: the provider list on the left, the
// chosen provider's form on the right, and for login rows the account card with its
// login, logout, status and usage bars. Every change goes through a named command.
import { useCallback, useEffect, useState, type ReactNode } from 'react';
import { useApp } from '../../services/store';
import { useT } from '../../i18n/useT';
import { api, invoke, errorText } from '../../services/api';
import { toast } from '../../services/toasts';
import { useConfirm } from '../../services/confirm';
import {
  DEFAULT_WINDOW,
  endpointsAllBlank,
  formToWindow,
  hasProxyScheme,
  isBlank,
  knownWindow,
  mergeEdit,
  shortWindow,
  timeLeft,
  updateArgs,
  usageLevel,
  windowDuration,
  windowToForm,
  type AuthStyle,
  type ModelProvider,
  type OAuthUsage,
  type ProxyMode,
  type UsageWindow,
} from './model';
import { loginFamilies, loginRules } from './model';
import { allFamilies, familyOfLogin } from '../../services/families';
import { createStatusProbes, type OAuthStatus, type StatusProbes } from './statusProbes';
import './providers.css';

type T = ReturnType<typeof useT>;
const P = 'settings.providers.';

/** Commits a text field when it loses focus and its value changed; a commit that answers
 *  false was refused, and the stored value comes back. */
function BlurField(props: { value: string; onCommit: (v: string) => boolean | void; testId: string; label: string; placeholder?: string; type?: string }): ReactNode {
  const [v, setV] = useState(props.value);
  useEffect(() => setV(props.value), [props.value]);
  return (
    <input
      className="prov-input"
      type={props.type ?? 'text'}
      aria-label={props.label}
      data-testid={props.testId}
      placeholder={props.placeholder}
      value={v}
      onChange={(e) => setV(e.target.value)}
      onBlur={() => {
        if (v !== props.value && props.onCommit(v) === false) setV(props.value);
      }}
      onKeyDown={(e) => {
        if (e.key === 'Enter') (e.target as HTMLInputElement).blur();
      }}
    />
  );
}

function UsageBars({ usage, t }: { usage: OAuthUsage; t: T }): ReactNode {
  const now = Date.now();
  const row = (w: UsageWindow, label: string, i: number) => {
    const pct = w.usedPercent ?? 0;
    const left = timeLeft(w.resetsAtMs, now);
    return (
      <div key={i} className={`prov-usage-row level-${usageLevel(pct)}`} data-testid="usage-bar">
        <div className="prov-usage-head">
          <span>{label}</span>
          <span className="prov-usage-pct">{Math.round(pct)}%</span>
          {left ? <span className="prov-usage-left">{left}</span> : null}
        </div>
        <div className="prov-usage-track">
          <div className="prov-usage-fill" style={{ width: `${Math.min(100, Math.max(0, pct))}%` }} />
        </div>
      </div>
    );
  };
  const dur = (w: UsageWindow) => {
    const d = windowDuration(w.windowSeconds);
    return t(`${P}oauth.usage.${d.key}`, { n: d.n });
  };
  return (
    <div className="prov-usage" data-testid="usage-bars">
      {usage.session ? row(usage.session, t(`${P}oauth.usage.session`, { window: dur(usage.session) }), -1) : null}
      {usage.weekWindows.map((w, i) =>
        row(
          w,
          w.label.toLowerCase() === 'all models'
            ? t(`${P}oauth.usage.allModels`, { window: dur(w) })
            : t(`${P}oauth.usage.modelSpecific`, { label: w.label, window: dur(w) }),
          i,
        ),
      )}
      {!usage.official ? <div className="set-desc" data-testid="usage-risk-note">{t(`${P}oauth.usage.codexRiskNote`)}</div> : null}
    </div>
  );
}

type LoginState = 'checking' | 'loggedIn' | 'loggedOut' | 'loggingIn';

function OAuthCard({ p, replace, probes, t }: { p: ModelProvider; replace: (p: ModelProvider) => void; probes: StatusProbes; t: T }): ReactNode {
  const accountUsage = useApp((s) => s.accountUsageEnabled);
  const [state, setState] = useState<LoginState>('checking');
  const [detail, setDetail] = useState<string | null>(null);
  const [usage, setUsage] = useState<OAuthUsage | null>(null);
  const rules = loginRules(p.id);
  const usageQueried = rules.usage;
  const UsageGate = familyOfLogin(p.id)?.providerLogin?.UsageGate;

  const refreshUsage = useCallback(async () => {
    if (!accountUsage || !usageQueried) return;
    try {
      setUsage(await invoke<OAuthUsage>('provider_oauth_usage', { providerId: p.id }));
    } catch (e) {
      console.error('provider_oauth_usage failed:', e);
    }
  }, [accountUsage, usageQueried, p.id]);

  // The page keeps the answer it has; a login or a logout asks afresh.
  const check = useCallback(async (fresh = false) => {
    setState('checking');
    try {
      const s = await probes.get(p.id, fresh);
      setDetail(s.detail);
      setState(s.loggedIn ? 'loggedIn' : 'loggedOut');
      if (s.loggedIn) void refreshUsage();
      else setUsage(null);
    } catch (e) {
      console.error('provider_oauth_status failed:', e);
      setState('loggedOut');
    }
  }, [p.id, probes, refreshUsage]);

  useEffect(() => {
    void check();
  }, [check]);

  const login = async () => {
    setState('loggingIn');
    try {
      const r = await invoke<{ ok: boolean; message: string | null }>('provider_oauth_login', { providerId: p.id });
      if (!r.ok) toast.error(t(`${P}oauth.loginFailed`), r.message ?? undefined);
    } catch (e) {
      toast.error(t(`${P}oauth.loginFailed`), errorText(e));
    }
    await check(true);
  };
  const cancel = () => invoke('provider_oauth_login_cancel', { providerId: p.id }).catch((e) => console.error(e));
  const logout = async () => {
    try {
      const r = await invoke<{ ok: boolean; message: string | null }>('provider_oauth_logout', { providerId: p.id });
      if (!r.ok) toast.error(t(`${P}oauth.logoutFailed`), r.message ?? undefined);
    } catch (e) {
      toast.error(t(`${P}oauth.logoutFailed`), errorText(e));
    }
    await check(true);
  };

  const bars = usage?.available ? <UsageBars usage={usage} t={t} /> : null;
  const stateText =
    state === 'checking'
      ? t(`${P}oauth.statusChecking`)
      : state === 'loggingIn'
        ? t(`${P}oauth.loggingIn`)
        : state === 'loggedIn'
          ? detail || t(`${P}oauth.statusLoggedIn`)
          : t(`${P}oauth.statusLoggedOut`);

  return (
    <section className="prov-card" data-testid="oauth-card" data-state={state}>
      <h3>{t(`${P}oauth.title`)}</h3>
      <div className="set-desc">{t(`${P}oauth.description`)}</div>
      <div className="prov-oauth-row">
        <span className={`prov-dot state-${state}`} />
        <span data-testid="oauth-status">{stateText}</span>
        <span className="prov-spacer" />
        {state === 'loggingIn' ? (
          <button className="btn" data-testid="oauth-cancel" onClick={cancel}>{t(`${P}oauth.cancel`)}</button>
        ) : (
          <button className="btn primary" data-testid="oauth-login" disabled={state === 'checking'} onClick={login}>
            {state === 'loggedIn' ? t(`${P}oauth.relogin`) : t(`${P}oauth.login`)}
          </button>
        )}
        {state === 'loggedIn' && rules.logout ? (
          <button className="btn" data-testid="oauth-logout" onClick={logout}>{t(`${P}oauth.logout`)}</button>
        ) : null}
      </div>
      {state === 'loggedIn' && usageQueried ? (
        !accountUsage ? (
          <div className="set-desc" data-testid="usage-global-disabled">{t(`${P}oauth.usage.globalDisabled`)}</div>
        ) : UsageGate ? (
          <UsageGate row={p} replace={(r) => replace(r as ModelProvider)} refreshUsage={() => void refreshUsage()}>
            {bars}
          </UsageGate>
        ) : (
          bars
        )
      ) : null}
      <LoginCommands p={p} replace={replace} t={t} />
    </section>
  );
}

function LoginCommands({ p, replace, t }: { p: ModelProvider; replace: (p: ModelProvider) => void; t: T }): ReactNode {
  const [open, setOpen] = useState(false);
  const commit = async (field: 'loginArgs' | 'logoutArgs' | 'statusArgs' | 'usageArgs', value: string) => {
    const next = {
      loginArgs: p.oauthLoginArgs,
      logoutArgs: p.oauthLogoutArgs,
      statusArgs: p.oauthStatusArgs,
      usageArgs: p.oauthUsageArgs,
      [field]: value,
    };
    if (isBlank(next.loginArgs) || isBlank(next.statusArgs) || (isBlank(next.logoutArgs) && loginRules(p.id).logout)) {
      toast.error(t(`${P}oauth.cmdBlankHint`));
      return;
    }
    try {
      replace(
        await invoke<ModelProvider>('update_oauth_login_command', {
          id: p.id,
          loginArgs: next.loginArgs.trim(),
          logoutArgs: next.logoutArgs.trim(),
          statusArgs: next.statusArgs.trim(),
          usageArgs: next.usageArgs.trim(),
        }),
      );
    } catch (e) {
      toast.error(t(`${P}oauth.cmdSaveFailed`), errorText(e));
    }
  };
  const fields: ['loginArgs' | 'logoutArgs' | 'statusArgs' | 'usageArgs', string, string][] = [
    ['loginArgs', p.oauthLoginArgs, 'oauth.loginCmdAriaLabel'],
    ['logoutArgs', p.oauthLogoutArgs, 'oauth.logoutCmdAriaLabel'],
    ['statusArgs', p.oauthStatusArgs, 'oauth.statusCmdAriaLabel'],
  ];
  if (loginRules(p.id).usageCommand) fields.push(['usageArgs', p.oauthUsageArgs, 'oauth.usageCmdAriaLabel']);
  return (
    <div className="prov-collapse">
      <button className="link" data-testid="oauth-cmd-toggle" onClick={() => setOpen(!open)}>
        {open ? '▾' : '▸'} {t(`${P}oauth.cmdSectionTitle`)}
      </button>
      {open ? (
        <div className="prov-grid">
          <div className="set-desc">{t(`${P}oauth.cmdDescription`)}</div>
          {fields.map(([f, v, label]) => (
            <label key={f} className="prov-field">
              <span>{t(P + label)}</span>
              <BlurField value={v} label={t(P + label)} testId={`oauth-cmd-${f}`} onCommit={(x) => void commit(f, x)} />
            </label>
          ))}
        </div>
      ) : null}
    </div>
  );
}

/** A model's context window: a number and its unit (K or M); the unit is chosen here
 *  before a number is typed. */
function WindowField({ model, index, stored, onSet, t }: {
  model: string;
  index: number;
  stored: number | undefined;
  onSet: (value: string, unit: 'K' | 'M') => void;
  t: T;
}): ReactNode {
  const form = stored !== undefined ? windowToForm(stored) : { value: '', unit: 'K' as const };
  const [unit, setUnit] = useState<'K' | 'M'>(form.unit);
  useEffect(() => setUnit(form.unit), [form.unit]);
  return (
    <span title={t(`${P}contextWindowTitle`)} className="prov-window">
      <BlurField
        value={form.value}
        label={t(`${P}contextWindowLabel`)}
        testId={`model-window-${index}`}
        placeholder={t(`${P}contextWindowPlaceholder`, { value: shortWindow(knownWindow(model) ?? DEFAULT_WINDOW) })}
        onCommit={(v) => onSet(v, unit)}
      />
      <select aria-label={t(`${P}contextWindowUnitLabel`)} data-testid={`model-unit-${index}`} value={unit}
        onChange={(e) => {
          const next = e.target.value as 'K' | 'M';
          setUnit(next);
          if (form.value !== '') onSet(form.value, next);
        }}>
        <option value="K">K</option>
        <option value="M">M</option>
      </select>
    </span>
  );
}

function ModelRows({ p, save, t }: { p: ModelProvider; save: (c: Partial<ModelProvider>) => void; t: T }): ReactNode {
  const setWindow = (model: string, value: string, unit: 'K' | 'M') => {
    const tokens = formToWindow(value, unit);
    const windows = { ...p.modelContextWindows };
    if (tokens === null) delete windows[model];
    else windows[model] = tokens;
    save({ modelContextWindows: windows });
  };
  return (
    <div className="prov-models" data-testid="model-list">
      {p.models.map((m, i) => {
        const stored = p.modelContextWindows[m];
        return (
          <div className="prov-model-row" key={`${i}-${m}`} data-testid="model-row">
            <BlurField
              value={m}
              label={t(`${P}modelIndex`, { index: i + 1 })}
              testId={`model-name-${i}`}
              onCommit={(v) => save({ models: p.models.map((x, k) => (k === i ? v.trim() : x)) })}
            />
            <WindowField model={m} index={i} stored={stored} onSet={(v, unit) => setWindow(m, v, unit)} t={t} />
            <button className="icon-btn" aria-label={t(`${P}deleteModel`)} data-testid={`model-delete-${i}`}
              onClick={() => save({ models: p.models.filter((_, k) => k !== i) })}>✕</button>
          </div>
        );
      })}
      <button className="link" data-testid="model-add" onClick={() => save({ models: [...p.models, ''] })}>+ {t(`${P}addModel`)}</button>
    </div>
  );
}

function ProviderForm({ p, replace, reload, remove, probes, t }: {
  p: ModelProvider;
  replace: (p: ModelProvider) => void;
  reload: () => void;
  remove: (id: string) => void;
  probes: StatusProbes;
  t: T;
}): ReactNode {
  const confirm = useConfirm();
  const [showKey, setShowKey] = useState(false);
  const [editingName, setEditingName] = useState(false);
  const oauth = p.kind === 'oauth';
  const ModelListAction = familyOfLogin(p.id)?.providerLogin?.ModelListAction;

  const save = async (change: Partial<ModelProvider>) => {
    const next = mergeEdit(p, change);
    replace(next);
    try {
      replace(await invoke<ModelProvider>('update_model_provider', updateArgs(next)));
    } catch (e) {
      toast.error(t(`${P}saveError`), errorText(e));
      reload();
    }
  };
  const saveEndpoint = (field: 'anthropicBaseUrl' | 'openaiBaseUrl' | 'responsesBaseUrl', v: string) => {
    if (endpointsAllBlank({ ...p, [field]: v })) {
      toast.error(t(`${P}bothEndpointsEmpty`));
      return false;
    }
    void save({ [field]: v });
    return true;
  };
  const toggle = async () => {
    replace({ ...p, enabled: !p.enabled });
    try {
      await invoke('set_model_provider_enabled', { id: p.id, enabled: !p.enabled });
    } catch (e) {
      replace(p);
      toast.error(t(`${P}toggleError`), errorText(e));
    }
  };
  const setAuthStyle = async (authStyle: AuthStyle) => {
    replace({ ...p, authStyle });
    try {
      replace(await invoke<ModelProvider>('set_model_provider_auth_style', { id: p.id, authStyle }));
    } catch (e) {
      replace(p);
      toast.error(t(`${P}saveError`), errorText(e));
    }
  };
  const del = async () => {
    if (!(await confirm({ title: t(`${P}deleteProvider`), description: t(`${P}deleteConfirm`) }))) return;
    try {
      await invoke('delete_model_provider', { id: p.id });
      toast.success(t(`${P}deleteSuccess`));
      remove(p.id);
    } catch (e) {
      toast.error(t(`${P}deleteError`), errorText(e));
    }
  };
  const setProxy = (change: Partial<ModelProvider>) => {
    if (change.proxyUrl !== undefined && !isBlank(change.proxyUrl) && !hasProxyScheme(change.proxyUrl)) {
      toast.error(t(`${P}proxy.schemeHint`));
      return false;
    }
    void save(change);
    return true;
  };
  const names = p.models.filter((m) => !isBlank(m));

  return (
    <div className="prov-form" data-testid="provider-form" data-provider={p.id}>
      <div className="prov-header">
        {editingName && !oauth ? (
          <input className="prov-input" autoFocus aria-label={t(`${P}providerNameLabel`)} data-testid="provider-name-input" defaultValue={p.name}
            onBlur={(e) => {
              setEditingName(false);
              const v = e.target.value.trim();
              if (v && v !== p.name) void save({ name: v });
            }}
            onKeyDown={(e) => e.key === 'Enter' && (e.target as HTMLInputElement).blur()} />
        ) : (
          <h2 data-testid="provider-name" onClick={() => setEditingName(true)}>{p.name}</h2>
        )}
        {oauth ? (
          <span className="pill native">{t(`${P}nativeTag`)}</span>
        ) : (
          <>
            <span className={`pill ${p.enabled ? 'on' : 'off'}`} data-testid="provider-enabled-pill">{t(p.enabled ? `${P}enabled` : `${P}disabled`)}</span>
            <button className="btn" data-testid="provider-toggle" onClick={toggle}>{t(p.enabled ? 'common.disable' : 'common.enable')}</button>
          </>
        )}
        {p.kind === 'custom' ? <button className="btn danger" data-testid="provider-delete" onClick={del}>{t(`${P}deleteProvider`)}</button> : null}
      </div>
      {oauth ? <div className="set-desc">{t(`${P}oauthNote`)}</div> : null}

      {!oauth ? (
        <section className="prov-card">
          {([
            ['anthropicBaseUrl', 'baseUrl', 'baseUrlHint'],
            ['openaiBaseUrl', 'chatCompletionsUrl', 'chatCompletionsHint'],
            ['responsesBaseUrl', 'responsesApiUrl', 'responsesApiHint'],
          ] as const).map(([f, label, hint]) => (
            <label key={f} className="prov-field">
              <span>{t(P + label)}</span>
              <BlurField value={p[f]} label={t(P + label)} placeholder={t(P + hint)} testId={`endpoint-${f}`} onCommit={(v) => saveEndpoint(f, v)} />
            </label>
          ))}
          <div className="prov-available" data-testid="available-for">
            <span>{t(`${P}availableFor`)}:</span>
            {allFamilies().map((f) => {
              if (!f.providerBadge) return null;
              const on = (f.providerNeeds?.urls ?? []).some((u) => !isBlank(p[u]));
              return (
                <span key={f.id} className={on ? 'on' : 'off'} title={t(on ? f.providerBadge.available : f.providerBadge.unavailable)}>
                  {t(f.providerBadge.label)}
                </span>
              );
            })}
          </div>
          <label className="prov-field">
            <span>API Key</span>
            <span className="prov-key">
              <BlurField value={p.apiKey} type={showKey ? 'text' : 'password'} label="API Key" placeholder={t(`${P}apiKeyPlaceholder`)} testId="provider-api-key" onCommit={(v) => void save({ apiKey: v })} />
              <button className="btn" data-testid="api-key-show" aria-label={t(showKey ? `${P}apiKeyHide` : `${P}apiKeyShow`)} onClick={() => setShowKey(!showKey)}>
                {showKey ? '🙈' : '👁'}
              </button>
            </span>
          </label>
          {!isBlank(p.anthropicBaseUrl) ? (
            <div className="prov-field" data-testid="auth-style">
              <span title={t(`${P}authStyleDescription`)}>{t(`${P}authStyleLabel`)}</span>
              {(['auth_token', 'api_key'] as const).map((s) => (
                <label key={s} className="inline-check">
                  <input type="radio" name={`auth-${p.id}`} data-testid={`auth-style-${s}`} checked={p.authStyle === s} onChange={() => void setAuthStyle(s)} />
                  {t(s === 'auth_token' ? `${P}authStyleAuthToken` : `${P}authStyleApiKey`)}
                </label>
              ))}
            </div>
          ) : null}
        </section>
      ) : null}

      <section className="prov-card">
        <div className="prov-oauth-row">
          <h3>{t(`${P}modelList`)}</h3>
          <span className="prov-spacer" />
          {ModelListAction ? <ModelListAction row={p} replace={(r) => replace(r as ModelProvider)} /> : null}
        </div>
        <ModelRows p={p} save={(c) => void save(c)} t={t} />
        {!oauth ? (
          <details className="prov-collapse">
            <summary>{t(`${P}modelMapping`)}</summary>
            {(['opus', 'sonnet', 'haiku'] as const).map((slot) => (
              <label key={slot} className="prov-field">
                <span>{t(`${P}slot${slot[0]!.toUpperCase()}${slot.slice(1)}`)}</span>
                <select data-testid={`mapping-${slot}`} value={p.modelMap[slot] ?? ''}
                  onChange={(e) => {
                    const map = { ...p.modelMap };
                    if (e.target.value === '') delete map[slot];
                    else map[slot] = e.target.value;
                    void save({ modelMap: map });
                  }}>
                  <option value="">{t(`${P}mappingNone`)}</option>
                  {names.map((m) => <option key={m} value={m}>{m}</option>)}
                </select>
              </label>
            ))}
          </details>
        ) : null}
      </section>

      <section className="prov-card" data-testid="proxy-section">
        <h3>{t(`${P}proxy.title`)}</h3>
        <div className="set-desc">{t(`${P}proxy.description`)}</div>
        <div className="prov-oauth-row">
          {(['system', 'custom', 'direct'] as ProxyMode[]).map((m) => (
            <label key={m} className="inline-check">
              <input type="radio" name={`proxy-${p.id}`} data-testid={`proxy-mode-${m}`} checked={p.proxyMode === m} onChange={() => void save({ proxyMode: m })} />
              {t(`${P}proxy.mode${m[0]!.toUpperCase()}${m.slice(1)}`)}
            </label>
          ))}
        </div>
        {p.proxyMode === 'custom' ? (
          <>
            <BlurField value={p.proxyUrl} label={t(`${P}proxy.urlAriaLabel`)} placeholder="http://127.0.0.1:7890" testId="proxy-url" onCommit={(v) => setProxy({ proxyUrl: v.trim() })} />
            <BlurField value={p.proxyNoProxy} label={t(`${P}proxy.noProxyAriaLabel`)} placeholder="example.com,10.0.0.0/8" testId="proxy-no-proxy" onCommit={(v) => setProxy({ proxyNoProxy: v.trim() })} />
            <div className="set-desc">{t(`${P}proxy.noProxyDescription`)}</div>
          </>
        ) : null}
      </section>

      {oauth ? <OAuthCard p={p} replace={replace} probes={probes} t={t} /> : null}
    </div>
  );
}

/** Families whose CLI is known to be missing; empty until every answer is in, so nothing
 *  is hidden before detection has settled. */
function useMissingClis(): Set<string> {
  const [missing, setMissing] = useState<Set<string>>(new Set());
  useEffect(() => {
    let live = true;
    const kinds = loginFamilies();
    Promise.all(
      kinds.map((k) =>
        api.cliStatus(k).then(
          (s) => (s.found ? null : k),
          () => null,
        ),
      ),
    ).then((r) => {
      if (live) setMissing(new Set(r.filter((k): k is string => k !== null)));
    });
    return () => {
      live = false;
    };
  }, []);
  return missing;
}

export function ProvidersPage(): ReactNode {
  const t = useT();
  const missing = useMissingClis();
  const [allProviders, setProviders] = useState<ModelProvider[] | null>(null);
  const providers = allProviders?.filter((p) => p.kind !== 'oauth' || !missing.has(familyOfLogin(p.id)?.id ?? '')) ?? null;
  const [failed, setFailed] = useState<string | null>(null);
  const [selected, setSelected] = useState<string | null>(() => useApp.getState().providerFocus);
  // The login status probes, one at a time, their answers kept while the page is open.
  const [probes] = useState(() => createStatusProbes((providerId) => invoke<OAuthStatus>('provider_oauth_status', { providerId })));
  // The focus is taken once: a later visit opens on the first provider again.
  useEffect(() => {
    if (useApp.getState().providerFocus !== null) useApp.setState({ providerFocus: null });
  }, []);

  const load = useCallback(async () => {
    try {
      const list = await invoke<ModelProvider[]>('list_model_providers');
      setProviders(list);
      setFailed(null);
      setSelected((cur) => (cur && list.some((p) => p.id === cur) ? cur : (list[0]?.id ?? null)));
    } catch (e) {
      setFailed(errorText(e));
    }
  }, []);
  useEffect(() => {
    void load();
  }, [load]);

  const replace = (p: ModelProvider) => setProviders((list) => (list ? list.map((x) => (x.id === p.id ? p : x)) : list));
  const remove = (id: string) =>
    setProviders((list) => {
      const next = (list ?? []).filter((x) => x.id !== id);
      setSelected(next[0]?.id ?? null);
      return next;
    });
  const add = async () => {
    try {
      const p = await invoke<ModelProvider>('create_model_provider', { name: t(`${P}newProviderName`) });
      setProviders((list) => [...(list ?? []), p]);
      setSelected(p.id);
    } catch (e) {
      toast.error(t(`${P}addError`), errorText(e));
    }
  };

  const current = providers?.find((p) => p.id === selected) ?? providers?.[0] ?? null;
  return (
    <div className="settings-page prov-page" data-testid="settings-page-modelProviders">
      <h1>{t(`${P}title`)}</h1>
      <div className="set-desc">{t(`${P}description`)}</div>
      {providers === null ? (
        failed ? (
          <div className="prov-error" data-testid="providers-load-error">
            {t(`${P}loadError`)}: {failed} <button className="link" onClick={() => void load()}>{t('common.retry')}</button>
          </div>
        ) : (
          <div className="set-desc">{t(`${P}loading`)}</div>
        )
      ) : (
        <div className="prov-layout">
          <nav className="prov-list" data-testid="provider-list">
            <div className="prov-list-head">{t(`${P}customProviders`)}</div>
            {providers.map((p) => (
              <button key={p.id} className={`prov-list-row${p.id === selected ? ' active' : ''}`} data-testid="provider-row" data-provider={p.id} onClick={() => setSelected(p.id)}>
                <span className="prov-list-name">{p.name}</span>
                {p.kind === 'oauth' ? <span className="pill native">{t(`${P}nativeTag`)}</span> : <span className={`prov-dot ${p.enabled ? 'state-loggedIn' : 'state-loggedOut'}`} />}
              </button>
            ))}
            <button className="prov-list-row add" data-testid="provider-add" onClick={add}>+ {t(`${P}addProvider`)}</button>
          </nav>
          {current ? (
            <ProviderForm key={current.id} p={current} replace={replace} reload={() => void load()} remove={remove} probes={probes} t={t} />
          ) : (
            <div className="set-desc">{t(`${P}selectProvider`)}</div>
          )}
        </div>
      )}
    </div>
  );
}
