// The composed dictionaries: every owner brings its texts in both languages, no key belongs to
// two owners, and every key the code looks up is there.
import { describe, it, expect } from 'vitest';
import { TEXTS_BY_OWNER, zh, en } from './index';
import { hasKey } from '../../i18n';

describe('dictionaries', () => {
  it('zh and en have exactly the same keys, none empty', () => {
    const zk = Object.keys(zh).sort();
    const ek = Object.keys(en).sort();
    expect(ek).toEqual(zk);
    for (const k of zk) {
      expect((zh as Record<string, string>)[k], k).not.toBe('');
      expect((en as Record<string, string>)[k], k).not.toBe('');
    }
  });

  it('uses the same placeholders in both languages', () => {
    const names = (s: string) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
    for (const k of Object.keys(zh)) {
      expect(names((en as Record<string, string>)[k]!), k).toEqual(names((zh as Record<string, string>)[k]!));
    }
  });
});

describe('texts by owner', () => {
  it.each(Object.entries(TEXTS_BY_OWNER))('%s has the same keys in zh and en', (_name, own) => {
    expect(Object.keys(own.en).sort()).toEqual(Object.keys(own.zh).sort());
  });

  it('no key is brought by two owners', () => {
    const owner = new Map<string, string>();
    const twice: string[] = [];
    for (const [name, own] of Object.entries(TEXTS_BY_OWNER)) {
      for (const k of Object.keys(own.zh)) {
        const first = owner.get(k);
        if (first !== undefined) twice.push(`${k}: ${first} and ${name}`);
        else owner.set(k, name);
      }
    }
    expect(twice).toEqual([]);
  });

  it('the lookup holds exactly the composed dictionaries', () => {
    const keys = Object.values(TEXTS_BY_OWNER).flatMap((p) => Object.keys(p.zh));
    expect(Object.keys(zh).sort()).toEqual([...new Set(keys)].sort());
    for (const k of keys) expect(hasKey(k, 'zh') && hasKey(k, 'en'), k).toBe(true);
  });
});

describe('keys used by the code', () => {
  it('every literal key looked up in a view or handler exists in both languages', async () => {
    const { readdirSync, readFileSync, statSync } = await import('node:fs');
    const path = await import('node:path');
    const root = path.resolve(__dirname, '../..');
    const files: string[] = [];
    const walk = (dir: string) => {
      for (const name of readdirSync(dir)) {
        const p = path.join(dir, name);
        if (statSync(p).isDirectory()) walk(p);
        else if (/\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) && !p.includes(`${path.sep}i18n${path.sep}`)) files.push(p);
      }
    };
    walk(root);
    const missing: string[] = [];
    for (const f of files) {
      const text = readFileSync(f, 'utf8');
      for (const m of text.matchAll(/\bt(?:Global)?\(\s*'([A-Za-z][\w]*(?:\.[\w]+)+)'/g)) {
        if (!hasKey(m[1]!, 'zh') || !hasKey(m[1]!, 'en')) missing.push(`${path.relative(root, f)}: ${m[1]}`);
      }
    }
    expect(missing).toEqual([]);
  });
});
