// Everything the usage page shows, computed from one UsageReport: pure functions, so the
// page stays presentational and the rules can be tested without a browser.

export interface ModelUsage {
  model: string;
  input: number;
  output: number;
  cache_read: number;
  cache_creation: number;
}
export interface DayUsage {
  date: string;
  hour_tokens: number[];
  models: ModelUsage[];
  message_count: number;
}
export interface SessionUsage {
  id: string;
  project: string;
  first_ms: number;
  last_ms: number;
}
/** A family with usage figures, by its id. */
export type CliName = string;
export interface CliUsage {
  cli: CliName;
  days: DayUsage[];
  sessions: SessionUsage[];
}
export interface UsageReport {
  generated_at_ms: number;
  clis: CliUsage[];
}
/** 'all', or one family's id. */
export type CliFilter = 'all' | CliName;
export type RangeId = 'all' | '30d' | '7d';
export type ThemeName = 'dark' | 'light' | 'eyecare';

// ---- dates (local calendar dates as "YYYY-MM-DD"; arithmetic on the calendar, not on
// milliseconds, so a daylight-saving change never skips or repeats a date)

const pad = (n: number) => String(n).padStart(2, '0');

export function localDate(ms: number): string {
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

export function addDays(date: string, n: number): string {
  const [y, m, d] = date.split('-').map(Number) as [number, number, number];
  const t = new Date(Date.UTC(y, m - 1, d + n));
  return `${String(t.getUTCFullYear()).padStart(4, '0')}-${pad(t.getUTCMonth() + 1)}-${pad(t.getUTCDate())}`;
}

/** Local midnight of a date, in milliseconds. */
export function startOfDate(date: string): number {
  const [y, m, d] = date.split('-').map(Number) as [number, number, number];
  return new Date(y, m - 1, d).getTime();
}

/** The first date of a range, or null for all time. */
export function rangeLowerBound(range: RangeId, nowMs: number): string | null {
  if (range === 'all') return null;
  return addDays(localDate(nowMs), range === '30d' ? -29 : -6);
}

// ---- merging and figures

export const modelTotal = (m: ModelUsage) => m.input + m.output + m.cache_read;
export const dayTotal = (d: DayUsage) => d.models.reduce((s, m) => s + modelTotal(m), 0);

function byName(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

/** The days of every family merged by date (buckets, messages and models summed). */
export function mergeDays(clis: CliUsage[]): DayUsage[] {
  const byDate = new Map<string, { hours: number[]; messages: number; models: Map<string, ModelUsage> }>();
  for (const cli of clis) {
    for (const d of cli.days) {
      let acc = byDate.get(d.date);
      if (!acc) {
        acc = { hours: Array.from({ length: 24 }, () => 0), messages: 0, models: new Map() };
        byDate.set(d.date, acc);
      }
      d.hour_tokens.forEach((v, h) => (acc!.hours[h]! += v));
      acc.messages += d.message_count;
      for (const m of d.models) {
        const e = acc.models.get(m.model) ?? { model: m.model, input: 0, output: 0, cache_read: 0, cache_creation: 0 };
        e.input += m.input;
        e.output += m.output;
        e.cache_read += m.cache_read;
        e.cache_creation += m.cache_creation;
        acc.models.set(m.model, e);
      }
    }
  }
  return [...byDate.entries()]
    .sort(([a], [b]) => byName(a, b))
    .map(([date, acc]) => ({
      date,
      hour_tokens: acc.hours,
      message_count: acc.messages,
      models: [...acc.models.values()].sort((a, b) => byName(a.model, b.model)),
    }));
}

export interface ModelShare {
  model: string;
  input: number;
  output: number;
  cacheRead: number;
  total: number;
  share: number; // 0..1
}

export interface Figures {
  days: DayUsage[];
  tokens: number;
  input: number;
  output: number;
  cacheRead: number;
  cacheHitPct: number;
  sessions: number;
  messages: number;
  hours: number[];
  peakHour: number | null;
  models: ModelShare[];
  activeDays: number;
  currentStreak: number;
  longestStreak: number;
  empty: boolean;
}

export function viewDays(report: UsageReport, filter: CliFilter, lower: string | null): DayUsage[] {
  const days = filter === 'all' ? mergeDays(report.clis) : (report.clis.find((c) => c.cli === filter)?.days ?? []);
  return lower === null ? days : days.filter((d) => d.date >= lower);
}

export function streaks(activeDates: string[], today: string): { current: number; longest: number } {
  const set = new Set(activeDates);
  const sorted = [...set].sort(byName);
  let longest = 0;
  let run = 0;
  let prev: string | null = null;
  for (const d of sorted) {
    run = prev !== null && addDays(prev, 1) === d ? run + 1 : 1;
    longest = Math.max(longest, run);
    prev = d;
  }
  let current = 0;
  for (let d = today; set.has(d); d = addDays(d, -1)) current += 1;
  return { current, longest };
}

export function computeFigures(report: UsageReport, filter: CliFilter, range: RangeId, nowMs: number): Figures {
  const lower = rangeLowerBound(range, nowMs);
  const days = viewDays(report, filter, lower);
  const clis = filter === 'all' ? report.clis : report.clis.filter((c) => c.cli === filter);
  const lowerMs = lower === null ? null : startOfDate(lower);
  const sessions = clis.reduce(
    (n, c) => n + (lowerMs === null ? c.sessions.length : c.sessions.filter((s) => s.last_ms >= lowerMs).length),
    0,
  );
  let input = 0;
  let output = 0;
  let cacheRead = 0;
  let messages = 0;
  const hours: number[] = Array.from({ length: 24 }, () => 0);
  const perModel = new Map<string, ModelShare>();
  const active: string[] = [];
  for (const d of days) {
    messages += d.message_count;
    d.hour_tokens.forEach((v, h) => (hours[h]! += v));
    let total = 0;
    for (const m of d.models) {
      input += m.input;
      output += m.output;
      cacheRead += m.cache_read;
      total += modelTotal(m);
      const e = perModel.get(m.model) ?? { model: m.model, input: 0, output: 0, cacheRead: 0, total: 0, share: 0 };
      e.input += m.input;
      e.output += m.output;
      e.cacheRead += m.cache_read;
      e.total += modelTotal(m);
      perModel.set(m.model, e);
    }
    if (total > 0 || d.message_count > 0) active.push(d.date);
  }
  const tokens = input + output + cacheRead;
  const models = [...perModel.values()].filter((m) => m.total > 0);
  const sum = models.reduce((s, m) => s + m.total, 0);
  for (const m of models) m.share = sum > 0 ? m.total / sum : 0;
  models.sort((a, b) => b.total - a.total || byName(a.model, b.model));
  let peakHour: number | null = null;
  hours.forEach((v, h) => {
    if (v > 0 && (peakHour === null || v > hours[peakHour]!)) peakHour = h;
  });
  const { current, longest } = streaks(active, localDate(nowMs));
  return {
    days,
    tokens,
    input,
    output,
    cacheRead,
    cacheHitPct: input + cacheRead > 0 ? (cacheRead / (input + cacheRead)) * 100 : 0,
    sessions,
    messages,
    hours,
    peakHour,
    models,
    activeDays: active.length,
    currentStreak: current,
    longestStreak: longest,
    empty: tokens === 0 && messages === 0,
  };
}

// ---- heat map and trend

export interface HeatCell {
  date: string;
  total: number;
  level: number; // 0..4
  day: DayUsage | null;
}

export function heatmapCells(days: DayUsage[], range: RangeId, nowMs: number): HeatCell[] {
  const lower = rangeLowerBound(range, nowMs) ?? days[0]?.date ?? null;
  if (lower === null || days.length === 0) return [];
  const byDate = new Map(days.map((d) => [d.date, d]));
  const max = days.reduce((m, d) => Math.max(m, dayTotal(d)), 0);
  const today = localDate(nowMs);
  const cells: HeatCell[] = [];
  for (let d = lower; d <= today; d = addDays(d, 1)) {
    const day = byDate.get(d) ?? null;
    const total = day ? dayTotal(day) : 0;
    cells.push({ date: d, total, day, level: total === 0 || max === 0 ? 0 : Math.min(4, Math.ceil((total / max) * 4)) });
  }
  return cells;
}

export const TREND_HEIGHT = 180;

export interface TrendBar {
  date: string;
  total: number;
  height: number;
  segments: { model: string; total: number; height: number }[];
  day: DayUsage;
}

export function trendBars(days: DayUsage[]): TrendBar[] {
  const shown = days.filter((d) => dayTotal(d) > 0);
  const max = shown.reduce((m, d) => Math.max(m, dayTotal(d)), 0);
  return shown.map((d) => {
    const total = dayTotal(d);
    const height = max > 0 ? (total / max) * TREND_HEIGHT : 0;
    return {
      date: d.date,
      total,
      height,
      day: d,
      segments: d.models
        .filter((m) => modelTotal(m) > 0)
        .map((m) => ({ model: m.model, total: modelTotal(m), height: (modelTotal(m) / total) * height })),
    };
  });
}

/** Indexes of the bars that carry a date label: first, middle, last. */
export function labelledBars(count: number): Set<number> {
  if (count === 0) return new Set();
  return new Set([0, Math.floor((count - 1) / 2), count - 1]);
}

// ---- model colours

/** The hues of the theme's twelve category colours, in rank order. */
export const CATEGORY_HUES = [173, 66, 41, 5, 340, 123, 24, 45, 213, 312, 140, 180];
const CATEGORY_SL: Record<ThemeName, [number, number]> = { dark: [58, 60], light: [62, 40], eyecare: [45, 38] };
const EXTRA_SL: Record<ThemeName, [number, number]> = { dark: [52, 64], light: [55, 38], eyecare: [48, 36] };

const hueDistance = (a: number, b: number) => {
  const d = Math.abs(a - b) % 360;
  return Math.min(d, 360 - d);
};

/** Whole-degree hues clear of the category colours and of each other. */
export function freeHues(): number[] {
  const kept: number[] = [];
  for (let h = 0; h < 360; h++) {
    if (CATEGORY_HUES.every((c) => hueDistance(h, c) >= 12) && kept.every((k) => hueDistance(h, k) >= 8)) kept.push(h);
  }
  return kept;
}

/** The free hues in the order extra models take them: golden-angle steps from 260°. */
export function generatedHues(): number[] {
  const free = freeHues();
  const used = new Set<number>();
  const out: number[] = [];
  for (let n = 0; n < free.length; n++) {
    const target = (260 + n * 137.508) % 360;
    let best: number | null = null;
    for (const h of free) {
      if (used.has(h)) continue;
      if (best === null || hueDistance(h, target) < hueDistance(best, target)) best = h;
    }
    used.add(best!);
    out.push(best!);
  }
  return out;
}

const GENERATED = generatedHues();

/** Model -> colour, ranked by input + output over the whole report, so filters never recolour. */
export function modelColours(report: UsageReport, theme: ThemeName): Map<string, string> {
  const totals = new Map<string, number>();
  for (const c of report.clis) {
    for (const d of c.days) for (const m of d.models) totals.set(m.model, (totals.get(m.model) ?? 0) + m.input + m.output);
  }
  const ranked = [...totals.entries()].sort((a, b) => b[1] - a[1] || byName(a[0], b[0])).map(([m]) => m);
  const out = new Map<string, string>();
  ranked.forEach((model, i) => {
    if (i < CATEGORY_HUES.length) {
      const [s, l] = CATEGORY_SL[theme];
      out.set(model, `hsl(${CATEGORY_HUES[i]} ${s}% ${l}%)`);
    } else {
      const [s, l] = EXTRA_SL[theme];
      out.set(model, `hsl(${GENERATED[(i - CATEGORY_HUES.length) % GENERATED.length]} ${s}% ${l}%)`);
    }
  });
  return out;
}

// ---- texts

const oneDecimal = (v: number) => v.toFixed(1).replace(/\.0$/, '');

export function formatNumber(v: number, locale: string): string {
  if (!Number.isFinite(v) || v <= 0) return '0';
  if (locale === 'zh') {
    if (v < 10000) return String(Math.round(v));
    if (v < 100000000) return `${oneDecimal(v / 10000)}万`;
    return `${oneDecimal(v / 100000000)}亿`;
  }
  if (v < 1000) return String(Math.round(v));
  if (v < 1e6) return `${oneDecimal(v / 1e3)}K`;
  if (v < 1e9) return `${oneDecimal(v / 1e6)}M`;
  return `${oneDecimal(v / 1e9)}B`;
}

export function formatPercent(p: number): string {
  if (!(p > 0)) return '0%';
  if (p < 1) return `${p.toFixed(1)}%`;
  return `${Math.round(p)}%`;
}

export function formatMonthDay(date: string, locale: string): string {
  const [, m, d] = date.split('-').map(Number);
  return locale === 'zh' ? `${m}月${d}日` : `${m}/${d}`;
}

/**
 * "total · in · out" of a day or model, with the cache hits and their rate when there are
 * any; the sentence comes from the dictionary (`settings.usage.breakdown*`).
 */
export function breakdown(
  input: number,
  output: number,
  hits: number,
  locale: string,
  t: (key: string, params?: Record<string, unknown>) => string,
): string {
  const f = (v: number) => formatNumber(v, locale);
  const total = input + output + hits;
  const p = input + hits > 0 ? ((hits / (input + hits)) * 100).toFixed(2) : '0.00';
  const head = t('settings.usage.breakdown', { total: f(total), input: f(input), output: f(output) });
  return hits > 0 ? head + t('settings.usage.breakdownCache', { hits: f(hits), p }) : head;
}

/** The size step of the top model's name: 0 (largest) to 4 (smallest). */
export function topModelSize(name: string): number {
  const n = [...name].length;
  if (n <= 12) return 0;
  if (n <= 18) return 1;
  if (n <= 26) return 2;
  if (n <= 32) return 3;
  return 4;
}
