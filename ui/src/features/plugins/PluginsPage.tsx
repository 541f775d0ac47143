// The plugins settings page: one agent family at a time. A family lists, installs, switches
// and removes plugins and manages marketplaces, or installs from git on the tabs it has, or
// shows a panel of its own. Every change reloads the lists and asks the command palette to
// rescan.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { api, errorText as rawErrorText, invoke } from '../../services/api';
import { useApp } from '../../services/store';
import { configLabel, firstFamily, pagePart } from '../../services/families';
import { useActiveWorkspaceId, usePageFamily } from '../../services/configPages';
import { toast } from '../../services/toasts';
import { usePopup } from '../../services/popup';
import { useConfirm } from '../../services/confirm';
import { useWindowData } from '../../services/windowData';
import { effectiveContext } from '../../services/globalEvents';
import { useT } from '../../i18n/useT';
import { pluginsApi } from './api';
import {
  COMPONENT_LABELS,
  canRemoveMarketplace,
  canUpgrade,
  discoverRows,
  familyTextKey,
  formatUpdated,
  installErrorKey,
  installedRows,
  marketTextSuffix,
  marketplaceCount,
  scopedInstall,
  shownError,
  tabAfterFamilyChange,
  tabsOf,
  type MarketplaceEntry,
  type PluginFamily,
  type PluginListing,
  type PluginTab,
} from './model';
import './plugins.css';

const EMPTY: PluginListing = { installed: [], available: [] };
const errorText = (e: unknown) => shownError(rawErrorText(e));

export function PluginsPage(): ReactNode {
  const t = useT();
  const { families, family, choose } = usePageFamily('plugins');
  const Instead = pagePart(family, 'plugins')?.Instead;
  const workspaceId = useActiveWorkspaceId();
  return (
    <div className="settings-page" data-testid="settings-page-plugins" data-family={family}>
      <h1>{t('settings.category.plugins')}</h1>
      <div className="plugins-family-tabs" role="tablist" data-testid="family-tabs">
        {families.map((f) => (
          <button key={f} role="tab" aria-selected={f === family} className={`plugins-family-tab${f === family ? ' on' : ''}`} data-testid={`family-tab-${f}`} onClick={() => choose(f)}>
            {configLabel(f)}
          </button>
        ))}
      </div>
      {Instead ? <Instead /> : <FamilyPlugins key={family} family={family} workspaceId={workspaceId} />}
    </div>
  );
}

function FamilyPlugins({ family, workspaceId }: { family: PluginFamily; workspaceId: number | null }): ReactNode {
  const t = useT();
  const confirm = useConfirm();
  const text = familyTextKey(family);
  const [tab, setTab] = useState<PluginTab>(() => tabAfterFamilyChange(family, 'discover'));
  const [query, setQuery] = useState('');
  const [listing, setListing] = useState<PluginListing>(EMPTY);
  const [markets, setMarkets] = useState<MarketplaceEntry[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [cliMissing, setCliMissing] = useState(false);
  const [source, setSource] = useState('');
  const [custom, setCustom] = useState('');
  const [installing, setInstalling] = useState<string | null>(null);
  const [adding, setAdding] = useState(false);
  const [menuFor, setMenuFor] = useState<string | null>(null);
  const menuBox = useRef<HTMLDivElement>(null);
  usePopup(menuFor !== null, () => setMenuFor(null), menuBox);

  const fetchLists = useCallback(async () => {
    if (!tabsOf(family).includes('marketplaces')) return { listing: await pluginsApi.list(workspaceId, family), markets: [] as MarketplaceEntry[] };
    const [l, m] = await Promise.all([pluginsApi.list(workspaceId, family), pluginsApi.marketplaces(family)]);
    return { listing: l, markets: m };
  }, [family, workspaceId]);

  const load = useCallback(async () => {
    try {
      const r = await fetchLists();
      setListing(r.listing);
      setMarkets(r.markets);
      setLoadError(null);
      setCliMissing(false);
    } catch (e) {
      console.error('load plugins failed:', e);
      setLoadError(errorText(e));
      try {
        const status = await api.cliStatus(family);
        setCliMissing(!status.found);
      } catch {
        setCliMissing(false);
      }
    }
    setLoaded(true);
  }, [fetchLists, family]);

  useEffect(() => {
    setLoaded(false);
    void load();
  }, [load]);

  const refresh = async () => {
    try {
      const r = await fetchLists();
      setListing(r.listing);
      setMarkets(r.markets);
      setLoadError(null);
    } catch (e) {
      toast.error(t('settings.plugins.loadError', { e: errorText(e) }));
    }
  };

  // After a change: the lists, the palette's commands, and the word that running
  // sessions pick it up on their next message.
  const afterChange = async () => {
    await load();
    try {
      const c = effectiveContext();
      const list = await invoke<unknown[]>('refresh_commands', { workspaceId: c.wsId, worktreePath: c.worktreePath, cli: c.cli ?? firstFamily() });
      useWindowData.setState({ slashCommands: Array.isArray(list) ? list : [] });
    } catch (e) {
      console.error('refreshCommands after plugin change failed:', e);
    }
    toast.success(t('settings.plugins.reloadToast'));
  };

  const install = async (pluginId: string, scope: string, fromCustom = false) => {
    setMenuFor(null);
    setInstalling(pluginId);
    try {
      await pluginsApi.install(pluginId, scope, workspaceId, family);
      if (fromCustom) setCustom('');
      await afterChange();
    } catch (e) {
      toast.error(t(installErrorKey(family), { e: errorText(e), id: pluginId }));
    } finally {
      setInstalling(null);
    }
  };

  const toggle = async (id: string, scope: string, enabled: boolean) => {
    const flip = (v: boolean) => setListing((l) => ({ ...l, installed: l.installed.map((e) => (e.id === id ? { ...e, enabled: v } : e)) }));
    flip(enabled);
    try {
      await pluginsApi.setEnabled(id, enabled, scope, workspaceId, family);
      await afterChange();
    } catch (e) {
      flip(!enabled);
      toast.error(t('settings.plugins.toggleError', { e: errorText(e) }));
    }
  };

  const remove = async (id: string, name: string, scope: string) => {
    const ok = await confirm({
      title: t('settings.plugins.uninstallConfirmTitle'),
      description: t('settings.plugins.uninstallConfirmDesc', { name }),
      confirmText: t('settings.plugins.uninstallConfirmBtn'),
      tone: 'danger',
    });
    if (!ok) return;
    try {
      await pluginsApi.uninstall(id, scope, workspaceId, family);
      await afterChange();
    } catch (e) {
      toast.error(t('settings.plugins.uninstallError', { e: errorText(e) }));
    }
  };

  const addMarket = async () => {
    const value = source.trim();
    if (!value) return;
    setAdding(true);
    try {
      await pluginsApi.addMarketplace(value, family);
      setSource('');
      await load();
      toast.success(t('settings.plugins.market.added'));
    } catch (e) {
      toast.error(t('settings.plugins.market.addError', { e: errorText(e) }));
    } finally {
      setAdding(false);
    }
  };

  const upgradeMarket = async (name: string) => {
    try {
      await pluginsApi.upgradeMarketplace(name, family);
      await afterChange();
      toast.success(t('settings.plugins.market.upgraded'));
    } catch (e) {
      toast.error(t('settings.plugins.market.upgradeError', { e: errorText(e) }));
    }
  };

  const removeMarket = async (name: string) => {
    const ok = await confirm({
      title: t('settings.plugins.market.removeTitle'),
      description: t('settings.plugins.market.removeConfirm', { name }),
      confirmText: t('settings.plugins.uninstallConfirmBtn'),
      tone: 'danger',
    });
    if (!ok) return;
    try {
      await pluginsApi.removeMarketplace(name, family);
      await afterChange();
    } catch (e) {
      toast.error(t('settings.plugins.market.removeError', { e: errorText(e) }));
    }
  };

  const scopeLabel = (scope: string) =>
    scope === 'user' || scope === 'project' || scope === 'local' ? t(`settings.plugins.scope.${scope}`) : scope;
  const tabs = tabsOf(family);
  const customKey = pagePart(family, 'plugins')?.customPlaceholderKey;
  const customPlaceholder = customKey ? t(customKey) : undefined;
  const installed = installedRows(listing, query);
  const discover = discoverRows(listing, query);

  return (
    <div className="plugins-family" data-testid="plugins-family-panel">
      <div className="plugins-header">
        <p className="set-desc">{t(`settings.plugins.description${text}`)}</p>
        <button className="btn" data-testid="plugins-refresh" onClick={() => void refresh()}>
          {t('settings.plugins.refresh')}
        </button>
      </div>
      <div className="plugins-toolbar">
        <div className="plugins-tabs" role="tablist">
          {tabs.map((id) => (
            <button key={id} role="tab" aria-selected={tab === id} className={tab === id ? 'active' : ''} data-testid={`plugins-tab-${id}`} onClick={() => setTab(id)}>
              {t(`settings.plugins.tab.${id}`)}
            </button>
          ))}
        </div>
        {tab !== 'marketplaces' ? (
          <input className="plugins-search" type="search" value={query} placeholder={t('settings.plugins.searchPlaceholder')} data-testid="plugins-search" onChange={(e) => setQuery(e.target.value)} />
        ) : null}
      </div>
      {!loaded ? (
        <div className="plugins-loading" data-testid="plugins-loading">
          <span className="spinner" /> {t('settings.plugins.loading')}
        </div>
      ) : loadError !== null ? (
        <div className="plugins-error" role="alert" data-testid="plugins-load-error">
          <div>{cliMissing ? t(`settings.plugins.cliMissing${text}`) : t('settings.plugins.loadError', { e: loadError })}</div>
          <div className="plugins-error-actions">
            {cliMissing ? (
              <button className="btn" data-testid="plugins-open-general" onClick={() => useApp.getState().openSettings('general')}>
                {t('settings.plugins.openGeneralSettings')}
              </button>
            ) : null}
            <button className="btn" data-testid="plugins-retry" onClick={() => { setLoaded(false); void load(); }}>
              {t('settings.plugins.retry')}
            </button>
          </div>
        </div>
      ) : tab === 'discover' ? (
        discover.length === 0 ? (
          <div className="plugins-empty">{t('settings.plugins.discover.empty')}</div>
        ) : (
          <ul className="plugins-list" data-testid="plugins-discover">
            {discover.map((p) => (
              <li key={p.pluginId} className="plugins-row" data-testid="plugins-discover-row" data-plugin={p.pluginId}>
                <div className="plugins-main">
                  <div className="plugins-name">
                    <strong>{p.displayName || p.name}</strong>
                    {p.category ? <span className="plugins-tag">{p.category}</span> : null}
                  </div>
                  {p.description ? <div className="plugins-desc">{p.description}</div> : null}
                  <div className="plugins-from">{t('settings.plugins.from', { marketplace: p.marketplace })}</div>
                </div>
                {!scopedInstall(family) ? (
                  <button className="btn primary" data-testid="plugins-install" disabled={installing === p.pluginId} onClick={() => void install(p.pluginId, 'user')}>
                    {installing === p.pluginId ? t('settings.plugins.installScope.installing') : t('settings.plugins.install')}
                  </button>
                ) : (
                  <div className="plugins-install-menu" ref={menuFor === p.pluginId ? menuBox : undefined}>
                    <button className="btn primary" data-testid="plugins-install" disabled={installing === p.pluginId} onClick={() => setMenuFor(menuFor === p.pluginId ? null : p.pluginId)}>
                      {installing === p.pluginId ? t('settings.plugins.installScope.installing') : t('settings.plugins.install')}
                    </button>
                    {menuFor === p.pluginId ? (
                      <div className="plugins-menu" role="menu" data-testid="plugins-scope-menu">
                        {(['user', 'project', 'local'] as const).map((scope) => {
                          const blocked = scope !== 'user' && workspaceId === null;
                          return (
                            <button key={scope} role="menuitem" data-testid={`plugins-scope-${scope}`} disabled={blocked} title={blocked ? t('settings.plugins.needWorkspace') : undefined} onClick={() => void install(p.pluginId, scope)}>
                              {t(`settings.plugins.scope.${scope}`)}
                            </button>
                          );
                        })}
                        {workspaceId === null ? <div className="plugins-menu-hint">{t('settings.plugins.needWorkspace')}</div> : null}
                      </div>
                    ) : null}
                  </div>
                )}
              </li>
            ))}
          </ul>
        )
      ) : tab === 'installed' ? (
        installed.length === 0 ? (
          <div className="plugins-empty">{t('settings.plugins.installed.empty')}</div>
        ) : (
          <ul className="plugins-list" data-testid="plugins-installed">
            {installed.map((e) => (
              <li key={`${e.id}|${e.scope}`} className="plugins-row" data-testid="plugins-installed-row" data-plugin={e.id}>
                <div className="plugins-main">
                  <div className="plugins-name">
                    <strong>{e.displayName || e.name}</strong>
                    {e.version ? <span className="plugins-version">v{e.version}</span> : null}
                    {e.components.map((c) => (
                      <span key={c} className="plugins-tag" data-testid="plugins-component">
                        {COMPONENT_LABELS[c] ?? c}
                      </span>
                    ))}
                    {e.category ? <span className="plugins-tag">{e.category}</span> : null}
                    {e.scope ? <span className="plugins-tag plugins-scope" data-testid="plugins-scope-tag">{scopeLabel(e.scope)}</span> : null}
                  </div>
                  <div className="plugins-desc">{e.description || t('settings.plugins.noDescription')}</div>
                  <div className="plugins-from">{t('settings.plugins.from', { marketplace: e.marketplace })}</div>
                </div>
                <input type="checkbox" role="switch" aria-label={e.id} data-testid="plugins-switch" checked={e.enabled} onChange={(ev) => void toggle(e.id, e.scope, ev.target.checked)} />
                <button className="icon-btn" data-testid="plugins-remove" aria-label={t('settings.plugins.installed.deleteAriaLabel', { name: e.name })} title={t('settings.plugins.installed.deleteTitle')} onClick={() => void remove(e.id, e.name, e.scope)}>
                  ✕
                </button>
              </li>
            ))}
          </ul>
        )
      ) : tab === 'marketplaces' ? (
        <div className="plugins-markets">
          <div className="plugins-market-add">
            <input type="text" value={source} data-testid="plugins-market-source" placeholder={t(`settings.plugins.market.placeholder${marketTextSuffix(family)}`)} onChange={(e) => setSource(e.target.value)} />
            <button className="btn primary" data-testid="plugins-market-add" disabled={!source.trim() || adding} onClick={() => void addMarket()}>
              {adding ? t('settings.plugins.market.adding') : t('settings.plugins.market.add')}
            </button>
          </div>
          <div className="plugins-hint">{t(`settings.plugins.market.hint${marketTextSuffix(family)}`)}</div>
          {markets.length === 0 ? (
            <div className="plugins-empty">{t('settings.plugins.market.empty')}</div>
          ) : (
            <ul className="plugins-list" data-testid="plugins-markets">
              {markets.map((m) => {
                const updated = formatUpdated(m.lastUpdated);
                return (
                  <li key={m.name} className="plugins-row" data-testid="plugins-market-row" data-market={m.name}>
                    <div className="plugins-main">
                      <div className="plugins-name">
                        <strong>{m.displayName || m.name}</strong>
                      </div>
                      <div className="plugins-desc">{m.source}</div>
                      <div className="plugins-from">
                        {t('settings.plugins.market.available', { count: String(marketplaceCount(listing, m.name)) })}
                        {updated ? <span className="plugins-updated"> · {t('settings.plugins.market.updated', { time: updated })}</span> : null}
                      </div>
                    </div>
                    {canUpgrade(family, m) ? (
                      <button className="icon-btn" data-testid="plugins-market-upgrade" title={t('settings.plugins.market.upgradeTitle')} aria-label={t('settings.plugins.market.upgradeTitle')} onClick={() => void upgradeMarket(m.name)}>
                        ↻
                      </button>
                    ) : null}
                    {canRemoveMarketplace(m) ? (
                      <button className="icon-btn" data-testid="plugins-market-remove" title={t('settings.plugins.market.removeTitle')} aria-label={t('settings.plugins.market.removeTitle')} onClick={() => void removeMarket(m.name)}>
                        ✕
                      </button>
                    ) : null}
                  </li>
                );
              })}
            </ul>
          )}
        </div>
      ) : (
        <div className="plugins-custom">
          <input type="text" value={custom} data-testid="plugins-custom-source" placeholder={customPlaceholder} onChange={(e) => setCustom(e.target.value)} />
          <button className="btn primary" data-testid="plugins-custom-install" disabled={!custom.trim() || installing !== null} onClick={() => void install(custom.trim(), 'user', true)}>
            {installing !== null ? t('settings.plugins.installScope.installing') : t('settings.plugins.install')}
          </button>
        </div>
      )}
    </div>
  );
}
