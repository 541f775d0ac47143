// Time texts: how long ago (or how soon) a moment is, and the short time shown beside a
// message. Both take the clock as an argument so views and tests agree on "now".
import { t, type Params } from './index';

type Lookup = (key: string, params?: Params) => string;

function parseTime(time: string | number | Date | null | undefined): number {
  if (time === null || time === undefined || time === '') return NaN;
  if (time instanceof Date) return time.getTime();
  if (typeof time === 'number') return time;
  return Date.parse(time);
}

function steps(seconds: number, keys: [string, string, string, string], lookup: Lookup): string {
  if (seconds < 60) return lookup(keys[0], { n: seconds });
  if (seconds < 3600) return lookup(keys[1], { n: Math.floor(seconds / 60) });
  if (seconds < 86400) return lookup(keys[2], { n: Math.floor(seconds / 3600) });
  return lookup(keys[3], { n: Math.floor(seconds / 86400) });
}

/** "{n}秒前" … "{n}天前"; whole seconds since the time, never negative; unreadable gives "". */
export function timeAgo(time: string | number | Date | null | undefined, now: number = Date.now(), lookup: Lookup = t): string {
  const ms = parseTime(time);
  if (!Number.isFinite(ms)) return '';
  const seconds = Math.max(0, Math.floor((now - ms) / 1000));
  return steps(seconds, ['time.secondsAgo', 'time.minutesAgo', 'time.hoursAgo', 'time.daysAgo'], lookup);
}

/** "{n}秒后" … "{n}天后"; whole seconds until the time, never negative; unreadable gives "". */
export function timeUntil(time: string | number | Date | null | undefined, now: number = Date.now(), lookup: Lookup = t): string {
  const ms = parseTime(time);
  if (!Number.isFinite(ms)) return '';
  const seconds = Math.max(0, Math.floor((ms - now) / 1000));
  return steps(seconds, ['time.inSeconds', 'time.inMinutes', 'time.inHours', 'time.inDays'], lookup);
}

const two = (n: number) => String(n).padStart(2, '0');

function sameDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

/**
 * The time of a message in local time: "今天 09:05", "昨天 23:10", "3月4日 08:00" within the
 * year, else "2023-12-31 08:00". Unreadable gives "".
 */
export function bubbleTime(time: string | number | Date | null | undefined, now: Date = new Date(), lookup: Lookup = t): string {
  const ms = parseTime(time);
  if (!Number.isFinite(ms)) return '';
  const d = new Date(ms);
  const hm = `${two(d.getHours())}:${two(d.getMinutes())}`;
  if (sameDay(d, now)) return lookup('time.bubbleToday', { hm });
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (sameDay(d, yesterday)) return lookup('time.bubbleYesterday', { hm });
  if (d.getFullYear() === now.getFullYear()) return lookup('time.bubbleMonthDay', { m: d.getMonth() + 1, d: d.getDate(), hm });
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${hm}`;
}
