import { describe, expect, it } from 'vitest';
import { classifyTrust, filterDiscover, filterInstalled, type InstalledEntry, type MarketplacePlugin } from './model';

const entry = (id: string, source: string): InstalledEntry => ({ id, root: `/m/${id}`, source, version: '1', enabled: true, trust: '', installedAt: '' });
const offer = (id: string, source: string, display_name: string | null = null): MarketplacePlugin => ({ id, source, display_name });

describe('classifyTrust agrees with the install rule', () => {
  const cases: [string, string][] = [
    ['https://github.com/moonshotai/kimi-plugins', 'kimi-official'],
    ['https://github.com/MoonshotAI/x/tree/main', 'kimi-official'],
    ['https://github.com/acme/demo', 'curated'],
    ['https://www.npmjs.com/package/x', 'curated'],
    ['https://plugins.kimi.com/a.zip', 'kimi-official'],
    ['https://kimi.com.evil.example/a.zip', 'third-party'],
    ['https://moonshot.cn@evil.example/a.zip', 'third-party'],
    ['https://evil.example/?u=https://github.com/moonshotai/', 'third-party'],
    ['/home/u/moonshot/plugin', 'third-party'],
    ['HTTPS://github.com/acme/demo', 'third-party'],
  ];
  it.each(cases)('%s → %s', (source, trust) => expect(classifyTrust(source)).toBe(trust));
});

describe('list filters', () => {
  const installed = [entry('alpha', 'https://github.com/a/alpha'), entry('beta', '/local/Beta-Src')];
  it('installed: by id or source, trimmed and case-insensitive', () => {
    expect(filterInstalled(installed, '  BETA-src ').map((e) => e.id)).toEqual(['beta']);
    expect(filterInstalled(installed, '').map((e) => e.id)).toEqual(['alpha', 'beta']);
  });
  it('discover: installed ids are left out; id, display name or source match', () => {
    const available = [offer('alpha', 's1'), offer('gamma', 'https://x/g', 'Gamma Tools'), offer('delta', 'https://y/tools')];
    expect(filterDiscover(available, installed, '').map((p) => p.id)).toEqual(['gamma', 'delta']);
    expect(filterDiscover(available, installed, 'tools').map((p) => p.id)).toEqual(['gamma', 'delta']);
    expect(filterDiscover(available, installed, 'gamma t').map((p) => p.id)).toEqual(['gamma']);
  });
});
