import { describe, expect, it } from 'vitest';
import { atQuery, filterSlashEntries, rankFiles, readFileHits, readPaletteEntries, slashBadges, slashQuery, type FileHit, type PaletteEntry } from './ranking';

const entry = (name: string, over: Partial<PaletteEntry> = {}): PaletteEntry => ({
  id: `user:${name}`,
  name,
  description: '',
  source: 'user',
  plugin: null,
  argHint: null,
  kind: 'command',
  skillScope: null,
  ...over,
});

const hit = (relPath: string): FileHit => ({ relPath, name: relPath.split('/').pop()!, absPath: `/ws/${relPath}` });

describe('when the pickers open', () => {
  const slash: Array<[string, string | null]> = [
    ['/', ''],
    ['/rev', 'rev'],
    ['/plug:cmd', 'plug:cmd'],
    ['/rev iew', null],
    ['/rev\n', null],
    ['rev', null],
    [' /rev', null],
    ['', null],
  ];
  it.each(slash)('slash segment %j gives %j', (text, want) => expect(slashQuery(text)).toBe(want));

  const at: Array<[string, number, { query: string; at: number } | null]> = [
    ['@', 1, { query: '', at: 0 }],
    ['see @src/ma', 11, { query: 'src/ma', at: 4 }],
    ['line\n@rea', 9, { query: 'rea', at: 5 }],
    ['mail a@b', 8, null],
    ['@src more', 9, null],
    ['@src more', 4, { query: 'src', at: 0 }],
    ['x @a@b', 6, { query: 'a@b', at: 2 }],
  ];
  it.each(at)('at in %j, caret %i gives %j', (text, caret, want) => expect(atQuery(text, caret)).toEqual(want));
});

describe('slash picker matches', () => {
  const items = [entry('review'), entry('Release-notes'), entry('myplug:review-pr', { source: 'plugin', plugin: 'myplug' }), entry(':odd'), entry('compact', { source: 'builtin' })];
  const cases: Array<[string, string[]]> = [
    ['', ['review', 'Release-notes', 'myplug:review-pr', ':odd', 'compact']],
    ['re', ['review', 'Release-notes', 'myplug:review-pr']],
    ['RE', ['review', 'Release-notes', 'myplug:review-pr']],
    ['myplug:re', ['myplug:review-pr']],
    // With a ":" in the query only the whole name counts.
    [':re', []],
    // A ":" at the very start is not a plugin separator.
    ['odd', []],
    ['view', []],
    ['zzz', []],
  ];
  it.each(cases)('query %j', (q, want) => expect(filterSlashEntries(items, q).map((e) => e.name)).toEqual(want));

  const badges: Array<[string, Partial<PaletteEntry>, [string, string]]> = [
    ['plugin skill by plugin name', { kind: 'skill', source: 'skill', plugin: 'p', skillScope: 'user' }, ['plugin', 'skill']],
    ['plugin skill by scope', { kind: 'skill', source: 'skill', skillScope: 'plugin' }, ['plugin', 'skill']],
    ['workspace skill', { kind: 'skill', source: 'skill', skillScope: 'workspace' }, ['project', 'skill']],
    ['user skill', { kind: 'skill', source: 'skill', skillScope: 'user' }, ['user', 'skill']],
    ['skill without scope', { kind: 'skill', source: 'skill' }, ['user', 'skill']],
    ['skill by source only', { kind: null, source: 'skill', skillScope: 'workspace' }, ['project', 'skill']],
    ['project workflow', { kind: 'workflow', source: 'project' }, ['project', 'workflow']],
    ['built-in without kind', { kind: null, source: 'builtin' }, ['builtin', 'command']],
  ];
  it.each(badges)('badges: %s', (_n, over, want) => expect(slashBadges(entry('x', over))).toEqual(want));
});

describe('file picker ranking', () => {
  const files = [
    hit('src/readme.txt'),
    hit('docs/README.md'),
    hit('readme'),
    hit('a/my-readme.md'),
    hit('readme-dir/other.txt'),
    hit('zeta/x.ts'),
  ];
  const cases: Array<[string, string[]]> = [
    // name equal, name starts, path starts, name contains; ties by relative path.
    ['readme', ['readme', 'docs/README.md', 'src/readme.txt', 'readme-dir/other.txt', 'a/my-readme.md']],
    ['README', ['readme', 'docs/README.md', 'src/readme.txt', 'readme-dir/other.txt', 'a/my-readme.md']],
    // A path match that is not a name match comes last.
    ['src/', ['src/readme.txt']],
    ['x.ts', ['zeta/x.ts']],
    ['eta/', ['zeta/x.ts']],
    // An empty query keeps every file, by relative path.
    ['', ['a/my-readme.md', 'docs/README.md', 'readme', 'readme-dir/other.txt', 'src/readme.txt', 'zeta/x.ts']],
    ['nothing', []],
  ];
  it.each(cases)('query %j', (q, want) => expect(rankFiles(files, q).shown.map((f) => f.relPath)).toEqual(want));

  it('shows at most 50 and counts the others', () => {
    const many = Array.from({ length: 73 }, (_, i) => hit(`f/${String(i).padStart(3, '0')}.txt`));
    const r = rankFiles(many, '.txt');
    expect(r.shown).toHaveLength(50);
    expect(r.more).toBe(23);
    expect(r.shown[0]!.relPath).toBe('f/000.txt');
    expect(rankFiles(many, '', 80)).toMatchObject({ more: 0 });
  });
});

describe('reading the wire', () => {
  it('keeps names with markup and line breaks as they are, drops malformed rows', () => {
    const hits = readFileHits([{ relPath: '<b>x</b>\n.txt', name: '<b>x</b>\n.txt', absPath: '/w/<b>x</b>\n.txt' }, { relPath: 3 }, null, 'x']);
    expect(hits).toEqual([{ relPath: '<b>x</b>\n.txt', name: '<b>x</b>\n.txt', absPath: '/w/<b>x</b>\n.txt' }]);
    const entries = readPaletteEntries([{ id: 'builtin:help', name: 'help', description: 'd', source: 'builtin', plugin: null, argHint: '', kind: null, skillScope: null }, { name: '' }, {}]);
    expect(entries).toEqual([{ id: 'builtin:help', name: 'help', description: 'd', source: 'builtin', plugin: null, argHint: null, kind: null, skillScope: null }]);
  });
});
