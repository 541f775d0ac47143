// The Kimi plugin page's records and the pure rules it shows them by.
import { invoke } from '../../../services/api';

export interface InstalledEntry {
  id: string;
  root: string;
  source: string;
  version: string;
  enabled: boolean;
  trust: string;
  installedAt: string;
  [extra: string]: unknown;
}
export interface MarketplacePlugin {
  id: string;
  display_name: string | null;
  source: string;
}
export interface KimiPluginList {
  installed: InstalledEntry[];
  available: MarketplacePlugin[];
}

export const kimiPluginsApi = {
  list: () => invoke<KimiPluginList>('kimi_list_plugins'),
  install: (source: string) => invoke<null>('kimi_install_plugin', { source }),
  setEnabled: (pluginId: string, enabled: boolean) => invoke<null>('kimi_set_plugin_enabled', { pluginId, enabled }),
  uninstall: (pluginId: string) => invoke<null>('kimi_uninstall_plugin', { pluginId }),
};

export type TrustClass = 'kimi-official' | 'curated' | 'third-party';

const VENDOR_DOMAINS = ['kimi.com', 'moonshot.cn'];
const VENDOR_GITHUB_ORGS = ['moonshotai', 'kimi-code'];
const NPM_HOSTS = ['www.npmjs.com', 'npmjs.com'];

/** The class the backend's install gives a source: by the parsed host and organisation. */
export function classifyTrust(source: string): TrustClass {
  const m = /^https?:\/\/([^/?#]*)([^?#]*)/.exec(source);
  if (!m) return 'third-party';
  const authority = m[1] ?? '';
  const path = m[2] ?? '';
  let host = authority.slice(authority.lastIndexOf('@') + 1).toLowerCase();
  host = host.startsWith('[') ? host.slice(0, host.indexOf(']') + 1) : (host.split(':')[0] ?? '');
  host = host.replace(/\.+$/, '');
  if (host === 'github.com' || host === 'www.github.com') {
    const org = (path.split('/')[1] ?? '').toLowerCase();
    return VENDOR_GITHUB_ORGS.includes(org) ? 'kimi-official' : 'curated';
  }
  if (VENDOR_DOMAINS.some((d) => host === d || host.endsWith('.' + d))) return 'kimi-official';
  if (NPM_HOSTS.includes(host)) return 'curated';
  return 'third-party';
}

export function filterInstalled(list: InstalledEntry[], query: string): InstalledEntry[] {
  const q = query.trim().toLowerCase();
  if (!q) return list;
  return list.filter((e) => e.id.toLowerCase().includes(q) || e.source.toLowerCase().includes(q));
}

/** Offered plugins that are not installed, filtered by the query. */
export function filterDiscover(available: MarketplacePlugin[], installed: InstalledEntry[], query: string): MarketplacePlugin[] {
  const have = new Set(installed.map((e) => e.id));
  const q = query.trim().toLowerCase();
  return available.filter(
    (p) =>
      !have.has(p.id) &&
      (!q || p.id.toLowerCase().includes(q) || (p.display_name ?? '').toLowerCase().includes(q) || p.source.toLowerCase().includes(q)),
  );
}
