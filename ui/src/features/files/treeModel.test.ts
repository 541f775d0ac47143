import { describe, expect, it } from 'vitest';
import type { DirEntry } from './api';
import { applyListing, emptyTree, foldersToList, menuTargetFolder, nameProblem, parentRel, shownName, visibleRows, type TreeState } from './treeModel';

const dir = (relPath: string): DirEntry => ({ name: relPath.split('/').pop()!, relPath, isDir: true, isIgnored: false });
const file = (relPath: string): DirEntry => ({ name: relPath.split('/').pop()!, relPath, isDir: false, isIgnored: false });
const ok = (...entries: DirEntry[]) => ({ entries, error: null }) as const;

function tree(): TreeState {
  // src/ (expanded) holds a/ (expanded, holds deep/ expanded) and main.rs; docs/ collapsed.
  let s = emptyTree();
  s = { ...s, expanded: new Set(['', 'src', 'src/a', 'src/a/deep']), selection: new Set(['src/a/x.txt', 'src/main.rs', 'docs']) };
  s = applyListing(s, '', ok(dir('docs'), dir('src'), file('README.md')));
  s = applyListing(s, 'src', ok(dir('src/a'), file('src/main.rs')));
  s = applyListing(s, 'src/a', ok(dir('src/a/deep'), file('src/a/x.txt')));
  s = applyListing(s, 'src/a/deep', ok(file('src/a/deep/y.txt')));
  return s;
}

describe('folders and names', () => {
  const targets: Array<[string, boolean, string]> = [
    ['src/a', true, 'src/a'],
    ['src/a', false, 'src'],
    ['top.txt', false, ''],
    ['top', true, 'top'],
  ];
  it.each(targets)('menu target of %j (dir %s) is %j', (rel, isDir, want) => expect(menuTargetFolder(rel, isDir)).toBe(want));
  // Ctrl+V always pastes into the parent, even on a folder.
  it('Ctrl+V on src/a pastes into src', () => expect(parentRel('src/a')).toBe('src'));

  const names: Array<[string, boolean, string | null]> = [
    ['new.txt', false, null],
    ['a/b', false, 'files.nameNoSlash'],
    ['a\\b', false, 'files.nameNoSlash'],
    ['.', false, 'files.nameNoDot'],
    ['..', false, 'files.nameNoDot'],
    ['..', true, 'files.invalidName'],
    ['a/b', true, 'files.invalidName'],
    ['.hidden', false, null],
    ['<i>x\n', true, null],
    ['<b>x</b>', false, 'files.nameNoSlash'],
  ];
  it.each(names)('name %j (root %s) -> %j', (name, atRoot, want) => expect(nameProblem(name, atRoot)).toBe(want));
});

describe('reconciling a fresh listing', () => {
  it('a removed folder takes its loaded, expanded and selected descendants with it', () => {
    const s = applyListing(tree(), 'src', ok(file('src/main.rs')));
    expect(Object.keys(s.listings).sort()).toEqual(['', 'src']);
    expect([...s.expanded].sort()).toEqual(['', 'src']);
    expect([...s.selection].sort()).toEqual(['docs', 'src/main.rs']);
  });

  it('a folder renamed on disk (gone, another name appears) is not expanded under its new name', () => {
    const s = applyListing(tree(), 'src', ok(dir('src/b'), file('src/main.rs')));
    expect(s.expanded.has('src/b')).toBe(false);
    expect(s.listings['src/a']).toBeUndefined();
    expect(visibleRows(s).map((r) => r.entry.relPath)).toEqual(['docs', 'src', 'src/b', 'src/main.rs', 'README.md']);
  });

  it('a folder turned into a file of the same name drops what was loaded below it', () => {
    const s = applyListing(tree(), 'src', ok(file('src/a'), file('src/main.rs')));
    expect(s.listings['src/a']).toBeUndefined();
    expect(s.expanded.has('src/a')).toBe(false);
  });

  it('a removed file is unselected; entries still there keep their state', () => {
    const s = applyListing(tree(), 'src/a', ok(dir('src/a/deep')));
    expect(s.selection.has('src/a/x.txt')).toBe(false);
    expect(s.expanded.has('src/a/deep')).toBe(true);
    expect(s.listings['src/a/deep']).toBeDefined();
  });

  it('an unchanged listing changes nothing but the listing', () => {
    const before = tree();
    const s = applyListing(before, 'src', ok(dir('src/a'), file('src/main.rs')));
    expect([...s.expanded]).toEqual([...before.expanded]);
    expect([...s.selection]).toEqual([...before.selection]);
    expect(Object.keys(s.listings).sort()).toEqual(Object.keys(before.listings).sort());
  });

  it('a failed listing collapses its folder, but never the root', () => {
    const s = applyListing(tree(), 'src/a', { entries: null, error: 'io error: gone' });
    expect(s.expanded.has('src/a')).toBe(false);
    const r = applyListing(tree(), '', { entries: null, error: 'io error: gone' });
    expect(r.expanded.has('')).toBe(true);
    expect(visibleRows(r)).toEqual([]);
  });

  it('the cap marker (no relative path) is a row but never a folder', () => {
    const s = applyListing(emptyTree(), '', ok(file('a.txt'), { name: '… 3 more', relPath: '', isDir: false, isIgnored: true }));
    expect(visibleRows(s).map((r) => r.entry.name)).toEqual(['a.txt', '… 3 more']);
  });

  it('folders are listed parents first', () => {
    expect(foldersToList(tree())).toEqual(['', 'src', 'src/a', 'src/a/deep']);
  });
});

describe('names shown on one line', () => {
  const cases: Array<[string, string]> = [
    ['a\nb.txt', 'a⏎b.txt'],
    ['a\r\nb', 'a⏎b'],
    ['<img src=x onerror=alert(1)>', '<img src=x onerror=alert(1)>'],
    ['tab\there', 'tab⇥here'],
  ];
  it.each(cases)('%j -> %j', (name, want) => expect(shownName(name)).toBe(want));
});
