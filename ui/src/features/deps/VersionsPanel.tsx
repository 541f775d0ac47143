// The versions panel of a version-manager dependency (uv: Python, pnpm: Node.js): installed
// versions, the remote list on request, and the operations with their progress. For Node.js
// a pnpm that is not the standalone one is cleaned up first.
import { useCallback, useEffect, useState, type ReactNode } from 'react';
import { useT } from '../../i18n/useT';
import { toast } from '../../services/toasts';
import { errorText } from '../../services/api';
import { useWindowData } from '../../services/windowData';
import { depsApi, type PnpmCleanupResult, type PnpmInspection, type PnpmLocation, type RuntimeVersion } from './api';
import { formatSizeMb } from './model';

type T = ReturnType<typeof useT>;
const KIND_KEYS: Record<PnpmLocation['kind'], string> = {
  corepack: 'deps.pnpm.kind.corepack',
  npmGlobal: 'deps.pnpm.kind.npmGlobal',
  standalone: 'deps.pnpm.kind.standalone',
  unknown: 'deps.pnpm.kind.unknown',
};

function PnpmEntries({ entries, t }: { entries: PnpmLocation[]; t: T }): ReactNode {
  return (
    <>
      {entries.map((e) => (
        <div key={e.path} className="deps-pnpm-entry" data-testid="dep-pnpm-entry">
          <span className="deps-badge">{t(KIND_KEYS[e.kind])}</span>
          <span className="deps-path">{e.path}</span>
          <span className="deps-muted">{e.autoRemovable ? t('deps.pnpm.auto') : t('deps.pnpm.manual')}</span>
          {!e.autoRemovable && e.manualHint ? (
            <span className="deps-hint">
              <code>{e.manualHint}</code>{' '}
              <button className="link-btn" onClick={() => void navigator.clipboard?.writeText(e.manualHint!)}>
                {t('deps.pnpm.copy')}
              </button>
            </span>
          ) : null}
        </div>
      ))}
    </>
  );
}

function PnpmCleanup({ inspection, onRecheck, t }: { inspection: PnpmInspection; onRecheck: () => void; t: T }): ReactNode {
  const [running, setRunning] = useState(false);
  const [result, setResult] = useState<PnpmCleanupResult | null>(null);
  const clean = async () => {
    setRunning(true);
    try {
      const r = await depsApi.pnpmCleanup();
      setResult(r);
      if (r.fullyClean) toast.success(t('deps.pnpm.cleanedNotice'));
      else toast.warning(t('deps.pnpm.partialNotice'));
    } catch (e) {
      toast.error(t('deps.pnpm.cleanupFailed', { e: errorText(e) }));
    } finally {
      setRunning(false);
    }
  };
  if (result) {
    return (
      <div className="deps-pnpm" data-testid="dep-pnpm-result">
        <div className="deps-name">{result.fullyClean ? t('deps.pnpm.cleanedTitle') : t('deps.pnpm.partialTitle')}</div>
        {result.cleaned.length > 0 ? <div>{t('deps.pnpm.cleanedList', { n: result.cleaned.length })}</div> : null}
        {result.cleaned.map((p) => (
          <div key={p} className="deps-path">
            {p}
          </div>
        ))}
        {result.remaining.length > 0 ? <div>{t('deps.pnpm.remainingList', { n: result.remaining.length })}</div> : null}
        <PnpmEntries entries={result.remaining} t={t} />
        <button onClick={onRecheck}>{t('deps.recheck')}</button>
      </div>
    );
  }
  return (
    <div className="deps-pnpm" data-testid="dep-pnpm-cleanup">
      <div className="deps-name">{t('deps.pnpm.title')}</div>
      <div className="deps-hint">{t('deps.pnpm.desc')}</div>
      <PnpmEntries entries={inspection.entries} t={t} />
      <button disabled={running} onClick={() => void clean()} data-testid="dep-pnpm-clean">
        {running ? t('deps.pnpm.cleaning') : t('deps.pnpm.clean')}
      </button>
    </div>
  );
}

function Row({ id, v, node, t, busy, onInstall, onUninstall }: { id: string; v: RuntimeVersion; node: boolean; t: T; busy: boolean; onInstall: () => void; onUninstall: () => void }): ReactNode {
  const progress = useWindowData((d) => (d.depVersions[id]?.version === v.version ? d.depVersions[id] : undefined));
  const [dismissed, setDismissed] = useState<string | null>(null);
  const failed = progress?.phase === 'failed' && progress.error !== dismissed ? progress.error : null;
  return (
    <div className="deps-version-row" data-testid={`dep-version-row-${id}-${v.version}`}>
      <span className={`deps-dot ${v.isDefault ? 'ok' : ''}`} aria-hidden />
      <span>{v.version}</span>
      {v.isDefault ? <span className="deps-badge">{node ? t('deps.versions.applied') : t('deps.versions.default')}</span> : null}
      {v.sizeBytes !== null ? <span className="deps-muted">{formatSizeMb(v.sizeBytes)}</span> : null}
      {v.path ? (
        <span className="deps-path deps-version-path" title={v.path}>
          {v.path}
        </span>
      ) : null}
      <span className="deps-actions">
        {busy ? (
          <span className="deps-muted" data-testid={`dep-version-busy-${id}-${v.version}`}>
            {progress?.phase === 'running' && progress.percent !== undefined ? `${progress.percent}% ` : <span className="deps-spinner" />}{' '}
            {progress?.phase === 'running' && progress.line ? progress.line : t('deps.versions.working')}
          </span>
        ) : failed ? (
          <span className="deps-failed">
            {t('deps.log.failed', { e: failed })}{' '}
            <button className="link-btn" onClick={() => setDismissed(failed)}>
              {t('deps.close')}
            </button>
          </span>
        ) : v.installed ? (
          node ? null : <button onClick={onUninstall}>{t('deps.versions.uninstall')}</button>
        ) : (
          <button onClick={onInstall} data-testid={`dep-version-install-${id}-${v.version}`}>
            {node ? t('deps.versions.apply') : t('deps.install')}
          </button>
        )}
      </span>
    </div>
  );
}

export function VersionsPanel({ id, manager }: { id: string; manager: 'python' | 'node' }): ReactNode {
  const t = useT();
  const node = manager === 'node';
  const running = useWindowData((d) => d.depVersions[id]?.phase === 'running');
  const [open, setOpen] = useState(running);
  const [inspection, setInspection] = useState<PnpmInspection | 'checking' | null>(null);
  const [installed, setInstalled] = useState<RuntimeVersion[] | null>(null);
  const [remote, setRemote] = useState<RuntimeVersion[] | 'loading' | null>(null);
  const [busy, setBusy] = useState<Record<string, boolean>>({});
  const doneMark = useWindowData((d) => (d.depVersions[id]?.phase === 'done' ? d.depVersions[id]?.version ?? '' : null));

  const loadInstalled = useCallback(async () => {
    try {
      setInstalled(await depsApi.versionsInstalled(id));
    } catch (e) {
      setInstalled([]);
      toast.error(t('deps.versions.loadFailed', { e: errorText(e) }));
    }
  }, [id, t]);
  const loadRemote = useCallback(async () => {
    setRemote('loading');
    try {
      setRemote(await depsApi.versionsRemote(id));
    } catch (e) {
      setRemote(null);
      toast.error(t('deps.versions.remoteFailed', { e: errorText(e) }));
    }
  }, [id, t]);
  const inspect = useCallback(async () => {
    setInspection('checking');
    let r: PnpmInspection = { entries: [], hasStandalone: false, hasNonStandalone: false };
    try {
      r = await depsApi.pnpmInspect();
    } catch {
      // A failed inspection counts as one that found nothing.
    }
    setInspection(r);
    if (!r.hasNonStandalone) void loadInstalled();
  }, [loadInstalled]);

  useEffect(() => {
    if (!open) return;
    if (node) void inspect();
    else void loadInstalled();
  }, [open, node, inspect, loadInstalled]);
  useEffect(() => {
    if (!open || doneMark === null) return;
    void loadInstalled();
    if (Array.isArray(remote)) void loadRemote();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [doneMark]);

  const op = async (version: string, kind: 'install' | 'uninstall') => {
    setBusy((b) => ({ ...b, [version]: true }));
    try {
      if (kind === 'install') await depsApi.versionInstall(id, version, node);
      else await depsApi.versionUninstall(id, version);
    } catch (e) {
      toast.error(t(kind === 'install' ? 'deps.versions.installFailed' : 'deps.versions.uninstallFailed', { e: errorText(e) }));
    } finally {
      setBusy((b) => ({ ...b, [version]: false }));
    }
  };

  const rows = (list: RuntimeVersion[]) =>
    list.map((v) => (
      <Row key={`${v.version}-${v.installed}`} id={id} v={v} node={node} t={t} busy={!!busy[v.version]} onInstall={() => void op(v.version, 'install')} onUninstall={() => void op(v.version, 'uninstall')} />
    ));

  return (
    <div className="deps-versions" data-testid={`dep-versions-${id}`}>
      <button className="link-btn" onClick={() => setOpen(!open)} data-testid={`dep-versions-toggle-${id}`}>
        {t('deps.versions.toggle')} {open ? '▾' : '▸'}
      </button>
      {open ? (
        <div className="deps-versions-body">
          <div className="deps-name">{node ? t('deps.versions.node') : t('deps.versions.python')}</div>
          {node && inspection === 'checking' ? (
            <div className="deps-muted">{t('deps.checking')}</div>
          ) : node && inspection && inspection !== 'checking' && inspection.hasNonStandalone ? (
            <PnpmCleanup inspection={inspection} onRecheck={() => void inspect()} t={t} />
          ) : (
            <>
              {installed && installed.length === 0 && node ? <div className="deps-muted">{t('deps.versions.noNode')}</div> : null}
              {installed ? rows(installed) : null}
              <button className="link-btn" onClick={() => (remote ? setRemote(null) : void loadRemote())} data-testid={`dep-versions-remote-${id}`}>
                {remote ? '▾' : '▸'} {node ? t('deps.versions.remoteNode') : t('deps.versions.remote')}
              </button>
              {remote === 'loading' ? <div className="deps-muted">{t('deps.versions.loading')}</div> : remote ? rows(remote) : null}
            </>
          )}
        </div>
      ) : null}
    </div>
  );
}
