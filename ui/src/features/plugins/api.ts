// The plugin and marketplace commands, as the plugins page calls them.
import { invoke } from '../../services/api';
import type { MarketplaceEntry, PluginFamily, PluginListing } from './model';

export const pluginsApi = {
  list: (workspaceId: number | null, cli: PluginFamily) => invoke<PluginListing>('list_plugins', { workspaceId, cli }),
  marketplaces: (cli: PluginFamily) => invoke<MarketplaceEntry[]>('list_marketplaces', { cli }),
  install: (pluginId: string, scope: string, workspaceId: number | null, cli: PluginFamily) =>
    invoke<null>('install_plugin', { pluginId, scope, workspaceId, cli }),
  uninstall: (pluginId: string, scope: string, workspaceId: number | null, cli: PluginFamily) =>
    invoke<null>('uninstall_plugin', { pluginId, scope, workspaceId, cli }),
  setEnabled: (pluginId: string, enabled: boolean, scope: string, workspaceId: number | null, cli: PluginFamily) =>
    invoke<null>('set_plugin_enabled', { pluginId, enabled, scope, workspaceId, cli }),
  addMarketplace: (source: string, cli: PluginFamily) => invoke<null>('add_marketplace', { source, cli }),
  removeMarketplace: (name: string, cli: PluginFamily) => invoke<null>('remove_marketplace', { name, cli }),
  upgradeMarketplace: (name: string, cli: PluginFamily) => invoke<null>('upgrade_marketplace', { name, cli }),
};
