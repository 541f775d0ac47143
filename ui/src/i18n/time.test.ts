import { describe, it, expect } from 'vitest';
import { timeAgo, timeUntil, bubbleTime } from './time';
import { translate } from './index';

const zh = (key: string, params?: Record<string, unknown>) => translate('zh', key, params);
const en = (key: string, params?: Record<string, unknown>) => translate('en', key, params);

describe('relative times', () => {
  const now = Date.UTC(2024, 4, 10, 12, 0, 0);
  const ago = (s: number) => new Date(now - s * 1000).toISOString();
  it.each([
    { name: 'just now', at: ago(0), want: '0秒前' },
    { name: 'a time in the future reads as zero', at: ago(-30), want: '0秒前' },
    { name: '59 seconds', at: ago(59), want: '59秒前' },
    { name: '60 seconds is one minute', at: ago(60), want: '1分钟前' },
    { name: 'minutes round down', at: ago(3599), want: '59分钟前' },
    { name: 'one hour', at: ago(3600), want: '1小时前' },
    { name: 'hours round down', at: ago(86399), want: '23小时前' },
    { name: 'one day', at: ago(86400), want: '1天前' },
    { name: 'many days', at: ago(86400 * 40 + 5), want: '40天前' },
    { name: 'unreadable', at: 'yesterday-ish', want: '' },
    { name: 'absent', at: null, want: '' },
  ])('$name', ({ at, want }) => expect(timeAgo(at, now, zh)).toBe(want));

  it.each([
    { name: 'seconds ahead', at: now + 5_000, want: 'in 5s' },
    { name: 'minutes ahead', at: now + 125_000, want: 'in 2m' },
    { name: 'hours ahead', at: now + 7_200_000, want: 'in 2h' },
    { name: 'days ahead', at: now + 3 * 86_400_000, want: 'in 3d' },
    { name: 'a past time reads as zero', at: now - 10_000, want: 'in 0s' },
  ])('future: $name', ({ at, want }) => expect(timeUntil(at, now, en)).toBe(want));
});

describe('message times', () => {
  const now = new Date(2024, 2, 1, 10, 30); // 1 March, local time
  it.each([
    { name: 'same day', at: new Date(2024, 2, 1, 9, 5), lookup: zh, want: '今天 09:05' },
    { name: 'the day before, across a month end', at: new Date(2024, 1, 29, 23, 10), lookup: zh, want: '昨天 23:10' },
    { name: 'earlier in the year', at: new Date(2024, 0, 4, 8, 0), lookup: zh, want: '1月4日 08:00' },
    { name: 'earlier in the year, English', at: new Date(2024, 0, 4, 8, 0), lookup: en, want: '1/4 08:00' },
    { name: 'an earlier year', at: new Date(2023, 11, 31, 7, 9), lookup: zh, want: '2023-12-31 07:09' },
    { name: 'unreadable', at: 'not a time', lookup: zh, want: '' },
  ])('$name', ({ at, lookup, want }) => expect(bubbleTime(at, now, lookup)).toBe(want));
});
