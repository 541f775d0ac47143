import { describe, expect, it } from 'vitest';
import { draftFromFilters, featureGate, filtersFromDraft, sortPackages, updateHint, withAutoload, type PiFeatureState, type PiFeatureStatus, type PiFilters, type PiPackage, type PiPageStatus } from './model';

const filters = (f: Partial<PiFilters>): PiFilters => ({ autoload: null, extensions: null, skills: null, prompts: null, themes: null, ...f });

describe('the filter editor', () => {
  it.each([
    { name: 'nothing set: all', f: filters({}), modes: ['all', 'all', 'all', 'all'] },
    { name: 'autoload off: unset kinds load nothing', f: filters({ autoload: false, skills: ['a'] }), modes: ['none', 'custom', 'none', 'none'] },
    { name: 'an empty list loads nothing', f: filters({ prompts: [] }), modes: ['all', 'all', 'none', 'all'] },
  ])('starts from the saved filters: $name', ({ f, modes }) => {
    const d = draftFromFilters(f);
    expect([d.modes.extensions, d.modes.skills, d.modes.prompts, d.modes.themes]).toEqual(modes);
  });

  it('saves all as null, none as [] and custom rules trimmed one per line', () => {
    const d = draftFromFilters(filters({ skills: ['a', 'b'] }));
    d.modes.prompts = 'none';
    d.modes.themes = 'custom';
    d.rules.themes = '  dark.json \r\n\n -old.json\n   ';
    expect(filtersFromDraft(d)).toEqual({ autoload: null, extensions: null, skills: ['a', 'b'], prompts: [], themes: ['dark.json', '-old.json'] });
  });

  it('turning autoload off moves every "all" to "none" and saves autoload false', () => {
    const d = withAutoload(draftFromFilters(filters({ skills: ['x'] })), false);
    expect(d.modes).toEqual({ extensions: 'none', skills: 'custom', prompts: 'none', themes: 'none' });
    expect(filtersFromDraft(d)).toEqual({ autoload: false, extensions: [], skills: ['x'], prompts: [], themes: [] });
    expect(filtersFromDraft(withAutoload(d, true)).autoload).toBeNull();
  });
});

describe('the package list and the npm hint', () => {
  const pkg = (identity: string, scope: 'user' | 'project') => ({ identity, scope }) as PiPackage;
  it('lists user scope first, then by identity', () => {
    const sorted = sortPackages([pkg('b', 'project'), pkg('z', 'user'), pkg('a', 'project'), pkg('c', 'user')]);
    expect(sorted.map((p) => `${p.scope}:${p.identity}`)).toEqual(['user:c', 'user:z', 'project:a', 'project:b']);
  });

  it.each([
    { name: 'newer on npm', row: { npmLatest: '2.19.0', error: null }, hint: { kind: 'newer', version: '2.19.0' } },
    { name: 'the tested version', row: { npmLatest: '2.18.0', error: null }, hint: { kind: 'latest' } },
    { name: 'a failed lookup shows nothing', row: { npmLatest: null, error: 'HTTP 404 Not Found' }, hint: null },
  ])('$name', ({ row, hint }) => {
    const rows = [{ identity: 'pi-mcp-adapter', manifestVersion: '2.18.0', ...row }];
    expect(updateHint({ packageIdentity: 'pi-mcp-adapter', installVersion: '2.18.0' }, rows)).toEqual(hint);
    expect(updateHint({ packageIdentity: 'other', installVersion: '1' }, rows)).toBeNull();
  });
});

describe('the gate of the Pi feature views', () => {
  const status = (installed: boolean) => ({ installed }) as PiPageStatus;
  const feature = (state: PiFeatureState) => ({ featureId: 'hooks', packageIdentity: '@tarnwheel/pi-hooks', state }) as PiFeatureStatus;
  it.each([
    { name: 'CLI missing wins over an installed package', s: status(false), f: feature('installed'), want: 'pi.gate.cliMissing' },
    { name: 'installed opens', s: status(true), f: feature('installed'), want: null },
    { name: 'package missing', s: status(true), f: feature('missing'), want: 'pi.gate.missing' },
    { name: 'feature absent from the catalogue answer', s: status(true), f: undefined, want: 'pi.gate.missing' },
    { name: 'incompatible', s: status(true), f: feature('incompatible'), want: 'pi.gate.incompatible' },
    { name: 'disabled', s: status(true), f: feature('disabled'), want: 'pi.gate.disabled' },
    { name: 'planned waits for the adapter', s: status(true), f: feature('planned'), want: 'pi.gate.pending' },
    { name: 'candidate waits for the adapter', s: status(true), f: feature('candidate'), want: 'pi.gate.pending' },
  ])('$name', ({ s, f, want }) => expect(featureGate(s, f)).toBe(want));
});
