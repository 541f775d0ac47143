import { describe, it, expect, vi } from 'vitest';
import { zh } from './zh';
import { en } from './en';
import { translate, hasKey, builtinCommandDescription, dictionaries } from './index';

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

describe('translate', () => {
  const cases = [
    { name: 'placeholder filled', locale: 'zh', key: 'panes.softCapWarn', params: { cap: 8 }, want: '分栏较多（>8），可能影响性能' },
    { name: 'no params keeps placeholder', locale: 'zh', key: 'panes.softCapWarn', params: undefined, want: '分栏较多（>{cap}），可能影响性能' },
    { name: 'unknown param name left in place', locale: 'zh', key: 'panes.softCapWarn', params: { other: 1 }, want: '分栏较多（>{cap}），可能影响性能' },
    { name: 'inherited property is not a parameter', locale: 'en', key: 'shell.updateBadgeText', params: Object.create({ version: 'x' }), want: 'Update v{version}' },
    { name: 'english', locale: 'en', key: 'common.cancel', params: undefined, want: 'Cancel' },
    { name: 'unknown locale falls back to zh', locale: 'fr', key: 'common.cancel', params: undefined, want: '取消' },
    { name: 'fixed texts', locale: 'zh', key: 'time.bucketToday', params: undefined, want: '今天' },
  ];
  it.each(cases)('$name', ({ locale, key, params, want }) => {
    expect(translate(locale, key, params as Record<string, unknown> | undefined)).toBe(want);
  });

  it('a missing key warns and shows the key itself', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(translate('en', 'no.such.key')).toBe('no.such.key');
    expect(warn).toHaveBeenCalledWith('[i18n] missing key: no.such.key (en)');
    warn.mockRestore();
  });

  it('key-existence test', () => {
    expect(hasKey('common.ok', 'zh')).toBe(true);
    expect(hasKey('builtinCmdQoder.compact', 'zh')).toBe(false);
  });
});

describe('keys used by the code', () => {
  it('every literal key looked up in a view or handler exists in both languages', async () => {
    const { readdirSync, readFileSync, statSync } = await import('node:fs');
    const path = await import('node:path');
    const root = path.resolve(__dirname, '..');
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

describe('built-in command descriptions', () => {
  it.each([
    { name: 'Qoder prefers its own text', cmd: 'compact', cli: 'qoder', want: 'Qoder 压缩' },
    { name: 'Qoder falls back to the common text', cmd: 'clear', cli: 'qoder', want: '清空' },
    { name: 'other families use the common text', cmd: 'compact', cli: 'claude', want: '压缩' },
    { name: 'no text at all', cmd: 'nothing', cli: 'qoder', want: null },
  ])('$name', ({ cmd, cli, want }) => {
    const zhDict = dictionaries.zh as Record<string, string>;
    const added = { 'builtinCmd.compact': '压缩', 'builtinCmd.clear': '清空', 'builtinCmdQoder.compact': 'Qoder 压缩' };
    Object.assign(zhDict, added);
    try {
      expect(builtinCommandDescription(cmd, cli, 'zh')).toBe(want);
    } finally {
      for (const k of Object.keys(added)) delete zhDict[k];
    }
  });
});
