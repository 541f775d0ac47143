// The usage statistics page of the settings window: cards, activity heat map, daily
// token trend and the per-model list, all computed from one UsageReport.
import { useEffect, useMemo, useState, type ReactNode } from 'react';
import { useApp } from '../../services/store';
import { familyOf, gateOpen, usageFamilies } from '../../services/families';
import { useT } from '../../i18n/useT';
import {
  breakdown,
  computeFigures,
  formatMonthDay,
  formatNumber,
  formatPercent,
  heatmapCells,
  labelledBars,
  modelColours,
  topModelSize,
  trendBars,
  TREND_HEIGHT,
  type CliFilter,
  type Figures,
  type RangeId,
} from './model';
import { loadUsage, setCliFilter, usageRequest, useUsage } from './store';
import './usage.css';

const RANGES: RangeId[] = ['all', '30d', '7d'];
const RANGE_KEYS: Record<RangeId, string> = {
  all: 'settings.usage.rangeAll',
  '30d': 'settings.usage.range30d',
  '7d': 'settings.usage.range7d',
};
const cliKey = (c: CliFilter): string => (c === 'all' ? 'settings.usage.cliAll' : (familyOf(c)?.usage?.filterLabel ?? c));

type T = ReturnType<typeof useT>;

function Card({ label, value, sub, testId, valueClass }: { label: string; value: ReactNode; sub?: ReactNode; testId: string; valueClass?: string }): ReactNode {
  return (
    <div className="usage-card" data-testid={testId}>
      <div className="usage-card-label">{label}</div>
      <div className={`usage-card-value${valueClass ? ` ${valueClass}` : ''}`}>{value}</div>
      {sub ? <div className="usage-card-sub">{sub}</div> : null}
    </div>
  );
}

function Cards({ f, t, locale }: { f: Figures; t: T; locale: string }): ReactNode {
  const n = (v: number) => formatNumber(v, locale);
  const top = f.models[0];
  const peak = f.peakHour;
  return (
    <div className="usage-cards">
      <Card
        testId="usage-card-tokens"
        label={t('settings.usage.cardTokens')}
        value={n(f.tokens)}
        sub={f.cacheRead > 0 ? t('settings.usage.cardTokensCacheSub', { cache: n(f.cacheRead), pct: formatPercent(f.cacheHitPct) }) : undefined}
      />
      <Card testId="usage-card-sessions" label={t('settings.usage.cardSessions')} value={n(f.sessions)} />
      <Card testId="usage-card-messages" label={t('settings.usage.cardMessages')} value={n(f.messages)} />
      <Card testId="usage-card-active-days" label={t('settings.usage.cardActiveDays')} value={f.activeDays} />
      <Card testId="usage-card-current-streak" label={t('settings.usage.cardCurrentStreak')} value={f.currentStreak} />
      <Card testId="usage-card-longest-streak" label={t('settings.usage.cardLongestStreak')} value={f.longestStreak} />
      <Card
        testId="usage-card-peak-hour"
        label={t('settings.usage.cardPeakHour')}
        value={peak === null ? '—' : `${String(peak).padStart(2, '0')}h`}
        sub={peak === null ? undefined : t('settings.usage.tokens', { n: n(f.hours[peak]!) })}
      />
      <Card
        testId="usage-card-top-model"
        label={t('settings.usage.cardTopModel')}
        value={top ? top.model : '—'}
        valueClass={top ? `model-size-${topModelSize(top.model)}` : undefined}
        sub={top ? t('settings.usage.cardTopModelPct', { pct: formatPercent(top.share * 100) }) : undefined}
      />
    </div>
  );
}

function Heatmap({ f, range, now, t, locale }: { f: Figures; range: RangeId; now: number; t: T; locale: string }): ReactNode {
  const cells = heatmapCells(f.days, range, now);
  if (cells.length === 0 || f.empty) return <p className="set-desc">{t('settings.usage.empty')}</p>;
  return (
    <div>
      <div className="usage-heatmap" data-testid="usage-heatmap">
        {cells.map((c) => {
          const title = [
            c.date,
            t('settings.usage.tokens', { n: formatNumber(c.total, locale) }),
            c.day ? breakdown(...sums(c.day.models), locale, t) : null,
          ]
            .filter(Boolean)
            .join('\n');
          return <div key={c.date} className={`heat-cell level-${c.level}`} data-date={c.date} data-level={c.level} title={title} />;
        })}
      </div>
      <div className="usage-legend">
        <span>{t('settings.usage.legendFewer')}</span>
        {[0, 1, 2, 3, 4].map((l) => (
          <span key={l} className={`heat-cell level-${l}`} />
        ))}
        <span>{t('settings.usage.legendMore')}</span>
      </div>
    </div>
  );
}

function sums(models: { input: number; output: number; cache_read: number }[]): [number, number, number] {
  return models.reduce<[number, number, number]>((a, m) => [a[0] + m.input, a[1] + m.output, a[2] + m.cache_read], [0, 0, 0]);
}

function Trend({ f, colours, t, locale }: { f: Figures; colours: Map<string, string>; t: T; locale: string }): ReactNode {
  const bars = trendBars(f.days);
  if (bars.length === 0) return <p className="set-desc">{t('settings.usage.empty')}</p>;
  const labelled = labelledBars(bars.length);
  const chartModels = [...new Set(bars.flatMap((b) => b.segments.map((s) => s.model)))].sort();
  return (
    <div>
      <div className="usage-trend" data-testid="usage-trend" style={{ height: TREND_HEIGHT }}>
        {bars.map((b, i) => {
          const title = [
            `${b.date} · ${t('settings.usage.tokens', { n: formatNumber(b.total, locale) })}`,
            ...chartModels.map((m) => {
              const mu = b.day.models.find((x) => x.model === m);
              return `${m}: ${breakdown(mu?.input ?? 0, mu?.output ?? 0, mu?.cache_read ?? 0, locale, t)}`;
            }),
          ].join('\n');
          return (
            <div key={b.date} className="trend-col" title={title} data-date={b.date}>
              <div className="trend-bar" style={{ height: b.height }}>
                {b.segments.map((s) => (
                  <div key={s.model} className="trend-seg" style={{ height: s.height, background: colours.get(s.model) }} />
                ))}
              </div>
              {labelled.has(i) ? <div className="trend-label">{formatMonthDay(b.date, locale)}</div> : null}
            </div>
          );
        })}
      </div>
      <div className="usage-trend-legend">
        {chartModels.map((m) => (
          <span key={m} className="legend-item">
            <span className="swatch" style={{ background: colours.get(m) }} />
            {m}
          </span>
        ))}
      </div>
    </div>
  );
}

function ModelList({ f, colours, t, locale }: { f: Figures; colours: Map<string, string>; t: T; locale: string }): ReactNode {
  if (f.models.length === 0) return <p className="set-desc">{t('settings.usage.empty')}</p>;
  return (
    <div className="usage-models" data-testid="usage-models">
      {f.models.map((m) => (
        <div key={m.model} className="usage-model-row" data-model={m.model}>
          <span className="swatch" style={{ background: colours.get(m.model) }} />
          <span className="usage-model-name">{m.model}</span>
          <span className="usage-model-detail">{breakdown(m.input, m.output, m.cacheRead, locale, t)}</span>
          <span className="usage-model-share">{formatPercent(m.share * 100)}</span>
          <span className="usage-model-bar" style={{ width: `${m.share * 100}%`, background: colours.get(m.model) }} />
        </div>
      ))}
    </div>
  );
}

export function UsagePage(): ReactNode {
  const t = useT();
  const locale = useApp((s) => s.locale);
  const theme = useApp((s) => s.theme);
  // The families' filters shown, as one text so the page renders again only when they change.
  const shown = useApp((s) =>
    usageFamilies()
      .filter((f) => gateOpen(f, s))
      .map((f) => f.id)
      .join(' '),
  );
  const { aggregate, loading, error, cliFilter } = useUsage();
  const [range, setRange] = useState<RangeId>('all');

  useEffect(() => {
    void loadUsage(false, usageRequest(useApp.getState()));
    // The first display only; the refresh button asks again with the current switch.
  }, []);

  // "Today" is taken when the report or the view changes, not on every render.
  const now = useMemo(() => Date.now(), [aggregate, range, cliFilter]);
  const figures = useMemo(() => (aggregate ? computeFigures(aggregate, cliFilter, range, now) : null), [aggregate, cliFilter, range, now]);
  const colours = useMemo(() => (aggregate ? modelColours(aggregate, theme) : new Map<string, string>()), [aggregate, theme]);
  const families: CliFilter[] = ['all', ...(shown === '' ? [] : shown.split(' '))];

  return (
    <div className="settings-page usage-page" data-testid="settings-page-usage">
      <div className="usage-head">
        <h1>{t('settings.usage.title')}</h1>
        <div className="usage-controls">
          <div className="seg" role="group">
            {RANGES.map((r) => (
              <button key={r} className={`seg-btn${range === r ? ' on' : ''}`} aria-pressed={range === r} data-testid={`usage-range-${r}`} onClick={() => setRange(r)}>
                {t(RANGE_KEYS[r])}
              </button>
            ))}
          </div>
          <div className="seg" role="group">
            {families.map((c) => (
              <button key={c} className={`seg-btn${cliFilter === c ? ' on' : ''}`} aria-pressed={cliFilter === c} data-testid={`usage-cli-${c}`} onClick={() => setCliFilter(c)}>
                {t(cliKey(c))}
              </button>
            ))}
          </div>
          <button className="btn" data-testid="usage-refresh" disabled={loading} onClick={() => void loadUsage(true, usageRequest(useApp.getState()))}>
            {t('settings.usage.refresh')}
          </button>
        </div>
      </div>
      {error ? (
        <div className="usage-error" role="alert">
          {t('settings.usage.loadError')} {error}
        </div>
      ) : null}
      {!aggregate ? (
        loading ? <p className="set-desc">{t('settings.usage.loading')}</p> : null
      ) : figures ? (
        <>
          <Cards f={figures} t={t} locale={locale} />
          <section className="usage-section">
            <h2>{t('settings.usage.sectionHeatmap')}</h2>
            <Heatmap f={figures} range={range} now={now} t={t} locale={locale} />
          </section>
          <section className="usage-section">
            <h2>{t('settings.usage.sectionTrend')}</h2>
            <Trend f={figures} colours={colours} t={t} locale={locale} />
          </section>
          <section className="usage-section">
            <h2>{t('settings.usage.sectionModels')}</h2>
            <ModelList f={figures} colours={colours} t={t} locale={locale} />
          </section>
        </>
      ) : null}
    </div>
  );
}
