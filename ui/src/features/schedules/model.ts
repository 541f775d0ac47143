// The schedule popover's form and what it turns into: the `ScheduleSpec` sent to the backend, its
// label, and the times shown. Pure; the lookup is passed in.
import type { ScheduleSpec, TaskSchedule } from './api';

export type Mode = 'after_duration' | 'at_datetime' | 'every_interval' | 'cron';
export type Unit = 'minute' | 'hour' | 'day';

export interface Picked {
  year: number;
  month: number; // 1..12
  day: number;
  hour: number;
  minute: number;
}

export interface Form {
  mode: Mode;
  amount: number | string;
  unit: Unit;
  picked: Picked | null;
  cron: string;
}

export const DEFAULT_CRON = '0 9 * * 1-5';
export const defaultForm = (): Form => ({ mode: 'after_duration', amount: 3, unit: 'hour', picked: null, cron: DEFAULT_CRON });

const UNIT_SECONDS: Record<Unit, number> = { minute: 60, hour: 3600, day: 86400 };

export type Built = { ok: true; spec: ScheduleSpec } | { ok: false; error: string };
type Lookup = (key: string, params?: Record<string, string | number>) => string;

/** The epoch milliseconds of a picked local time; null when it is not a real date. */
export function pickedToEpoch(p: Picked): number | null {
  const d = new Date(p.year, p.month - 1, p.day, p.hour, p.minute, 0, 0);
  if (Number.isNaN(d.getTime()) || d.getFullYear() !== p.year || d.getMonth() !== p.month - 1 || d.getDate() !== p.day) return null;
  return d.getTime();
}

/** The `ScheduleSpec` the form stands for, or the text to show instead of a preview. */
export function buildSpec(form: Form, now: number, t: Lookup): Built {
  if (form.mode === 'after_duration' || form.mode === 'every_interval') {
    const amount = typeof form.amount === 'number' ? form.amount : Number(String(form.amount).trim() === '' ? NaN : form.amount);
    if (!Number.isFinite(amount)) return { ok: false, error: t('schedules.invalidTime') };
    const seconds = Math.max(1, Math.round(amount)) * UNIT_SECONDS[form.unit];
    return { ok: true, spec: { kind: form.mode, seconds } };
  }
  if (form.mode === 'at_datetime') {
    if (!form.picked) return { ok: false, error: t('schedules.pickTime') };
    const epochMs = pickedToEpoch(form.picked);
    if (epochMs === null) return { ok: false, error: t('schedules.badTime') };
    if (epochMs <= now) return { ok: false, error: t('schedules.timePassed') };
    return { ok: true, spec: { kind: 'at_datetime', epochMs } };
  }
  return { ok: true, spec: { kind: 'cron', expr: form.cron.trim() } };
}

const pad = (n: number) => String(n).padStart(2, '0');

/** A local time as year-month-day hour:minute. */
export function formatTime(ms: number): string {
  const d = new Date(ms);
  return `${String(d.getFullYear()).padStart(4, '0')}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

/** Seconds in the largest unit that divides them. */
export function durationText(seconds: number, t: Lookup): string {
  if (seconds % 86400 === 0) return t('schedules.dur.days', { n: seconds / 86400 });
  if (seconds % 3600 === 0) return t('schedules.dur.hours', { n: seconds / 3600 });
  if (seconds % 60 === 0) return t('schedules.dur.minutes', { n: seconds / 60 });
  return t('schedules.dur.seconds', { n: seconds });
}

/** The caption a new schedule is stored with. */
export function scheduleLabel(spec: ScheduleSpec, t: Lookup): string {
  switch (spec.kind) {
    case 'after_duration':
      return t('schedules.label.after', { duration: durationText(spec.seconds, t) });
    case 'every_interval':
      return t('schedules.label.every', { duration: durationText(spec.seconds, t) });
    case 'at_datetime':
      return t('schedules.label.at', { time: formatTime(spec.epochMs) });
    case 'cron':
      return t('schedules.label.cron', { expr: spec.expr });
  }
}

export const enabledCount = (list: readonly TaskSchedule[] | undefined): number => (list ?? []).filter((s) => s.enabled).length;

/** The overview's groups: by task, in the order the rows arrive. */
export function groupByTask(list: readonly TaskSchedule[]): Array<{ taskId: number; rows: TaskSchedule[] }> {
  const groups = new Map<number, TaskSchedule[]>();
  for (const s of list) {
    const g = groups.get(s.taskId);
    if (g) g.push(s);
    else groups.set(s.taskId, [s]);
  }
  return [...groups.entries()].map(([taskId, rows]) => ({ taskId, rows }));
}

/** The six weeks of seven days (from Sunday) that show the month of `year`/`month` (1..12). */
export function monthGrid(year: number, month: number): Array<{ year: number; month: number; day: number }> {
  const first = new Date(year, month - 1, 1);
  const start = new Date(year, month - 1, 1 - first.getDay());
  const out: Array<{ year: number; month: number; day: number }> = [];
  for (let i = 0; i < 42; i++) {
    const d = new Date(start.getFullYear(), start.getMonth(), start.getDate() + i);
    out.push({ year: d.getFullYear(), month: d.getMonth() + 1, day: d.getDate() });
  }
  return out;
}

/** Whether a day lies before today (it cannot be picked). */
export function beforeToday(day: { year: number; month: number; day: number }, now: number): boolean {
  const today = new Date(now);
  const a = new Date(day.year, day.month - 1, day.day).getTime();
  const b = new Date(today.getFullYear(), today.getMonth(), today.getDate()).getTime();
  return a < b;
}
