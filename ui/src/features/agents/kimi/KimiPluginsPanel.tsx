// The Kimi Code branch of the plugins settings page: installed, discover and custom tabs
// over kimi_list_plugins, and the install, switch and delete actions.
import { useCallback, useEffect, useState, type ReactNode } from 'react';
import { api, errorText, invoke } from '../../../services/api';
import { useApp } from '../../../services/store';
import { toast } from '../../../services/toasts';
import { useConfirm } from '../../../services/confirm';
import { useWindowData } from '../../../services/windowData';
import { effectiveContext } from '../../../services/globalEvents';
import { useT } from '../../../i18n/useT';
import { classifyTrust, filterDiscover, filterInstalled, kimiPluginsApi, type KimiPluginList } from './model';
import './kimi.css';

type Tab = 'installed' | 'discover' | 'custom';

function TrustBadge({ trust }: { trust: string }): ReactNode {
  const t = useT();
  const [cls, key] =
    trust === 'kimi-official'
      ? ['official', 'settings.plugins.kimi.trustOfficial']
      : trust === 'curated'
        ? ['curated', 'settings.plugins.kimi.trustCurated']
        : ['third', 'settings.plugins.kimi.trustThirdParty'];
  return (
    <span className={`kimi-trust kimi-trust-${cls}`} data-testid="kimi-trust">
      {t(key)}
    </span>
  );
}

export function KimiPluginsPanel(): ReactNode {
  const t = useT();
  const confirm = useConfirm();
  const workspaceKey = useApp((s) => effectiveContext().wsId ?? s.selectedPaneId);
  const [tab, setTab] = useState<Tab>('discover');
  const [query, setQuery] = useState('');
  const [lists, setLists] = useState<KimiPluginList>({ installed: [], available: [] });
  const [custom, setCustom] = useState('');
  const [installing, setInstalling] = useState<string | null>(null);
  const [loaded, setLoaded] = useState(false);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [cliMissing, setCliMissing] = useState(false);

  const load = useCallback(
    async (fromRefreshButton = false) => {
      try {
        const answer = await kimiPluginsApi.list();
        setLists(answer);
        setLoadError(null);
        setCliMissing(false);
      } catch (e) {
        if (fromRefreshButton) {
          toast.error(t('settings.plugins.loadError', { e: errorText(e) }));
        } else {
          console.error('load plugins failed:', e);
          setLoadError(errorText(e));
          try {
            const status = await api.cliStatus('kimi');
            setCliMissing(!status.found);
          } catch {
            setCliMissing(false);
          }
        }
      }
      setLoaded(true);
    },
    [t],
  );

  useEffect(() => {
    setLoaded(false);
    void load();
  }, [load, workspaceKey]);

  const reload = async () => {
    await load();
    try {
      const c = effectiveContext();
      const list = await invoke<unknown[]>('refresh_commands', { workspaceId: c.wsId, worktreePath: c.worktreePath, cli: c.cli, taskId: c.taskId });
      useWindowData.setState({ slashCommands: Array.isArray(list) ? list : [] });
    } catch (e) {
      console.error('refreshCommands after plugin mutation failed:', e);
    }
    toast.success(t('settings.plugins.reloadToast'));
  };

  const install = async (source: string, fromCustom: boolean) => {
    if (!source) return;
    setInstalling(source);
    try {
      await kimiPluginsApi.install(source);
      if (fromCustom) setCustom('');
      await reload();
    } catch (e) {
      toast.error(t('settings.plugins.installError', { e: errorText(e) }));
    } finally {
      setInstalling(null);
    }
  };

  const toggle = async (id: string, enabled: boolean) => {
    const flip = (v: boolean) =>
      setLists((l) => ({ ...l, installed: l.installed.map((e) => (e.id === id ? { ...e, enabled: v } : e)) }));
    flip(enabled);
    try {
      await kimiPluginsApi.setEnabled(id, enabled);
      await reload();
    } catch (e) {
      toast.error(t('settings.plugins.toggleError', { e: errorText(e) }));
      flip(!enabled);
    }
  };

  const remove = async (id: string) => {
    const ok = await confirm({
      title: t('settings.plugins.uninstallConfirmTitle'),
      description: t('settings.plugins.uninstallConfirmDesc', { name: id }),
      confirmText: t('settings.plugins.uninstallConfirmBtn'),
      tone: 'danger',
    });
    if (!ok) return;
    try {
      await kimiPluginsApi.uninstall(id);
      await reload();
    } catch (e) {
      toast.error(t('settings.plugins.uninstallError', { e: errorText(e) }));
    }
  };

  const tabs: Tab[] = ['installed', 'discover', 'custom'];
  const installed = filterInstalled(lists.installed, query);
  const discover = filterDiscover(lists.available, lists.installed, query);

  return (
    <div className="kimi-plugins" data-testid="kimi-plugins">
      <p className="set-desc">{t('settings.plugins.descriptionKimi')}</p>
      <div className="kimi-toolbar">
        <div className="kimi-tabs" role="tablist">
          {tabs.map((id) => (
            <button key={id} role="tab" aria-selected={tab === id} className={tab === id ? 'active' : ''} data-testid={`kimi-tab-${id}`} onClick={() => setTab(id)}>
              {t(`settings.plugins.tab.${id}`)}
            </button>
          ))}
        </div>
        <input className="kimi-search" type="search" value={query} placeholder={t('settings.plugins.searchPlaceholder')} data-testid="kimi-search" onChange={(e) => setQuery(e.target.value)} />
        <button className="btn" data-testid="kimi-refresh" onClick={() => void load(true)}>
          {t('settings.plugins.refresh')}
        </button>
      </div>
      {!loaded ? (
        <div className="kimi-loading" data-testid="kimi-loading">
          <span className="spinner" /> {t('settings.plugins.loading')}
        </div>
      ) : loadError !== null ? (
        <div className="kimi-error" role="alert" data-testid="kimi-load-error">
          <div>{cliMissing ? t('settings.plugins.cliMissingError') : t('settings.plugins.loadError', { e: loadError })}</div>
          {cliMissing ? (
            <button className="btn" onClick={() => useApp.getState().openSettings('general')}>
              {t('settings.plugins.openGeneral')}
            </button>
          ) : null}
          <button className="btn" onClick={() => { setLoaded(false); void load(); }}>
            {t('settings.plugins.retry')}
          </button>
        </div>
      ) : tab === 'installed' ? (
        installed.length === 0 ? (
          <div className="kimi-empty">{t('settings.plugins.kimi.installedEmpty')}</div>
        ) : (
          <ul className="kimi-list" data-testid="kimi-installed">
            {installed.map((e) => (
              <li key={e.id} className="kimi-row" data-testid="kimi-installed-row">
                <div className="kimi-main">
                  <div className="kimi-name">
                    <strong>{e.id}</strong> <span className="kimi-version">v{e.version}</span> <TrustBadge trust={e.trust} />
                  </div>
                  <div className="kimi-source">{e.source}</div>
                </div>
                <input type="checkbox" role="switch" aria-label={e.id} checked={e.enabled} onChange={(ev) => void toggle(e.id, ev.target.checked)} />
                <button className="icon-btn" aria-label={t('settings.plugins.installed.deleteAriaLabel', { name: e.id })} title={t('settings.plugins.installed.deleteTitle')} onClick={() => void remove(e.id)}>
                  ✕
                </button>
              </li>
            ))}
          </ul>
        )
      ) : tab === 'discover' ? (
        discover.length === 0 ? (
          <div className="kimi-empty">{t('settings.plugins.kimi.discoverEmpty')}</div>
        ) : (
          <ul className="kimi-list" data-testid="kimi-discover">
            {discover.map((p) => (
              <li key={p.id} className="kimi-row" data-testid="kimi-discover-row">
                <div className="kimi-main">
                  <div className="kimi-name">
                    <strong>{p.display_name ?? p.id}</strong> <TrustBadge trust={classifyTrust(p.source)} />
                  </div>
                  <div className="kimi-source">{p.source}</div>
                </div>
                <button className="btn primary" disabled={installing === p.source} onClick={() => void install(p.source, false)}>
                  {installing === p.source ? t('settings.plugins.installScope.installing') : t('settings.plugins.kimi.installBtn')}
                </button>
              </li>
            ))}
          </ul>
        )
      ) : (
        <div className="kimi-custom">
          <input type="text" value={custom} placeholder={t('settings.plugins.kimi.customPlaceholder')} data-testid="kimi-custom-source" onChange={(e) => setCustom(e.target.value)} />
          <button className="btn primary" data-testid="kimi-custom-install" disabled={!custom.trim() || installing !== null} onClick={() => void install(custom.trim(), true)}>
            {installing !== null ? t('settings.plugins.installScope.installing') : t('settings.plugins.kimi.installBtn')}
          </button>
        </div>
      )}
    </div>
  );
}
