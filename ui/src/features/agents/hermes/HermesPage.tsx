// The Hermes page of the settings window: components, toolsets with their keys, the message
// gateway and the delegation block. It keeps only form fields; every change goes through a
// command and ends with a reload of the page status.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { useT } from '../../../i18n/useT';
import { errorText, subscribe, type Unsubscribe } from '../../../services/api';
import { toast } from '../../../services/toasts';
import { inWindowLanguage } from '../../../services/backendTexts';
import { useConfirm } from '../../../services/confirm';
import {
  API_MODES,
  COMPONENT_ORDER,
  PLATFORMS,
  TERMINAL_BACKENDS,
  TOOLSETS,
  WEB_BACKENDS,
  delegationForm,
  delegationPatch,
  hermesApi,
  keyPlaceholder,
  logLine,
  terminalBackend,
  toggledDisabled,
  toolsetState,
  webBackend,
  type DelegationForm,
  type HermesStatus,
  type InstallProgress,
  type KeyVar,
} from './model';
import { AgentCliMissing, AgentPage, AgentPageLoading } from '../AgentPage';
import './hermes.css';

export function HermesPage(): ReactNode {
  const t = useT();
  const [status, setStatus] = useState<HermesStatus | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const reload = useCallback(async () => {
    try {
      setStatus(await hermesApi.pageStatus());
      setLoadError(null);
    } catch (e) {
      setLoadError(errorText(e));
    }
  }, []);
  useEffect(() => {
    void reload();
  }, [reload]);

  let body: ReactNode;
  if (status === null) {
    const failure = loadError !== null ? <>{t('hermes.loadFailed')}: {loadError}</> : null;
    body = <AgentPageLoading family="hermes" failure={failure} failureClass="set-desc hermes-error" loadingText={t('hermes.loading')} />;
  } else if (!status.installed) {
    body = <NotInstalled />;
  } else {
    body = (
      <>
        <Components status={status} reload={reload} />
        <Toolsets status={status} reload={reload} />
        <Gateway status={status} reload={reload} />
        <Delegation status={status} />
      </>
    );
  }
  return (
    <AgentPage family="hermes" title={t('hermes.title')} version={status?.installed ? (status.version ?? t('hermes.versionUnknown')) : null}>
      {body}
    </AgentPage>
  );
}

function NotInstalled(): ReactNode {
  const t = useT();
  return (
    <AgentCliMissing
      className="hermes-card"
      testId="hermes-not-installed"
      title={t('hermes.notInstalled.title')}
      text={t('hermes.notInstalled.desc')}
      goText={t('hermes.notInstalled.go')}
    />
  );
}

// ---- components

function Components({ status, reload }: { status: HermesStatus; reload: () => Promise<void> }): ReactNode {
  const t = useT();
  const [running, setRunning] = useState<string | null>(null);
  const [logs, setLogs] = useState<Record<string, InstallProgress[]>>({});
  const [pickOpen, setPickOpen] = useState(false);
  const unsub = useRef<Unsubscribe | null>(null);
  useEffect(() => () => unsub.current?.(), []);

  const install = async (id: string, server?: string) => {
    setRunning(server ? `lsp:${server}` : id);
    setLogs((l) => ({ ...l, [id]: [] }));
    unsub.current?.();
    unsub.current = await subscribe<InstallProgress>(`hermes/component/${id}`, (p) => setLogs((l) => ({ ...l, [id]: [...(l[id] ?? []), p] })));
    try {
      if (server) await hermesApi.lspInstall(server);
      else await hermesApi.componentInstall(id);
    } catch (e) {
      toast.error(t('settings.deps.installFailed'), errorText(e));
    } finally {
      setRunning(null);
      await reload();
    }
  };

  const cards = COMPONENT_ORDER.map((id) => status.components.find((c) => c.id === id)).filter((c) => c !== undefined);
  return (
    <section className="hermes-section" data-testid="hermes-components">
      <h2>{t('hermes.section.components')}</h2>
      <div className="hermes-grid">
        {cards.map((c) => {
          const log = logs[c.id] ?? [];
          const last = log[log.length - 1];
          const windowsManual = status.os === 'windows' && (c.id === 'ripgrep' || c.id === 'ffmpeg');
          return (
            <div key={c.id} className="hermes-card" data-testid={`hermes-comp-${c.id}`}>
              <div className="hermes-card-head">
                <strong>{t(`hermes.comp.${c.id}`)}</strong>
                <span className={c.installed ? 'hermes-ok' : 'hermes-warn'}>
                  {c.installed ? `${t('hermes.comp.installed')}${c.id === 'lsp' && c.detail ? ` ${inWindowLanguage(c.detail)}` : ''}` : (c.detail !== null ? inWindowLanguage(c.detail) : t('hermes.comp.notInstalled'))}
                </span>
              </div>
              <p className="set-desc">{t(`hermes.comp.${c.id}.desc`)}</p>
              <div className="hermes-actions">
                {!c.installed && windowsManual ? <span className="set-desc">{t('hermes.comp.windowsManual')}</span> : null}
                {!c.installed && !windowsManual ? (
                  <button className="btn" disabled={running !== null} onClick={() => void install(c.id)}>
                    {running === c.id ? t('hermes.comp.installing') : t('hermes.comp.install')}
                  </button>
                ) : null}
                {c.id === 'lsp' ? (
                  <button className="btn" data-testid="hermes-lsp-pick" onClick={() => setPickOpen(!pickOpen)}>
                    {pickOpen ? t('hermes.comp.lsp.collapse') : t('hermes.comp.lsp.pick')}
                  </button>
                ) : null}
              </div>
              {c.id === 'lsp' && pickOpen ? (
                <div className="hermes-lsp-list" data-testid="hermes-lsp-list">
                  {status.lsp_servers.length === 0 ? <span className="set-desc">{t('hermes.comp.unknown')}</span> : null}
                  {status.lsp_servers.map((l) => (
                    <div key={l.name} className="hermes-lsp-row" data-testid={`hermes-lsp-${l.name}`}>
                      <span>{l.name}</span>
                      <span className="set-desc">{l.extensions.join(', ')}</span>
                      {l.status === 'installed' ? <span className="hermes-ok">{t('hermes.comp.installed')}</span> : null}
                      {l.status === 'manual_only' ? <span className="set-desc">{t('hermes.comp.lsp.manualOnly')}</span> : null}
                      {l.status === 'missing' ? (
                        <button className="btn" disabled={running !== null} onClick={() => void install('lsp', l.name)}>
                          {running === `lsp:${l.name}` ? t('hermes.comp.installing') : t('hermes.comp.install')}
                        </button>
                      ) : null}
                    </div>
                  ))}
                </div>
              ) : null}
              {log.length > 0 ? (
                <div className="hermes-log" data-testid={`hermes-log-${c.id}`}>
                  {log.map((p, i) => (
                    <div key={i}>{logLine(p, t)}</div>
                  ))}
                  {last?.phase === 'failed' ? (
                    <div className="hermes-actions">
                      <button className="btn" onClick={() => void install(c.id)}>
                        {t('common.retry')}
                      </button>
                      <button className="btn" onClick={() => setLogs((l) => ({ ...l, [c.id]: [] }))}>
                        {t('common.close')}
                      </button>
                    </div>
                  ) : null}
                </div>
              ) : null}
            </div>
          );
        })}
      </div>
    </section>
  );
}

// ---- credentials

function KeyField({ v, status, reload }: { v: KeyVar; status: HermesStatus; reload: () => Promise<void> }): ReactNode {
  const t = useT();
  const [value, setValue] = useState('');
  const present = status.env_keys.includes(v.name);
  const label = v.name.endsWith('ALLOWED_USERS') ? t('hermes.gw.field.allowedUsers') : v.label ? t(v.label) : v.name;
  const run = async (f: () => Promise<unknown>) => {
    try {
      await f();
    } catch (e) {
      toast.error(errorText(e));
    }
    await reload();
  };
  return (
    <div className="hermes-key" data-testid={`hermes-key-${v.name}`}>
      <label>
        {label} <code>{v.name}</code>
        {v.link ? (
          <a href={v.link} target="_blank" rel="noreferrer" className="hermes-link">
            {t('hermes.tool.keyApply')}
          </a>
        ) : null}
      </label>
      {present ? (
        <span className="hermes-saved">
          {t('hermes.tool.keySaved')}{' '}
          <button className="link-btn" data-testid={`hermes-key-delete-${v.name}`} onClick={() => void run(() => hermesApi.envUnset(v.name))}>
            ✕
          </button>
        </span>
      ) : (
        <input
          type="password"
          autoComplete="off"
          placeholder={t(keyPlaceholder(v.name))}
          value={value}
          onChange={(e) => setValue(e.target.value)}
          onKeyDown={(e) => {
            if (e.key !== 'Enter' || value.trim() === '') return;
            const text = value.trim();
            setValue('');
            void run(() => hermesApi.envSet(v.name, text));
          }}
        />
      )}
    </div>
  );
}

// ---- toolsets

function Toolsets({ status, reload }: { status: HermesStatus; reload: () => Promise<void> }): ReactNode {
  const t = useT();
  const [toggling, setToggling] = useState<string | null>(null);
  const toggle = async (id: string, on: boolean) => {
    setToggling(id);
    const started = Date.now();
    try {
      await hermesApi.toolsetSetDisabled(toggledDisabled(status.disabled_toolsets, id, on));
    } catch (e) {
      toast.error(errorText(e));
    }
    await new Promise((r) => setTimeout(r, Math.max(0, 400 - (Date.now() - started))));
    setToggling(null);
    await reload();
  };
  const setBackend = async (key: 'web' | 'terminal', backend: string) => {
    try {
      await hermesApi.configSet(key, { backend });
    } catch (e) {
      toast.error(errorText(e));
    }
    await reload();
  };
  return (
    <section className="hermes-section" data-testid="hermes-toolsets">
      <h2>{t('hermes.section.toolsets')}</h2>
      <div className="hermes-grid">
        {TOOLSETS.map((tool) => {
          const state = toolsetState(tool, status);
          const on = !status.disabled_toolsets.includes(tool.id);
          const webVars = WEB_BACKENDS.find((b) => b.id === webBackend(status))?.vars ?? [];
          const termVars = TERMINAL_BACKENDS.find((b) => b.id === terminalBackend(status))?.vars ?? [];
          return (
            <div key={tool.id} className="hermes-card" data-testid={`hermes-tool-${tool.id}`} data-state={state}>
              <div className="hermes-card-head">
                <strong>{t(tool.title)}</strong>
                <span className={state === 'ready' ? 'hermes-ok' : 'hermes-warn'} data-testid="hermes-tool-state">
                  {t(`hermes.tool.${state}`)}
                </span>
                <input
                  type="checkbox"
                  role="switch"
                  aria-label={on ? t('hermes.tool.enabled') : t('hermes.tool.disabled')}
                  data-testid={`hermes-tool-switch-${tool.id}`}
                  checked={on}
                  disabled={toggling !== null}
                  onChange={(e) => void toggle(tool.id, e.target.checked)}
                />
              </div>
              {tool.id === 'vision' ? <p className="set-desc">{t('hermes.tool.vision.follow')}</p> : null}
              {tool.id === 'web' ? (
                <>
                  <label className="set-desc">
                    {t('hermes.tool.web.backend')}{' '}
                    <select data-testid="hermes-web-backend" value={webBackend(status)} onChange={(e) => void setBackend('web', e.target.value)}>
                      {WEB_BACKENDS.map((b) => (
                        <option key={b.id} value={b.id}>
                          {b.id === 'ddgs' ? `ddgs (${t('hermes.tool.free')})` : b.id}
                        </option>
                      ))}
                    </select>
                  </label>
                  {webVars.map((v) => (
                    <KeyField key={v.name} v={v} status={status} reload={reload} />
                  ))}
                </>
              ) : null}
              {tool.id === 'terminal' ? (
                <>
                  <select data-testid="hermes-terminal-backend" value={terminalBackend(status)} onChange={(e) => void setBackend('terminal', e.target.value)}>
                    {TERMINAL_BACKENDS.map((b) => (
                      <option key={b.id} value={b.id}>
                        {b.id}
                      </option>
                    ))}
                  </select>
                  {termVars.length === 0 ? <p className="set-desc">{t('hermes.tool.terminal.noKeys')}</p> : null}
                  {termVars.map((v) => (
                    <KeyField key={v.name} v={v} status={status} reload={reload} />
                  ))}
                </>
              ) : null}
              {tool.vars.map((v) => (
                <KeyField key={v.name} v={v} status={status} reload={reload} />
              ))}
            </div>
          );
        })}
      </div>
    </section>
  );
}

// ---- gateway

function Gateway({ status, reload }: { status: HermesStatus; reload: () => Promise<void> }): ReactNode {
  const t = useT();
  const confirm = useConfirm();
  const [busy, setBusy] = useState(false);
  const act = async (action: string) => {
    setBusy(true);
    try {
      await hermesApi.gatewayAction(action);
    } catch (e) {
      toast.error(t('hermes.gw.actionFailed'), errorText(e));
    }
    setBusy(false);
    await reload();
  };
  const disable = async (vars: KeyVar[]) => {
    if (!(await confirm({ title: t('hermes.gw.disableConfirm') }))) return;
    for (const v of vars) {
      try {
        await hermesApi.envUnset(v.name);
      } catch (e) {
        toast.error(errorText(e));
      }
    }
    await reload();
  };
  return (
    <section className="hermes-section" data-testid="hermes-gateway">
      <h2>{t('hermes.section.gateway')}</h2>
      <div className="hermes-card-head">
        <span className={`hermes-dot ${status.gateway.running ? 'on' : 'off'}`} />
        <span data-testid="hermes-gw-state">{status.gateway.running ? t('hermes.gw.running') : t('hermes.gw.stopped')}</span>
        {(['start', 'stop', 'restart'] as const).map((a) => (
          <button key={a} className="btn" disabled={busy} data-testid={`hermes-gw-${a}`} onClick={() => void act(a)}>
            {t(`hermes.gw.${a}`)}
          </button>
        ))}
        {status.os !== 'windows' ? (
          <button className="btn" disabled={busy} data-testid="hermes-gw-install" onClick={() => void act('install')}>
            {t('hermes.gw.install')}
          </button>
        ) : (
          <span className="set-desc">{t('hermes.gw.windowsForeground')}</span>
        )}
      </div>
      {status.gateway.raw.trim() !== '' ? (
        <details className="hermes-raw">
          <summary>status</summary>
          <pre data-testid="hermes-gw-raw">{status.gateway.raw}</pre>
        </details>
      ) : null}
      <div className="hermes-grid">
        {PLATFORMS.map((p) => {
          const configured = status.env_keys.includes(p.vars[0]!.name);
          return (
            <div key={p.id} className="hermes-card" data-testid={`hermes-platform-${p.id}`}>
              <div className="hermes-card-head">
                <strong>{p.name}</strong>
                <span className={configured ? 'hermes-ok' : 'hermes-warn'}>{configured ? t('hermes.gw.enabled') : t('hermes.gw.disabled')}</span>
                {configured ? (
                  <button className="link-btn" data-testid={`hermes-platform-disable-${p.id}`} onClick={() => void disable(p.vars)}>
                    {t('hermes.gw.disabled')}
                  </button>
                ) : null}
              </div>
              {p.vars.map((v) => (
                <KeyField key={v.name} v={v} status={status} reload={reload} />
              ))}
            </div>
          );
        })}
      </div>
      <details className="hermes-raw">
        <summary>{t('hermes.gw.otherPlatforms')}</summary>
        <p className="set-desc">{t('hermes.gw.otherHint')}</p>
      </details>
    </section>
  );
}

// ---- delegation

function Delegation({ status }: { status: HermesStatus }): ReactNode {
  const t = useT();
  const [form, setForm] = useState<DelegationForm>(() => delegationForm(status.delegation));
  const set = <K extends keyof DelegationForm>(k: K, v: DelegationForm[K]) => setForm((f) => ({ ...f, [k]: v }));
  const save = async () => {
    try {
      await hermesApi.delegationSet(delegationPatch(form));
      toast.success(t('hermes.del.saved'));
    } catch (e) {
      toast.error(t('hermes.del.saveFailed'), errorText(e));
    }
  };
  const num = (k: 'maxSpawnDepth' | 'maxConcurrent' | 'childTimeout', label: string) => (
    <label className="hermes-field">
      {t(label)}
      <input type="number" data-testid={`hermes-del-${k}`} value={form[k]} onChange={(e) => set(k, Number(e.target.value))} />
    </label>
  );
  const text = (k: 'model' | 'provider' | 'baseUrl' | 'apiKey', label: string, secret = false) => (
    <label className="hermes-field">
      {t(label)}
      <input type={secret ? 'password' : 'text'} autoComplete="off" data-testid={`hermes-del-${k}`} value={form[k]} onChange={(e) => set(k, e.target.value)} />
    </label>
  );
  return (
    <section className="hermes-section" data-testid="hermes-delegation">
      <h2>{t('hermes.section.delegation')}</h2>
      <div className="hermes-form">
        {num('maxSpawnDepth', 'hermes.del.maxSpawnDepth')}
        <label className="hermes-field">
          {t('hermes.del.orchestrator')}
          <input type="checkbox" data-testid="hermes-del-orchestrator" checked={form.orchestrator} onChange={(e) => set('orchestrator', e.target.checked)} />
        </label>
        {num('maxConcurrent', 'hermes.del.maxConcurrent')}
        {num('childTimeout', 'hermes.del.childTimeout')}
        {text('model', 'hermes.del.model')}
        {text('provider', 'hermes.del.provider')}
        {text('baseUrl', 'hermes.del.baseUrl')}
        {text('apiKey', 'hermes.del.apiKey', true)}
        <label className="hermes-field">
          {t('hermes.del.apiMode')}
          <select data-testid="hermes-del-apiMode" value={form.apiMode} onChange={(e) => set('apiMode', e.target.value)}>
            {API_MODES.map((m) => (
              <option key={m} value={m}>
                {m === '' ? '(auto)' : m}
              </option>
            ))}
          </select>
        </label>
      </div>
      <button className="btn primary" data-testid="hermes-del-save" onClick={() => void save()}>
        {t('hermes.del.save')}
      </button>
    </section>
  );
}


