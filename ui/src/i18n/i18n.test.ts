// The lookup over the app's dictionaries, which the test set-up hands it as the window does.
import { describe, it, expect, vi } from 'vitest';
import { translate, hasKey, builtinCommandDescription, dictionaries, currentLocale, setLocale, subscribeLocale, t } from './index';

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

describe('the window language', () => {
  it('follows the locale it is told and tells its listeners once per change', () => {
    const was = currentLocale();
    const heard = vi.fn();
    const stop = subscribeLocale(heard);
    try {
      setLocale('en');
      setLocale('en');
      expect(heard).toHaveBeenCalledTimes(1);
      expect(t('common.cancel')).toBe('Cancel');
    } finally {
      stop();
      setLocale(was);
    }
  });

});
