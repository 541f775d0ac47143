import { describe, it, expect } from 'vitest';
import { pickSelection, renameTarget, showsQr, readLoginState } from './model';
import { qrPath } from './QrCode';
import type { BotRecord } from './api';

const bot = (id: string, name = id): BotRecord => ({ id, kind: 'wechat', name, enabled: true, bound: false, sortOrder: 0, replyGranularity: 'standard' });

describe('bots model', () => {
  it.each([
    ['blank', '新机器人', 'New bot', '  \t ', null],
    ['the stored name', '新机器人', 'New bot', '新机器人', null],
    ['the shown default', '新机器人', 'New bot', ' New bot ', null],
    ['trimmed and new', '新机器人', 'New bot', '  值班  ', '值班'],
    ['inner spaces kept', 'a', 'a', ' a b ', 'a b'],
  ])('rename of %s', (_name, stored, shown, edited, want) => {
    expect(renameTarget(bot('b', stored), shown, edited)).toBe(want);
  });

  it('selection after a load: kept while the bot exists, else the first, else none', () => {
    const list = [bot('a'), bot('b')];
    expect(pickSelection(list, 'b')).toBe('b');
    expect(pickSelection(list, 'gone')).toBe('a');
    expect(pickSelection(list, null)).toBe('a');
    expect(pickSelection([], 'a')).toBeNull();
  });

  it('login states: only the five known ones; the code shows while it can be scanned', () => {
    expect(['wait', 'scaned', 'confirmed', 'expired', 'error', 'scanned', '', 3, null].map(readLoginState)).toEqual([
      'wait',
      'scaned',
      'confirmed',
      'expired',
      'error',
      null,
      null,
      null,
      null,
    ]);
    expect(showsQr('wait', 'x')).toBe(true);
    expect(showsQr('scaned', 'x')).toBe(true);
    expect(showsQr('wait', null)).toBe(false);
    expect(showsQr('expired', 'x')).toBe(false);
    expect(showsQr('error', 'x')).toBe(false);
  });

  it('the QR path has the quiet zone and the three finder patterns', () => {
    const { size, d } = qrPath('https://qr.test/qr-1');
    const dark = new Set([...d.matchAll(/M(\d+) (\d+)/g)].map((m) => `${m[1]},${m[2]}`));
    const n = size - 8;
    expect(n % 4).toBe(1); // 17 + 4 * version
    for (let i = 0; i < size; i++) {
      for (const [x, y] of [[i, 0], [0, i], [i, 3], [3, i], [size - 1, i], [i, size - 1]] as Array<[number, number]>) expect(dark.has(`${x},${y}`)).toBe(false);
    }
    // A finder's outer ring is dark, the ring inside it light, its 3x3 centre dark.
    for (const [ox, oy] of [[4, 4], [4 + n - 7, 4], [4, 4 + n - 7]] as Array<[number, number]>) {
      for (let k = 0; k < 7; k++) {
        for (const [x, y] of [[ox + k, oy], [ox, oy + k], [ox + k, oy + 6], [ox + 6, oy + k]] as Array<[number, number]>) expect(dark.has(`${x},${y}`)).toBe(true);
      }
      expect(dark.has(`${ox + 1},${oy + 1}`)).toBe(false);
      expect(dark.has(`${ox + 3},${oy + 3}`)).toBe(true);
    }
  });
});
