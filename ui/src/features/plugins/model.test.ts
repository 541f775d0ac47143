import { describe, expect, it } from 'vitest';
import {
  canRemoveMarketplace,
  canUpgrade,
  chosenFamily,
  discoverRows,
  formatUpdated,
  installedRows,
  marketplaceCount,
  pluginFamilies,
  shownError,
  tabAfterFamilyChange,
  tabsOf,
  type PluginEntry,
  type PluginListing,
} from './model';

const entry = (id: string, over: Partial<PluginEntry> = {}): PluginEntry => ({
  id,
  name: id.split('@')[0] ?? id,
  marketplace: id.split('@')[1] ?? '',
  version: '1.0.0',
  scope: 'user',
  enabled: true,
  description: '',
  components: [],
  displayName: '',
  category: '',
  ...over,
});

const listing: PluginListing = {
  installed: [entry('fmt@m', { description: 'Formats code' }), entry('lint@n')],
  available: [
    { pluginId: 'fmt@m', name: 'fmt', marketplace: 'm', description: '', displayName: '', category: '' },
    { pluginId: 'doc@m', name: 'doc', marketplace: 'm', description: 'Writes DOCS', displayName: 'Doc', category: 'x' },
    { pluginId: 'doc@m', name: 'doc', marketplace: 'm', description: '', displayName: '', category: '' },
    { pluginId: 'web@n', name: 'web', marketplace: 'n', description: '', displayName: '', category: '' },
  ],
};

describe('plugins page model', () => {
  it('offers Hermes only behind its beta and falls back to the first tab', () => {
    expect(pluginFamilies({ hermesBeta: false })).toEqual(['claude', 'codex', 'opencode', 'kimi', 'qoder']);
    expect(pluginFamilies({ hermesBeta: true }).at(-1)).toBe('hermes');
    expect(chosenFamily(pluginFamilies({ hermesBeta: false }), 'hermes')).toBe('claude');
    expect(chosenFamily(pluginFamilies({ hermesBeta: false }), 'pi')).toBe('claude');
    expect(chosenFamily(pluginFamilies({ hermesBeta: true }), 'qoder')).toBe('qoder');
  });

  it('gives each family its tabs and moves Hermes off discover', () => {
    expect(tabsOf('claude')).toEqual(['discover', 'installed', 'marketplaces']);
    expect(tabsOf('kimi')).toEqual(['installed', 'discover', 'custom']);
    expect(tabsOf('hermes')).toEqual(['installed', 'custom']);
    expect(tabAfterFamilyChange('hermes', 'discover')).toBe('installed');
    expect(tabAfterFamilyChange('hermes', 'custom')).toBe('custom');
    expect(tabAfterFamilyChange('codex', 'custom')).toBe('discover');
    expect(tabAfterFamilyChange('codex', 'marketplaces')).toBe('marketplaces');
  });

  it('filters by name, description or marketplace, ignoring case and blanks', () => {
    expect(installedRows(listing, '  FORMATS ').map((e) => e.id)).toEqual(['fmt@m']);
    expect(installedRows(listing, 'n').map((e) => e.id)).toEqual(['lint@n']);
    expect(installedRows(listing, '   ').length).toBe(2);
    // An installed id is not offered again.
    expect(discoverRows(listing, '').map((p) => p.pluginId)).toEqual(['doc@m', 'doc@m', 'web@n']);
    expect(discoverRows(listing, 'docs').map((p) => p.pluginId)).toEqual(['doc@m']);
  });

  it('counts distinct plugin ids per marketplace', () => {
    expect(marketplaceCount(listing, 'm')).toBe(2);
    expect(marketplaceCount(listing, 'n')).toBe(2);
    expect(marketplaceCount(listing, 'none')).toBe(0);
  });

  it('writes the update time in local time, and nothing for what is no date', () => {
    const d = new Date(2026, 0, 5, 7, 3);
    expect(formatUpdated(d.toISOString())).toBe('2026/01/05 07:03');
    expect(formatUpdated(null)).toBeNull();
    expect(formatUpdated('not a date')).toBeNull();
  });

  it('upgrades only configured git marketplaces of Codex; removes unless unconfigured', () => {
    const git = { name: 'a', source: 's', lastUpdated: null, displayName: '', sourceType: 'git', configured: true };
    expect(canUpgrade('codex', git)).toBe(true);
    expect(canUpgrade('claude', git)).toBe(false);
    expect(canUpgrade('codex', { ...git, sourceType: 'local' })).toBe(false);
    expect(canUpgrade('codex', { ...git, configured: undefined })).toBe(false);
    expect(canRemoveMarketplace({ ...git, configured: undefined })).toBe(true);
    expect(canRemoveMarketplace({ ...git, configured: false })).toBe(false);
  });

  it('shows errors without their kind', () => {
    expect(shownError('internal: claude plugin x failed: ')).toBe('claude plugin x failed: ');
    expect(shownError('not found: Codex 插件不存在:x@m')).toBe('Codex 插件不存在:x@m');
    expect(shownError('invalid input: 仅 Codex 支持市场升级')).toBe('仅 Codex 支持市场升级');
    expect(shownError('io error: spawn x: gone')).toBe('spawn x: gone');
    expect(shownError('未找到 claude')).toBe('未找到 claude');
  });
});
