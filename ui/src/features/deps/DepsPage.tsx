// The dependencies page of the settings window: one card per catalogue entry in three
// sections, each with its detected state, its download proxy and, where the installer
// downloads releases, its install source.
import { useEffect, useState, type ReactNode } from 'react';
import { useShallow } from 'zustand/react/shallow';
import { useApp } from '../../services/store';
import { allFamilies } from '../../services/families';
import { useWindowData } from '../../services/windowData';
import { useT } from '../../i18n/useT';
import { toast } from '../../services/toasts';
import { errorText } from '../../services/api';
import { inWindowLanguage } from '../../services/backendTexts';
import { refreshDetectedClis } from '../../services/globalEvents';
import { depsApi, type CatalogEntry, type ProxyMode, type SourceMode } from './api';
import { entryText, noneInstalled, sections, shownEntries, sourceKey, sourceModes, trimmedOrNull, updatable, installedHint, type SectionId } from './model';
import { openPage, recheck, saveInstallSource, saveProxy, useDeps } from './store';
import { VersionsPanel } from './VersionsPanel';
import './deps.css';

const SECTION_KEYS: Record<SectionId, string> = {
  required: 'deps.section.required',
  agents: 'deps.section.agents',
  optional: 'deps.section.optional',
};
const PROXY_MODES: ProxyMode[] = ['system', 'custom', 'direct'];

type T = ReturnType<typeof useT>;

function Seg<V extends string>({ value, options, label, onPick, testId }: { value: V; options: Array<{ v: V; text: string }>; label: string; onPick: (v: V) => void; testId: string }): ReactNode {
  return (
    <div className="deps-seg" role="group" aria-label={label} data-testid={testId}>
      {options.map((o) => (
        <button key={o.v} className={`deps-seg-btn${o.v === value ? ' on' : ''}`} aria-pressed={o.v === value} onClick={() => onPick(o.v)} data-testid={`${testId}-${o.v}`}>
          {o.text}
        </button>
      ))}
    </div>
  );
}

function ProxyRow({ entry, t }: { entry: CatalogEntry; t: T }): ReactNode {
  const [url, setUrl] = useState(entry.proxy.url ?? '');
  useEffect(() => setUrl(entry.proxy.url ?? ''), [entry.proxy.url]);
  const save = async (mode: ProxyMode, text: string | null) => {
    const err = await saveProxy(entry.id, { mode, url: mode === 'custom' ? text : null });
    if (err) toast.error(t('deps.proxy.saveFailed', { e: err }));
  };
  return (
    <div className="deps-setting">
      <span className="deps-setting-label">{t('deps.proxy.label')}</span>
      <Seg
        value={entry.proxy.mode}
        label={t('deps.proxy.label')}
        testId={`dep-proxy-${entry.id}`}
        options={PROXY_MODES.map((v) => ({ v, text: t(`deps.proxy.${v}`) }))}
        onPick={(mode) => void save(mode, trimmedOrNull(url))}
      />
      {entry.proxy.mode === 'custom' ? (
        <input
          className="deps-input"
          aria-label={t('deps.proxy.customUrl')}
          placeholder="http://127.0.0.1:7890"
          value={url}
          data-testid={`dep-proxy-url-${entry.id}`}
          onChange={(e) => setUrl(e.target.value)}
          onBlur={() => void save('custom', trimmedOrNull(url))}
        />
      ) : null}
    </div>
  );
}

function SourceRow({ entry, t }: { entry: CatalogEntry; t: T }): ReactNode {
  const source = entry.installSource!;
  const [prefix, setPrefix] = useState(source.mirrorPrefix ?? '');
  useEffect(() => setPrefix(source.mirrorPrefix ?? ''), [source.mirrorPrefix]);
  const save = async (mode: SourceMode, text: string | null) => {
    // A mirror without a prefix of its own downloads through the deployment's default.
    const err = await saveInstallSource(entry.id, { mode, mirrorPrefix: mode === 'githubMirror' ? text : null });
    if (err) toast.error(t('deps.source.saveFailed', { e: err }));
  };
  return (
    <div className="deps-setting">
      <span className="deps-setting-label">{t('deps.source.label')}</span>
      <Seg
        value={source.mode}
        label={t('deps.source.label')}
        testId={`dep-source-${entry.id}`}
        options={sourceModes(entry.id).map((v) => ({ v, text: t(`deps.source.${v}`) }))}
        onPick={(mode) => void save(mode, trimmedOrNull(prefix))}
      />
      {source.mode === 'githubMirror' ? (
        <input
          className="deps-input"
          aria-label={t('deps.source.customPrefix')}
          placeholder={t('deps.source.prefixPlaceholder')}
          value={prefix}
          data-testid={`dep-source-prefix-${entry.id}`}
          onChange={(e) => setPrefix(e.target.value)}
          onBlur={() => void save('githubMirror', trimmedOrNull(prefix))}
        />
      ) : null}
    </div>
  );
}

function DepCard({ entry, t }: { entry: CatalogEntry; t: T }): ReactNode {
  const detected = useDeps((s) => s.detected[entry.id]);
  const hint = installedHint(entry.id);
  const checking = useDeps((s) => !!s.checking[entry.id]);
  const failed = useDeps((s) => s.failed[entry.id]);
  const log = useWindowData((d) => d.depInstallEntries[entry.id]);
  const [busy, setBusy] = useState(false);
  const [lastOp, setLastOp] = useState<'install' | 'update'>('install');
  const run = async (op: 'install' | 'update') => {
    setLastOp(op);
    setBusy(true);
    useWindowData.setState((d) => ({ depInstallEntries: { ...d.depInstallEntries, [entry.id]: [] } }));
    try {
      await (op === 'update' ? depsApi.update(entry.id) : depsApi.install(entry.id));
    } catch (e) {
      toast.error(t(op === 'update' ? 'deps.updateFailed' : 'deps.installFailed', { err: errorText(e) }));
    } finally {
      setBusy(false);
    }
    // Whatever the outcome, the page shows what is there now.
    void recheck();
  };
  const lastFailed = log && log.length > 0 && log[log.length - 1]!.phase === 'failed';
  const dot = detected ? (detected.installed ? 'ok' : 'missing') : 'unknown';
  return (
    <div className="deps-card" data-testid={`dep-card-${entry.id}`}>
      <div className="deps-card-head">
        <span className={`deps-dot ${dot}`} aria-hidden />
        <span className="deps-name">{entry.name}</span>
        {detected?.version ? <span className="deps-version" data-testid={`dep-version-${entry.id}`}>v{detected.version}</span> : null}
        {detected ? (
          <span className="deps-source" data-testid={`dep-source-text-${entry.id}`}>
            {t(sourceKey(detected))}
          </span>
        ) : null}
        {checking && detected ? <span className="deps-spinner" aria-label={t('deps.checking')} /> : null}
        <span className="deps-actions">
          {!detected && !failed ? <span className="deps-muted" data-testid={`dep-checking-${entry.id}`}>{t('deps.checking')}</span> : null}
          {failed ? (
            <span className="deps-failed" title={failed}>
              {t('deps.checkFailed')}{' '}
              <button className="link-btn" onClick={() => void recheck([entry.id])} data-testid={`dep-retry-${entry.id}`}>
                {t('deps.retry')}
              </button>
            </span>
          ) : null}
          {detected?.installed ? (
            <>
              <span className="deps-installed">{t('deps.installed')}</span>
              {updatable(entry.id) ? (
                <button disabled={busy} onClick={() => void run('update')} data-testid={`dep-update-${entry.id}`}>
                  {busy ? t('deps.updating') : t('deps.update')}
                </button>
              ) : null}
            </>
          ) : detected && (entry.installable || entry.systemInstall) ? (
            <button disabled={busy} onClick={() => void run('install')} data-testid={`dep-install-${entry.id}`}>
              {busy ? t('deps.installing') : entry.installable ? t('deps.install') : t('deps.systemInstall')}
            </button>
          ) : detected ? (
            // Nothing here can install it: the hint below says how.
            <span className="deps-muted" data-testid={`dep-manual-${entry.id}`}>
              {t('deps.manualInstall')}
            </span>
          ) : null}
        </span>
      </div>
      {detected?.resolvedPath ? <div className="deps-path">{detected.resolvedPath}</div> : null}
      {detected && !detected.installed && !entry.installable && entry.installHint ? (
        <div className="deps-hint" data-testid={`dep-hint-${entry.id}`}>
          {inWindowLanguage(entry.installHint)}
        </div>
      ) : null}
      {detected?.installed && hint ? <div className="deps-hint">{t(hint)}</div> : null}
      {log && log.length > 0 ? (
        <div className="deps-log" data-testid={`dep-log-${entry.id}`}>
          {log.map((e, i) => (
            <div key={i} className={e.phase === 'failed' ? 'deps-log-failed' : undefined}>
              {entryText(e, t)}
              {e.phase === 'failed' && e.line ? (
                <div className="deps-log-tail" data-testid={`dep-log-tail-${entry.id}`}>
                  {e.line}
                </div>
              ) : null}
            </div>
          ))}
          {lastFailed ? (
            <div className="deps-log-actions">
              <button onClick={() => void run(lastOp)} data-testid={`dep-log-retry-${entry.id}`}>
                {t('deps.retry')}
              </button>
              <button onClick={() => useWindowData.setState((d) => ({ depInstallEntries: { ...d.depInstallEntries, [entry.id]: [] } }))}>
                {t('deps.close')}
              </button>
            </div>
          ) : null}
        </div>
      ) : null}
      {detected?.installed && entry.versionManager ? <VersionsPanel id={entry.id} manager={entry.versionManager} /> : null}
      {entry.installSource ? <SourceRow entry={entry} t={t} /> : null}
      <ProxyRow entry={entry} t={t} />
    </div>
  );
}

export function DepsPage(): ReactNode {
  const t = useT();
  const betas = useApp(useShallow((s) => Object.fromEntries(allFamilies().flatMap((f) => (f.beta ? [[f.beta, s[f.beta]]] : [])))));
  const entries = useDeps((s) => s.entries);
  const loadError = useDeps((s) => s.loadError);
  const detected = useDeps((s) => s.detected);
  useEffect(() => {
    void openPage();
  }, []);
  const shown = entries ? shownEntries(entries, betas) : [];
  return (
    <div className="settings-page deps-page" data-testid="settings-page-dependencies">
      <div className="deps-head">
        <h1>{t('settings.category.dependencies')}</h1>
        <button
          onClick={() => {
            void recheck();
            // A CLI installed by hand shows in the agent pickers as soon as it is found here.
            void refreshDetectedClis();
          }}
          data-testid="deps-recheck"
        >
          {t('deps.recheck')}
        </button>
      </div>
      {loadError ? (
        <p className="deps-error" data-testid="deps-load-error">
          {t('deps.loadFailed', { e: loadError })}{' '}
          <button className="link-btn" onClick={() => void recheck()}>
            {t('deps.retry')}
          </button>
        </p>
      ) : null}
      {sections(shown).map((sec) => (
        <section key={sec.id} className="deps-section" data-testid={`deps-section-${sec.id}`}>
          <h2>{t(SECTION_KEYS[sec.id])}</h2>
          {sec.id === 'agents' && noneInstalled(sec.entries, detected) ? (
            <p className="deps-warn" data-testid="deps-none-installed">
              {t('deps.atLeastOne')}
            </p>
          ) : null}
          {sec.entries.map((e) => (
            <DepCard key={e.id} entry={e} t={t} />
          ))}
        </section>
      ))}
    </div>
  );
}
