// The plugins page's records and the pure rules it shows them by: the family tabs, the
// tabs of a family, the search filter, the discover list, marketplace counts and dates.
import { chosenFamily as chosenOf, firstFamily, gateOpen, pagePart, pageFamilies, type Betas, type PluginsPart } from '../../services/families';

/** A family id the registry holds. */
export type PluginFamily = string;
export type PluginTab = 'installed' | 'discover' | 'marketplaces' | 'custom';

export interface PluginEntry {
  id: string;
  name: string;
  marketplace: string;
  version: string;
  scope: string;
  enabled: boolean;
  description: string;
  components: string[];
  displayName: string;
  category: string;
}

export interface AvailablePlugin {
  pluginId: string;
  name: string;
  marketplace: string;
  description: string;
  displayName: string;
  category: string;
}

export interface PluginListing {
  installed: PluginEntry[];
  available: AvailablePlugin[];
}

export interface MarketplaceEntry {
  name: string;
  source: string;
  lastUpdated: string | null;
  displayName: string;
  sourceType: string | null;
  configured?: boolean;
}

export function pluginFamilies(betas: Betas): PluginFamily[] {
  return pageFamilies('plugins', (f) => gateOpen(f, betas));
}

/** The family shown: the shared choice when this page has it, else the first tab. */
export const chosenFamily = (families: PluginFamily[], shared: string): PluginFamily => chosenOf(families, shared);

const partOf = (family: PluginFamily): PluginsPart | undefined => pagePart(family, 'plugins');
const PLAIN_TABS: PluginTab[] = ['discover', 'installed', 'marketplaces'];

export function tabsOf(family: PluginFamily): PluginTab[] {
  const tabs = partOf(family)?.tabs as PluginTab[] | undefined;
  return tabs ? [...tabs] : PLAIN_TABS;
}

/** The tab after a family change: the one shown when the family has it, else the family's first. */
export function tabAfterFamilyChange(family: PluginFamily, tab: PluginTab): PluginTab {
  const tabs = tabsOf(family);
  return tabs.includes(tab) ? tab : tabs[0]!;
}

type Searchable = { name: string; description: string; marketplace: string };

export function matches(row: Searchable, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (!q) return true;
  return [row.name, row.description, row.marketplace].some((v) => v.toLowerCase().includes(q));
}

export function installedRows(listing: PluginListing, query: string): PluginEntry[] {
  return listing.installed.filter((e) => matches(e, query));
}

/** Offered plugins not installed yet, after the search. */
export function discoverRows(listing: PluginListing, query: string): AvailablePlugin[] {
  const installed = new Set(listing.installed.map((e) => e.id));
  return listing.available.filter((p) => !installed.has(p.pluginId) && matches(p, query));
}

/** Distinct plugin ids of the marketplace among the offered and installed plugins. */
export function marketplaceCount(listing: PluginListing, market: string): number {
  const ids = new Set<string>();
  for (const p of listing.available) if (p.marketplace === market) ids.add(p.pluginId);
  for (const e of listing.installed) if (e.marketplace === market) ids.add(e.id);
  return ids.size;
}

/** "YYYY/MM/DD HH:mm" in local time, or null when the text is no date. */
export function formatUpdated(text: string | null): string | null {
  if (!text) return null;
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return null;
  const two = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}/${two(d.getMonth() + 1)}/${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

export function canUpgrade(family: PluginFamily, m: MarketplaceEntry): boolean {
  return partOf(family)?.upgradesMarketplaces === true && m.sourceType === 'git' && m.configured === true;
}

export function canRemoveMarketplace(m: MarketplaceEntry): boolean {
  return m.configured !== false;
}

/** The end of the keys of a family's own header and missing-CLI texts; the first family's where it has none. */
export function familyTextKey(family: PluginFamily): string {
  return partOf(family)?.textSuffix ?? partOf(firstFamily())?.textSuffix ?? '';
}

/** Whether an install asks for the scope. */
export const scopedInstall = (family: PluginFamily): boolean => partOf(family)?.scopedInstall !== false;

/** The dictionary key of a failed install's text. */
export const installErrorKey = (family: PluginFamily): string => partOf(family)?.installErrorKey ?? 'settings.plugins.installError';

/** The end of the keys of the marketplace field's placeholder and hint. */
export const marketTextSuffix = (family: PluginFamily): string => partOf(family)?.marketTextSuffix ?? '';

export const COMPONENT_LABELS: Record<string, string> = {
  skill: 'Skill',
  command: 'Command',
  agent: 'Agent',
  hook: 'Hook',
  mcp: 'MCP',
  app: 'App',
};

const ERROR_PREFIXES = ['not found: ', 'invalid input: ', 'io error: ', 'internal: '];

/** A command's error as the page shows it: without the kind's prefix. */
export function shownError(text: string): string {
  const prefix = ERROR_PREFIXES.find((p) => text.startsWith(p));
  return prefix ? text.slice(prefix.length) : text;
}
