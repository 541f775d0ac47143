import { describe, it, expect } from 'vitest';
import { navigableUrl, parseChannelMessage, tabName } from './model';

describe('browser tab addresses', () => {
  it('opens only http, https and about:blank', () => {
    const cases: Array<[string, boolean]> = [
      ['https://example.com/a?b#c', true],
      ['http://127.0.0.1:5173/', true],
      ['about:blank', true],
      ['file:///etc/passwd', false],
      ['javascript:alert(1)', false],
      ['data:text/html,<b>x</b>', false],
      ['blob:https://example.com/1', false],
      ['example.com', false],
      ['https://user:pw@example.com/', false],
      ['https://user@example.com/', false],
      ['https://example.com/' + 'a'.repeat(64 * 1024), false],
      ['', false],
    ];
    for (const [url, want] of cases) expect([url.slice(0, 40), navigableUrl(url)]).toEqual([url.slice(0, 40), want]);
  });
});

describe('channel messages', () => {
  it('keeps the three kinds with string fields, drops everything else', () => {
    const el = { url: 'https://x/', title: 'T', tag: 'img', text: '<img src=x onerror=alert(1)>', block: 'URL: https://x/' };
    const cases: Array<[unknown, unknown]> = [
      ['{"t":"nav","url":"https://x/"}', { t: 'nav', url: 'https://x/', title: null, histLen: null }],
      ['{"t":"nav","url":"https://x/","title":"标题","histLen":3}', { t: 'nav', url: 'https://x/', title: '标题', histLen: 3 }],
      [JSON.stringify({ t: 'el', payload: el }), { t: 'el', payload: el }],
      [JSON.stringify({ t: 'el', payload: { ...el, extra: 1 } }), { t: 'el', payload: el }],
      [JSON.stringify({ t: 'el', payload: { ...el, block: 5 } }), null],
      ['{"t":"open","url":"javascript:alert(1)"}', { t: 'open', url: 'javascript:alert(1)' }],
      ['{"t":"open","url":{"toString":1}}', null],
      ['{"t":"other"}', null],
      ['[1]', null],
      ['not json', null],
      [null, null],
      [{ t: 'nav', url: 'x' }, null],
    ];
    for (const [text, want] of cases) expect(parseChannelMessage(text)).toEqual(want);
  });

  it('names a tab by its title, else its address', () => {
    expect(tabName(' Shop ', 'https://x/', 'New tab')).toBe('Shop');
    expect(tabName('', 'https://x.org/a', 'New tab')).toBe('x.org/a');
    expect(tabName('', 'about:blank', 'New tab')).toBe('New tab');
  });
});
