import { describe, expect, it } from 'vitest';
import {
  addDays,
  breakdown,
  computeFigures,
  formatMonthDay,
  formatNumber,
  formatPercent,
  freeHues,
  generatedHues,
  heatmapCells,
  mergeDays,
  modelColours,
  streaks,
  topModelSize,
  trendBars,
  type DayUsage,
  type UsageReport,
} from './model';
import { translate } from '../../i18n';

const hours = (h: number, v: number) => Array.from({ length: 24 }, (_, i) => (i === h ? v : 0));
function day(date: string, models: [string, number, number, number, number][], messages = 1, hour = 10): DayUsage {
  const list = models.map(([model, input, output, cache_read, cache_creation]) => ({ model, input, output, cache_read, cache_creation }));
  return { date, hour_tokens: hours(hour, list.reduce((s, m) => s + m.input + m.output, 0)), models: list, message_count: messages };
}
function report(clis: Partial<Record<'claude' | 'codex' | 'kimi' | 'pi', DayUsage[]>>, lastMs: number[] = []): UsageReport {
  return {
    generated_at_ms: 0,
    clis: (['claude', 'codex', 'kimi', 'pi'] as const)
      .filter((c) => clis[c])
      .map((cli) => ({ cli, days: clis[cli]!, sessions: cli === 'claude' ? lastMs.map((l, i) => ({ id: `s${i}`, project: 'p', first_ms: l, last_ms: l })) : [] })),
  };
}
// Local noon of a date, as "now".
const noon = (date: string) => {
  const [y, m, d] = date.split('-').map(Number) as [number, number, number];
  return new Date(y, m - 1, d, 12).getTime();
};

describe('merging and figures', () => {
  it('merges families by date, summing hours, messages and models', () => {
    const merged = mergeDays(
      report({
        claude: [day('2025-03-02', [['b', 1, 2, 3, 4]]), day('2025-03-01', [['a', 1, 0, 0, 0]])],
        codex: [day('2025-03-02', [['b', 10, 20, 30, 40], ['a', 5, 0, 0, 0]], 2)],
      }).clis,
    );
    expect(merged.map((d) => d.date)).toEqual(['2025-03-01', '2025-03-02']);
    expect(merged[1]!.models).toEqual([
      { model: 'a', input: 5, output: 0, cache_read: 0, cache_creation: 0 },
      { model: 'b', input: 11, output: 22, cache_read: 33, cache_creation: 44 },
    ]);
    expect(merged[1]!.message_count).toBe(3);
    expect(merged[1]!.hour_tokens[10]).toBe(3 + 35);
  });

  it('cards, peak hour, top model and shares over the view', () => {
    const r = report({ claude: [day('2025-03-01', [['x', 100, 50, 300, 9], ['only-creation', 0, 0, 0, 500]], 4, 9)] }, [noon('2025-03-01')]);
    const f = computeFigures(r, 'all', 'all', noon('2025-03-01'));
    expect(f.tokens).toBe(450);
    expect(f.cacheHitPct).toBe(75);
    expect(f.peakHour).toBe(9);
    expect(f.models.map((m) => m.model)).toEqual(['x']); // cache creation alone is not usage
    expect(f.models[0]!.share).toBe(1);
    expect(f.sessions).toBe(1);
    expect(f.messages).toBe(4);
  });

  it('an empty report: zeros and an empty page', () => {
    const f = computeFigures(report({ claude: [] }), 'all', '7d', noon('2025-03-01'));
    expect(f).toMatchObject({ tokens: 0, messages: 0, sessions: 0, activeDays: 0, currentStreak: 0, longestStreak: 0, peakHour: null, empty: true });
    expect(heatmapCells(f.days, 'all', noon('2025-03-01'))).toEqual([]);
    expect(trendBars(f.days)).toEqual([]);
  });

  it('range 7d with the last activity yesterday: current streak 0, longest as in the data', () => {
    const today = '2025-03-10';
    const days = ['2025-03-05', '2025-03-06', '2025-03-07', '2025-03-09'].map((d) => day(d, [['m', 1, 1, 0, 0]]));
    const f = computeFigures(report({ claude: days }), 'all', '7d', noon(today));
    expect(f.currentStreak).toBe(0);
    expect(f.longestStreak).toBe(3);
    expect(f.activeDays).toBe(4);
  });

  it('sessions of a range are those active on or after its first day', () => {
    const r = report({ claude: [] }, [noon('2025-03-01'), noon('2025-03-09'), noon('2025-03-10')]);
    expect(computeFigures(r, 'all', '7d', noon('2025-03-10')).sessions).toBe(2);
    expect(computeFigures(r, 'all', 'all', noon('2025-03-10')).sessions).toBe(3);
    expect(computeFigures(r, 'codex', 'all', noon('2025-03-10')).sessions).toBe(0);
  });

  const streakCases = [
    { name: 'none', dates: [], today: '2025-03-10', current: 0, longest: 0 },
    { name: 'single date', dates: ['2025-01-01'], today: '2025-03-10', current: 0, longest: 1 },
    { name: 'today and two before', dates: ['2025-03-08', '2025-03-09', '2025-03-10'], today: '2025-03-10', current: 3, longest: 3 },
    { name: 'across a month end', dates: ['2025-02-27', '2025-02-28', '2025-03-01'], today: '2025-03-01', current: 3, longest: 3 },
    { name: 'across a leap day', dates: ['2024-02-28', '2024-02-29', '2024-03-01'], today: '2024-03-05', current: 0, longest: 3 },
  ];
  it.each(streakCases)('streaks: $name', ({ dates, today, current, longest }) => {
    expect(streaks(dates, today)).toEqual({ current, longest });
  });
});

describe('heat map and trend', () => {
  it('one cell per calendar date across a daylight-saving change', () => {
    // Whatever the test machine's zone, the walk is by calendar date.
    const cells = heatmapCells([day('2025-03-01', [['m', 1, 0, 0, 0]])], 'all', noon('2025-04-05'));
    expect(cells.length).toBe(36);
    expect(new Set(cells.map((c) => c.date)).size).toBe(36);
    expect(cells.map((c) => c.date)).toContain('2025-03-09');
    expect(cells.map((c) => c.date)).toContain('2025-03-30');
    expect(cells.at(-1)!.date).toBe('2025-04-05');
  });

  it('levels are quarters of the largest day', () => {
    const days = [day('2025-03-01', [['m', 100, 0, 0, 0]]), day('2025-03-02', [['m', 26, 0, 0, 0]]), day('2025-03-03', [['m', 25, 0, 0, 0]]), day('2025-03-04', [['m', 0, 0, 0, 7]])];
    const levels = heatmapCells(days, 'all', noon('2025-03-04')).map((c) => c.level);
    expect(levels).toEqual([4, 2, 1, 0]);
  });

  it('trend bars only for days with tokens, stacked by model against the largest day', () => {
    const bars = trendBars([day('2025-03-01', [['a', 60, 30, 0, 0], ['b', 90, 0, 0, 0]]), day('2025-03-02', [['a', 0, 0, 0, 5]]), day('2025-03-03', [['b', 45, 0, 0, 0]])]);
    expect(bars.map((b) => b.date)).toEqual(['2025-03-01', '2025-03-03']);
    expect(bars[0]!.height).toBe(180);
    expect(bars[1]!.height).toBe(45);
    expect(bars[0]!.segments).toEqual([
      { model: 'a', total: 90, height: 90 },
      { model: 'b', total: 90, height: 90 },
    ]);
  });
});

describe('model colours', () => {
  it('21 free hues, in increasing order, clear of the category hues', () => {
    const free = freeHues();
    expect(free.length).toBe(21);
    expect([...free].sort((a, b) => a - b)).toEqual(free);
    const gen = generatedHues();
    expect(new Set(gen).size).toBe(21);
    expect([...gen].sort((a, b) => a - b)).toEqual(free);
  });

  it('the 34th model gets the hue of the 13th; filters do not recolour', () => {
    const models = Array.from({ length: 34 }, (_, i) => [`m${String(i).padStart(2, '0')}`, 1000 - i, 0, 0, 0] as [string, number, number, number, number]);
    const r = report({ claude: [day('2025-03-01', models.slice(0, 20))], codex: [day('2025-03-01', models.slice(20))] });
    const colours = modelColours(r, 'dark');
    const hue = (m: string) => colours.get(m)!.split(' ')[0];
    expect(hue('m33')).toBe(hue('m12'));
    expect(hue('m12')).toBe(`hsl(${generatedHues()[0]}`);
    expect(colours.get('m00')).not.toBe(colours.get('m12'));
    expect(colours.get('m12')).toBe('hsl(' + generatedHues()[0] + ' 52% 64%)');
    expect(modelColours(r, 'light').get('m12')).toBe('hsl(' + generatedHues()[0] + ' 55% 38%)');
    expect(modelColours(r, 'eyecare').get('m12')).toBe('hsl(' + generatedHues()[0] + ' 48% 36%)');
  });
});

describe('texts', () => {
  const numberCases = [
    { v: 0, en: '0', zh: '0' },
    { v: -5, en: '0', zh: '0' },
    { v: NaN, en: '0', zh: '0' },
    { v: 999.4, en: '999', zh: '999' },
    { v: 1000, en: '1K', zh: '1000' },
    { v: 1250, en: '1.3K', zh: '1250' },
    { v: 12000, en: '12K', zh: '1.2万' },
    { v: 2500000, en: '2.5M', zh: '250万' },
    { v: 123456789, en: '123.5M', zh: '1.2亿' },
    { v: 3e9, en: '3B', zh: '30亿' },
  ];
  it.each(numberCases)('number $v', ({ v, en, zh }) => {
    expect(formatNumber(v, 'en')).toBe(en);
    expect(formatNumber(v, 'zh')).toBe(zh);
  });

  it.each([
    { p: 0, want: '0%' },
    { p: -1, want: '0%' },
    { p: 0.46, want: '0.5%' },
    { p: 12.5, want: '13%' },
  ])('percent $p', ({ p, want }) => expect(formatPercent(p)).toBe(want));

  it('dates and breakdown lines in both languages', () => {
    expect(formatMonthDay('2025-03-07', 'en')).toBe('3/7');
    expect(formatMonthDay('2025-03-07', 'zh')).toBe('3月7日');
    const t = (locale: string) => (k: string, p?: Record<string, unknown>) => translate(locale, k, p);
    expect(breakdown(100, 20, 300, 'zh', t('zh'))).toBe('总计 420 · 输入 100 · 输出 20 · 缓存命中 300 (75.00%)');
    expect(breakdown(100, 20, 0, 'en', t('en'))).toBe('120 total · 100 in · 20 out');
    expect(breakdown(1000, 20, 3000, 'en', t('en'))).toBe('4K total · 1K in · 20 out · 3K cache hits (75.00%)');
  });

  it.each([
    { name: 'gpt-5.4', size: 0 },
    { name: 'claude-opus4', size: 0 },
    { name: 'claude-sonnet-4-5', size: 1 },
    { name: 'kimi-code/kimi-for-coding', size: 2 },
    { name: 'anthropic/claude-sonnet-4.6-x', size: 3 },
    { name: 'kimi-code/kimi-for-coding-highspeed', size: 4 },
  ])('top model size of $name', ({ name, size }) => expect(topModelSize(name)).toBe(size));

  it('calendar arithmetic', () => {
    expect(addDays('2024-02-28', 1)).toBe('2024-02-29');
    expect(addDays('2025-01-01', -1)).toBe('2024-12-31');
  });
});
