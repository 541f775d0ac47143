// The Pi settings page: the CLI and bridge status, the supported-feature cards with their
// npm hints, and the "全部" tab of every Pi package with its install box and filter editor.
// It keeps nothing but what it last read: every action is a Pi command, and the page reads
// everything again after each success.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { useApp } from '../../../services/store';
import { useActiveWorkspaceId } from '../../../services/configPages';
import { errorText } from '../../../services/api';
import { toast } from '../../../services/toasts';
import { useConfirm } from '../../../services/confirm';
import { takePiDeepLink, type SettingsCategory } from '../../../services/prefs';
import { useT } from '../../../i18n/useT';
import { AgentCliMissing, AgentPage, AgentPageLoading, AgentTabs, useAgentAction, useAgentLoad } from '../AgentPage';
import { piApi } from './api';
import {
  FEATURE_LABEL_KEYS,
  RESOURCE_KINDS,
  draftFromFilters,
  filtersFromDraft,
  packageState,
  sortPackages,
  updateHint,
  withAutoload,
  type FilterDraft,
  type FilterMode,
  type PiFeatureStatus,
  type PiPackage,
  type PiPageStatus,
  type PiScope,
  type PiUpdateInfo,
} from './model';
import './pi.css';

// The configuration pages' workspace, kept here too for the views that ask this page for it.
export { useActiveWorkspaceId };

interface Data {
  status: PiPageStatus;
  features: PiFeatureStatus[];
  packages: PiPackage[];
  updates: PiUpdateInfo[];
}

/** One action at a time on the page: every other action button waits for it. */
type Busy = { kind: 'install' | 'update' | 'remove' | 'filters' | 'feature'; key: string } | null;

export function PiPage(): ReactNode {
  const t = useT();
  // A link from another page may ask for one of the tabs.
  const [section] = useState(() => takePiDeepLink()?.section);
  const workspaceId = useActiveWorkspaceId();
  const [data, setData] = useState<Data | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [tab, setTab] = useState<'supported' | 'all'>(section ?? 'supported');
  const live = useRef(true);
  const loaded = useRef(false);

  const load = useCallback(async () => {
    try {
      const [status, features, packages, updates] = await Promise.all([
        piApi.pageStatus(),
        piApi.supportedFeatures(workspaceId),
        piApi.packagesList(workspaceId),
        // A failed update check only means no hints.
        piApi.checkUpdates().catch((e: unknown) => {
          console.error('pi_package_check_updates failed:', e);
          return [] as PiUpdateInfo[];
        }),
      ]);
      if (!live.current) return;
      loaded.current = true;
      setLoadError(null);
      setData({ status, features, packages: Array.isArray(packages) ? packages : [], updates: Array.isArray(updates) ? updates : [] });
    } catch (e) {
      if (!live.current) return;
      if (!loaded.current) setLoadError(errorText(e));
      else toast.error(t('pi.loadFailed', { e: errorText(e) }));
    }
  }, [t, workspaceId]);
  useAgentLoad(live, load);
  const { busy, run } = useAgentAction<NonNullable<Busy>>(live, load, 'pi.actionFailed');

  if (!data) {
    return (
      <AgentPage family="pi" title={t('pi.title')}>
        <AgentPageLoading family="pi" failure={loadError !== null ? t('pi.loadFailed', { e: loadError }) : null} loadingText={t('pi.loading')} />
      </AgentPage>
    );
  }
  const { status } = data;
  return (
    <AgentPage family="pi" title={t('pi.title')} titleTestId="pi-title" version={status.version ? ` v${status.version}` : null} data={{ 'data-pi-section': tab }}>
      {!status.installed ? <CliMissing /> : <p className="set-desc pi-path">{status.resolvedPath}</p>}
      <BridgeCard status={status} />
      <AgentTabs family="pi" tabs={['supported', 'all'] as const} tab={tab} onTab={setTab} />
      {tab === 'supported' ? (
        <FeatureCards data={data} busy={busy} run={run} workspaceId={workspaceId} />
      ) : (
        <AllPackages data={data} busy={busy} run={run} workspaceId={workspaceId} />
      )}
    </AgentPage>
  );
}

function CliMissing(): ReactNode {
  const t = useT();
  return <AgentCliMissing className="pi-missing" testId="pi-cli-missing" text={t('pi.cliMissing')} goText={t('pi.goDependencies')} />;
}

function BridgeCard({ status }: { status: PiPageStatus }): ReactNode {
  const t = useT();
  const yes = (v: boolean) => t(v ? 'pi.bridge.supported' : 'pi.bridge.unsupported');
  return (
    <div className="pi-card" data-testid="pi-bridge">
      <div className="pi-card-head">
        <strong>{t('pi.bridge.title')}</strong>
        <span className="pill on">{t('pi.bridge.builtin')}</span>
      </div>
      <p className="set-desc">{t('pi.bridge.description')}</p>
      <div className="pi-bridge-lines">
        <span>
          {t('pi.bridge.permissions')} · {yes(status.bridge.permissionsSupported)}
        </span>
        <span>
          {t('pi.bridge.askUserQuestion')} · {yes(status.bridge.askUserQuestionSupported)}
        </span>
      </div>
    </div>
  );
}

interface TabProps {
  data: Data;
  busy: Busy;
  run: (b: NonNullable<Busy>, call: () => Promise<unknown>) => Promise<boolean>;
  workspaceId: number | null;
}

function FeatureCards({ data, busy, run, workspaceId }: TabProps): ReactNode {
  const t = useT();
  const openSettings = useApp((s) => s.openSettings);
  const enable = (f: PiFeatureStatus) => {
    // The package that decided the state: clear autoload and extensions, keep the rest.
    const p = data.packages.find((x) => x.identity === f.packageIdentity && x.scope === f.scope);
    if (!p) return;
    const filters = { ...p.filters, autoload: null, extensions: null };
    void run({ kind: 'feature', key: f.featureId }, () => piApi.setFilters(p.source, p.scope, filters, p.scope === 'project' ? workspaceId : null));
  };
  return (
    <ul className="pi-list" data-testid="pi-features">
      {data.features.map((f) => {
        const hint = updateHint(f, data.updates);
        const offered = data.status.installed && f.availability === 'supported';
        return (
          <li key={f.featureId} className="pi-card" data-testid="pi-feature-card" data-feature={f.featureId} data-state={f.state}>
            <div className="pi-card-head">
              <strong>{t(FEATURE_LABEL_KEYS[f.featureId] ?? f.featureId)}</strong>
              <span className={`pill${f.state === 'installed' ? ' on' : ''}`}>{t(`pi.feature.state.${f.state}`)}</span>
            </div>
            <code className="pi-identity">{f.packageIdentity}</code>
            <div className="set-desc">{t('pi.feature.testedVersion', { version: f.installVersion })}</div>
            {hint ? (
              <div className={`pi-hint${hint.kind === 'newer' ? ' newer' : ''}`} data-testid="pi-update-hint">
                {hint.kind === 'newer' ? t('pi.update.newer', { version: hint.version }) : t('pi.update.latest')}
              </div>
            ) : null}
            <div className="pi-actions">
              {offered && (f.state === 'missing' || f.state === 'incompatible') ? (
                <button className="btn small" data-testid="pi-feature-install" disabled={busy !== null} onClick={() => void run({ kind: 'feature', key: f.featureId }, () => piApi.install(f.installSource, 'user', workspaceId))}>
                  {busy?.kind === 'feature' && busy.key === f.featureId ? <span className="spinner" /> : null}
                  {t('pi.feature.install')}
                </button>
              ) : null}
              {offered && f.state === 'disabled' ? (
                <button className="btn small" data-testid="pi-feature-enable" disabled={busy !== null} onClick={() => enable(f)}>
                  {t('pi.feature.enable')}
                </button>
              ) : null}
              {f.state === 'installed' ? (
                <button className="btn small" data-testid="pi-feature-open" onClick={() => openSettings(f.settingsCategory as SettingsCategory)}>
                  {t('pi.feature.open')}
                </button>
              ) : null}
            </div>
          </li>
        );
      })}
    </ul>
  );
}

function AllPackages({ data, busy, run, workspaceId }: TabProps): ReactNode {
  const t = useT();
  const confirm = useConfirm();
  const [source, setSource] = useState('');
  const [scope, setScope] = useState<PiScope>('user');
  const [editing, setEditing] = useState<string | null>(null);
  // A project scope needs a workspace: without one the choice falls back to the user.
  const effectiveScope: PiScope = workspaceId === null ? 'user' : scope;
  useEffect(() => {
    if (workspaceId === null) setScope('user');
  }, [workspaceId]);
  const packages = sortPackages(data.packages);
  const keyOf = (p: PiPackage) => `${p.scope}\u0000${p.source}`;
  const wsFor = (p: PiPackage) => (p.scope === 'project' ? workspaceId : null);

  const install = async () => {
    const s = source.trim();
    if (s === '' || busy || !data.status.installed) return;
    if (await run({ kind: 'install', key: '' }, () => piApi.install(s, effectiveScope, workspaceId))) setSource('');
  };
  const remove = async (p: PiPackage) => {
    if (busy) return;
    if (!(await confirm({ title: t('pi.package.confirmRemove', { name: p.identity }), description: p.source, confirmText: t('pi.package.remove'), tone: 'danger' }))) return;
    await run({ kind: 'remove', key: keyOf(p) }, () => piApi.remove(p.source, p.scope, wsFor(p)));
  };
  const spin = (kind: NonNullable<Busy>['kind'], p: PiPackage) => (busy?.kind === kind && busy.key === keyOf(p) ? <span className="spinner" data-testid="pi-spinner" /> : null);

  return (
    <section data-testid="pi-all">
      <p className="set-desc">{t('pi.all.description')}</p>
      <p className="pi-warning">{t('pi.all.warning')}</p>
      <form
        className="pi-install"
        onSubmit={(e) => {
          e.preventDefault();
          void install();
        }}
      >
        <label className="pi-install-field">
          <span>{t('pi.install.label')}</span>
          <input data-testid="pi-install-source" placeholder={t('pi.install.placeholder')} value={source} onChange={(e) => setSource(e.target.value)} />
        </label>
        <label className="pi-install-scope">
          <span>{t('pi.install.scope')}</span>
          <select data-testid="pi-install-scope" value={effectiveScope} onChange={(e) => setScope(e.target.value as PiScope)}>
            <option value="user">{t('pi.scope.user')}</option>
            <option value="project" disabled={workspaceId === null}>
              {t('pi.scope.project')}
            </option>
          </select>
        </label>
        <button type="submit" className="btn-primary" data-testid="pi-install" disabled={!data.status.installed || source.trim() === '' || busy !== null}>
          {busy?.kind === 'install' ? t('pi.install.running') : t('pi.install.button')}
        </button>
      </form>
      {workspaceId === null ? <p className="set-desc" data-testid="pi-no-workspace">{t('pi.install.noWorkspace')}</p> : null}
      {packages.length === 0 ? (
        <p className="set-desc" data-testid="pi-packages-empty">
          {t('pi.all.empty')}
        </p>
      ) : (
        <ul className="pi-list">
          {packages.map((p) => {
            const state = packageState(p);
            const kinds = RESOURCE_KINDS.filter((k) => p.resources[k].length > 0);
            return (
              <li key={keyOf(p)} className="pi-card" data-testid="pi-package-card" data-identity={p.identity} data-scope={p.scope} data-state={state}>
                <div className="pi-card-head">
                  <strong>{p.identity}</strong>
                  <span className="pill">{t(`pi.scope.${p.scope}`)}</span>
                  <span className="pill">{t(p.pinned ? 'pi.package.pinned' : 'pi.package.unpinned')}</span>
                  <span className={`pill${state === 'enabled' ? ' on' : ''}`} data-testid="pi-package-state">
                    {t(`pi.package.state.${state}`)}
                  </span>
                </div>
                <code className="pi-identity">{p.source}</code>
                {p.resolvedVersion !== null ? (
                  <div className="set-desc" title={p.resolvedPath ?? undefined}>
                    {t('pi.package.installedVersion', { version: p.resolvedVersion })}
                  </div>
                ) : null}
                <div className="pi-resources" data-testid="pi-package-resources">
                  {t('pi.package.resources')}
                  {t('pi.package.colon')}
                  {kinds.length === 0
                    ? t('pi.package.noResources')
                    : kinds.map((k) => (
                        <span key={k} className="pill">
                          {t(`pi.kind.${k}`)} {p.resources[k].length}
                        </span>
                      ))}
                </div>
                <div className="pi-actions">
                  <button className="btn small" data-testid="pi-package-configure" disabled={busy !== null} onClick={() => setEditing(editing === keyOf(p) ? null : keyOf(p))}>
                    {spin('filters', p)}
                    {t('pi.package.configure')}
                  </button>
                  <button className="btn small" data-testid="pi-package-update" disabled={busy !== null} onClick={() => void run({ kind: 'update', key: keyOf(p) }, () => piApi.update(p.source, p.scope, wsFor(p)))}>
                    {spin('update', p)}
                    {t('pi.package.update')}
                  </button>
                  <button className="btn small" data-testid="pi-package-remove" disabled={busy !== null} onClick={() => void remove(p)}>
                    {spin('remove', p)}
                    {t('pi.package.remove')}
                  </button>
                </div>
                {editing === keyOf(p) ? (
                  <FilterEditor
                    pkg={p}
                    saving={busy?.kind === 'filters' && busy.key === keyOf(p)}
                    disabled={busy !== null}
                    onSave={async (d) => {
                      if (await run({ kind: 'filters', key: keyOf(p) }, () => piApi.setFilters(p.source, p.scope, filtersFromDraft(d), wsFor(p)))) setEditing(null);
                    }}
                  />
                ) : null}
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}

function FilterEditor({ pkg, saving, disabled, onSave }: { pkg: PiPackage; saving: boolean; disabled: boolean; onSave: (d: FilterDraft) => Promise<void> }): ReactNode {
  const t = useT();
  const [draft, setDraft] = useState<FilterDraft>(() => draftFromFilters(pkg.filters));
  const setMode = (kind: (typeof RESOURCE_KINDS)[number], mode: FilterMode) => setDraft((d) => ({ ...d, modes: { ...d.modes, [kind]: mode } }));
  return (
    <div className="pi-editor" data-testid="pi-filter-editor">
      <label className="pi-check">
        <input type="checkbox" data-testid="pi-filter-autoload" checked={draft.autoload} onChange={(e) => setDraft((d) => withAutoload(d, e.target.checked))} />
        {t('pi.filters.autoload')}
      </label>
      {RESOURCE_KINDS.map((kind) => (
        <div key={kind} className="pi-editor-kind" data-testid={`pi-filter-${kind}`}>
          <div className="pi-editor-head">
            <strong>{t(`pi.kind.${kind}`)}</strong>
            {pkg.resources[kind].length > 0 ? <span className="set-desc">{pkg.resources[kind].join(', ')}</span> : null}
            <select data-testid={`pi-filter-mode-${kind}`} value={draft.modes[kind]} onChange={(e) => setMode(kind, e.target.value as FilterMode)}>
              <option value="all" disabled={!draft.autoload}>
                {t('pi.filters.mode.all')}
              </option>
              <option value="none">{t('pi.filters.mode.none')}</option>
              <option value="custom">{t('pi.filters.mode.custom')}</option>
            </select>
          </div>
          {draft.modes[kind] === 'custom' ? (
            <textarea
              data-testid={`pi-filter-rules-${kind}`}
              placeholder={t('pi.filters.placeholder')}
              value={draft.rules[kind]}
              onChange={(e) => {
                const v = e.target.value;
                setDraft((d) => ({ ...d, rules: { ...d.rules, [kind]: v } }));
              }}
            />
          ) : null}
        </div>
      ))}
      <p className="set-desc">{t('pi.filters.help')}</p>
      <button className="btn-primary" data-testid="pi-filter-save" disabled={disabled} onClick={() => void onSave(draft)}>
        {saving ? t('pi.filters.saving') : t('pi.filters.save')}
      </button>
    </div>
  );
}
