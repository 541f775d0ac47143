// The DeepSeek Harness page of the settings window (plugins of dsh's web profile and its agent
// presets) and the dsh panel of the MCP, skills and memory pages. Neither keeps state of its
// own beyond what it last read: every change is a dsh command, and the lists are read again
// after it.
import { useCallback, useRef, useState, type ReactNode } from 'react';
import { useApp } from '../../../services/store';
import { errorText } from '../../../services/api';
import { toast } from '../../../services/toasts';
import { useConfirm } from '../../../services/confirm';
import { useT } from '../../../i18n/useT';
import { AgentCliMissing, AgentPage, AgentPageLoading, AgentTabs, useAgentAction, useAgentLoad } from '../AgentPage';
import { dshApi } from './api';
import { DSH_MCP_PACKAGE, presetLabel, type DshFeature, type DshFeatureId, type DshPlugin, type DshPreset, type DshStatus } from './model';
import './dsh.css';

/** The card shown instead of the page when dsh cannot be found. */
function CliMissing(): ReactNode {
  const t = useT();
  return <AgentCliMissing className="dsh-missing" testId="dsh-cli-missing" text={t('dsh.cliMissing')} goText={t('dsh.goDependencies')} goTestId="dsh-go-dependencies" />;
}

export function DshPage(): ReactNode {
  const t = useT();
  const confirm = useConfirm();
  const [status, setStatus] = useState<DshStatus | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [plugins, setPlugins] = useState<DshPlugin[]>([]);
  const [presets, setPresets] = useState<DshPreset[]>([]);
  const [tab, setTab] = useState<'plugins' | 'presets'>('plugins');
  const [pkg, setPkg] = useState('');
  const live = useRef(true);

  const load = useCallback(async () => {
    const [st, pl, pr] = await Promise.allSettled([dshApi.pageStatus(), dshApi.pluginsList(), dshApi.presetsList()]);
    if (!live.current) return;
    if (st.status === 'fulfilled') {
      setStatus(st.value);
      setLoadError(null);
    } else {
      console.error('dsh_page_status failed:', st.reason);
      setLoadError(errorText(st.reason));
    }
    if (pl.status === 'fulfilled') setPlugins(Array.isArray(pl.value) ? pl.value : []);
    else toast.error(t('dsh.loadFailed', { e: errorText(pl.reason) }));
    if (pr.status === 'fulfilled') setPresets(Array.isArray(pr.value) ? pr.value : []);
    else console.error('dsh_presets_list failed:', pr.reason);
  }, [t]);
  useAgentLoad(live, load);
  // One plugin command at a time: the install button and every remove button wait for it.
  const { busy, run } = useAgentAction<'install' | 'remove'>(live, load, 'dsh.actionFailed');

  const install = async () => {
    const name = pkg.trim();
    if (name === '' || busy) return;
    if (await run('install', () => dshApi.pluginInstall(name))) setPkg('');
  };

  const remove = async (name: string) => {
    if (busy) return;
    if (!(await confirm({ title: t('dsh.plugins.confirmRemove'), description: name, confirmText: t('dsh.plugins.remove'), tone: 'danger' }))) return;
    await run('remove', () => dshApi.pluginRemove(name));
  };

  if (!status) {
    return (
      <AgentPage family="dsh" title={t('dsh.title')}>
        <AgentPageLoading family="dsh" failure={loadError !== null ? t('dsh.loadFailed', { e: loadError }) : null} loadingText={t('dsh.loading')} />
      </AgentPage>
    );
  }
  if (!status.installed) {
    return (
      <AgentPage family="dsh" title={t('dsh.title')}>
        <CliMissing />
      </AgentPage>
    );
  }
  return (
    <AgentPage family="dsh" title={t('dsh.title')} titleTestId="dsh-title" version={status.version ? ` v${status.version}` : null}>
      <p className="set-desc">{t('dsh.subtitle')}</p>
      <AgentTabs family="dsh" tabs={['plugins', 'presets'] as const} tab={tab} onTab={setTab} />
      {tab === 'plugins' ? (
        <section data-testid="dsh-plugins">
          <p className="set-desc">{t('dsh.plugins.description')}</p>
          <form
            className="dsh-install"
            onSubmit={(e) => {
              e.preventDefault();
              void install();
            }}
          >
            <input data-testid="dsh-package-input" aria-label={t('dsh.plugins.packagePlaceholder')} placeholder={t('dsh.plugins.packagePlaceholder')} value={pkg} onChange={(e) => setPkg(e.target.value)} />
            <button type="submit" className="btn-primary" data-testid="dsh-install" disabled={pkg.trim() === '' || busy !== null}>
              {busy === 'install' ? t('dsh.plugins.installing') : t('dsh.plugins.install')}
            </button>
          </form>
          {plugins.length === 0 ? (
            <p className="set-desc" data-testid="dsh-plugins-empty">
              {t('dsh.plugins.empty')}
            </p>
          ) : (
            <ul className="dsh-list">
              {plugins.map((p) => (
                <li key={p.name} className="dsh-row" data-testid="dsh-plugin-row" data-name={p.name}>
                  <code>
                    {p.name}@{p.version}
                  </code>
                  {p.isBundle ? <span className="pill">{t('dsh.plugins.bundle')}</span> : null}
                  <span className="dsh-spacer" />
                  <button className="btn small" data-testid="dsh-remove" disabled={busy !== null} onClick={() => void remove(p.name)}>
                    {t('dsh.plugins.remove')}
                  </button>
                </li>
              ))}
            </ul>
          )}
        </section>
      ) : (
        <section data-testid="dsh-presets">
          <p className="set-desc">{t('dsh.presets.description')}</p>
          {presets.length === 0 ? (
            <p className="set-desc" data-testid="dsh-presets-empty">
              {t('dsh.presets.empty')}
            </p>
          ) : (
            <ul className="dsh-list">
              {presets.map((p) => (
                <li key={p.id} className="dsh-card" data-testid="dsh-preset-card" data-id={p.id}>
                  <div className="dsh-card-head">
                    <strong>{presetLabel(p)}</strong>
                    <span className={`pill${p.trust === 'system' ? '' : ' on'}`}>{t(p.trust === 'system' ? 'dsh.presets.system' : 'dsh.presets.user')}</span>
                  </div>
                  {p.description ? <div className="set-desc">{p.description}</div> : null}
                </li>
              ))}
            </ul>
          )}
        </section>
      )}
    </AgentPage>
  );
}

const STATE_KEYS: Record<string, string> = { builtin: 'dsh.status.builtin', installed: 'dsh.status.installed', missing: 'dsh.status.missing' };

/** The dsh panel of the MCP, skills or memory page; nothing while the dsh beta is off. */
export function DshFeaturePanel({ feature }: { feature: DshFeatureId }): ReactNode {
  const t = useT();
  const beta = useApp((s) => s.dshBeta);
  const [status, setStatus] = useState<DshStatus | null>(null);
  const [state, setState] = useState<DshFeature | null>(null);
  const [busy, setBusy] = useState(false);
  const live = useRef(true);

  const load = useCallback(async () => {
    try {
      const [st, features] = await Promise.all([dshApi.pageStatus(), dshApi.features()]);
      if (!live.current) return;
      setStatus(st);
      setState((Array.isArray(features) ? features : []).find((f) => f.featureId === feature) ?? null);
    } catch (e) {
      if (live.current) toast.error(t('dsh.loadFailed', { e: errorText(e) }));
    }
  }, [feature, t]);
  useAgentLoad(live, load, beta);

  if (!beta || !status) return null;
  const installMcp = async () => {
    setBusy(true);
    try {
      await dshApi.pluginInstall(DSH_MCP_PACKAGE);
      await load();
    } catch (e) {
      toast.error(t('dsh.actionFailed', { e: errorText(e) }));
    } finally {
      if (live.current) setBusy(false);
    }
  };
  const guide = <p className="set-desc">{t(`dsh.feature.${feature}Guide`)}</p>;
  return (
    <div className="set-box dsh-feature" data-testid={`dsh-feature-${feature}`} data-state={status.installed ? (state?.state ?? '') : 'cli-missing'}>
      <h2>
        {t('dsh.title')} · {t(`dsh.feature.${feature}`)}
        {status.installed && state ? <span className={`pill${state.state === 'missing' ? '' : ' on'}`}>{t(STATE_KEYS[state.state] ?? 'dsh.status.missing')}</span> : null}
      </h2>
      {!status.installed ? (
        <CliMissing />
      ) : !state || state.state === 'missing' ? (
        <>
          {guide}
          {feature === 'mcp' ? (
            <button className="btn" data-testid="dsh-install-mcp" disabled={busy} onClick={() => void installMcp()}>
              {busy ? t('dsh.plugins.installing') : t('dsh.feature.installMcp')}
            </button>
          ) : null}
        </>
      ) : (
        <>
          <p>{t('dsh.feature.managed')}</p>
          {guide}
        </>
      )}
    </div>
  );
}
