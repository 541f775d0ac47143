// The usage statistics page against the real backend: session files of three agent families
// are written into the backend's home with dates around today, then the page is opened and
// its cards, heat map, trend and model list are checked against totals computed here, with
// a screenshot in test-results/screenshots.
import { test, expect, ready } from './fixtures';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const DAY = 86_400_000;

const pad = (n: number) => String(n).padStart(2, '0');
const localDate = (ms: number) => {
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
};
/** Local 10:xx of the day `ago` days before today, as an instant. */
const at = (ago: number, minute = 0) => {
  const d = new Date();
  d.setHours(10, minute, 0, 0);
  d.setDate(d.getDate() - ago);
  return d.getTime();
};
const jsonl = (lines: unknown[]) => lines.map((l) => JSON.stringify(l)).join('\n') + '\n';

interface Totals {
  input: number;
  output: number;
  cacheRead: number;
  messages: number;
  sessions: number;
  perModel: Map<string, number>;
  dates: Set<string>;
}

/** Writes the session trees and answers what the page must show for all families. */
function writeHome(home: string): Totals {
  const totals: Totals = { input: 0, output: 0, cacheRead: 0, messages: 0, sessions: 2, perModel: new Map(), dates: new Set() };
  const book = (ms: number, model: string, input: number, output: number, cacheRead: number) => {
    totals.input += input;
    totals.output += output;
    totals.cacheRead += cacheRead;
    totals.perModel.set(model, (totals.perModel.get(model) ?? 0) + input + output + cacheRead);
    totals.dates.add(localDate(ms));
  };
  // Claude Code: one transcript per active day of the last five weeks (some days idle).
  const claudeModels = ['claude-opus-4-5', 'claude-sonnet-4-5', 'claude-haiku-4-5'];
  const project = path.join(home, '.claude', 'projects', '-home-dev-shop');
  mkdirSync(project, { recursive: true });
  for (let ago = 0; ago < 35; ago++) {
    if (ago % 6 === 4 || ago === 1) continue;
    const lines: unknown[] = [];
    for (let k = 0; k < 1 + (ago % 3); k++) {
      const ms = at(ago, k * 7);
      const model = claudeModels[(ago + k) % 3]!;
      const input = 1000 * ((ago % 5) + 1);
      lines.push({ type: 'user', promptId: `p-${ago}-${k}`, timestamp: new Date(ms).toISOString(), message: { role: 'user', content: 'go' } });
      lines.push({
        type: 'assistant',
        timestamp: new Date(ms + 1000).toISOString(),
        message: { id: `msg-${ago}-${k}`, model, usage: { input_tokens: input, output_tokens: 300, cache_read_input_tokens: 8000, cache_creation_input_tokens: 100 } },
      });
      totals.messages += 2;
      book(ms + 1000, model, input, 300, 8000);
    }
    totals.sessions += 1;
    writeFileSync(path.join(project, `00000000-0000-4000-8000-${String(ago).padStart(12, '0')}.jsonl`), jsonl(lines));
  }
  // Codex: one rollout with cumulative totals over three days.
  const codexDir = path.join(home, '.codex', 'sessions', '2025', '01', '01');
  mkdirSync(codexDir, { recursive: true });
  const rollout: unknown[] = [{ timestamp: new Date(at(9)).toISOString(), type: 'session_meta', payload: { cwd: '/home/dev/shop' } }];
  rollout.push({ timestamp: new Date(at(9)).toISOString(), type: 'turn_context', payload: { model: 'gpt-5.4' } });
  let cumIn = 0;
  let cumOut = 0;
  for (const ago of [9, 3, 0]) {
    cumIn += 20000;
    cumOut += 4000;
    rollout.push({ timestamp: new Date(at(ago, 30)).toISOString(), type: 'event_msg', payload: { type: 'user_message', message: 'hi' } });
    rollout.push({
      timestamp: new Date(at(ago, 31)).toISOString(),
      type: 'event_msg',
      payload: { type: 'token_count', info: { total_token_usage: { input_tokens: cumIn, cached_input_tokens: 0, output_tokens: cumOut } } },
    });
    totals.messages += 1;
    book(at(ago, 31), 'gpt-5.4', 20000, 4000, 0);
  }
  writeFileSync(path.join(codexDir, 'rollout-2025-01-01T00-00-00-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl'), jsonl(rollout));
  // Kimi Code: one session today.
  const wire = path.join(home, '.kimi-code', 'sessions', 'abc', 'sess-1', 'agents', 'main');
  mkdirSync(wire, { recursive: true });
  writeFileSync(
    path.join(wire, 'wire.jsonl'),
    jsonl([
      { time: at(0, 40), type: 'turn.prompt', origin: { kind: 'user' } },
      { time: at(0, 41), type: 'usage.record', model: 'kimi-k2.6', usage: { inputOther: 3000, output: 700, inputCacheRead: 1000, inputCacheCreation: 0 } },
    ]),
  );
  totals.messages += 2;
  book(at(0, 41), 'kimi-k2.6', 3000, 700, 1000);
  return totals;
}

const en = (v: number) => {
  if (v < 1000) return String(Math.round(v));
  const one = (x: number) => x.toFixed(1).replace(/\.0$/, '');
  if (v < 1e6) return `${one(v / 1e3)}K`;
  return `${one(v / 1e6)}M`;
};

test('usage page: cards, heat map, trend and model list from the agents’ session files', async ({ page, backend }) => {
  const totals = writeHome(path.join(backend.root, 'home'));
  await ready(page);
  await page.getByTestId('settings-button').click();
  await page.getByTestId('settings-tab-general').click();
  await page.getByTestId('language-select').selectOption('en');
  await page.getByTestId('settings-tab-usage').click();
  const usage = page.getByTestId('settings-page-usage');
  await expect(usage.getByRole('heading', { name: 'Usage', exact: true })).toBeVisible();

  // Cards over all time and all families.
  const tokens = totals.input + totals.output + totals.cacheRead;
  await expect(page.getByTestId('usage-card-tokens')).toContainText(en(tokens));
  await expect(page.getByTestId('usage-card-sessions')).toContainText(String(totals.sessions)); // Claude's, Codex's and Kimi's
  await expect(page.getByTestId('usage-card-messages')).toContainText(String(totals.messages));
  await expect(page.getByTestId('usage-card-active-days')).toContainText(String(totals.dates.size));
  await expect(page.getByTestId('usage-card-current-streak')).toContainText('1'); // yesterday was idle
  await expect(page.getByTestId('usage-card-peak-hour')).toContainText('10h');
  const top = [...totals.perModel.entries()].sort((a, b) => b[1] - a[1])[0]![0];
  await expect(page.getByTestId('usage-card-top-model')).toContainText(top);

  // Heat map: one cell per date from the first active day to today.
  const cells = page.getByTestId('usage-heatmap').locator('.heat-cell');
  const first = [...totals.dates].sort()[0]!;
  const span = Math.round((new Date(localDate(Date.now())).getTime() - new Date(first).getTime()) / DAY) + 1;
  await expect(cells).toHaveCount(span);
  await expect(page.getByTestId('usage-heatmap').locator('.heat-cell.level-4')).not.toHaveCount(0);
  await expect(page.getByTestId('usage-heatmap').locator(`[data-date="${localDate(at(1))}"]`)).toHaveAttribute('data-level', '0');

  // Trend: one bar per active day, stacked per model.
  await expect(page.getByTestId('usage-trend').locator('.trend-col')).toHaveCount(totals.dates.size);

  // Model list: every model, largest first.
  const rows = page.getByTestId('usage-models').locator('.usage-model-row');
  const order = [...totals.perModel.entries()].sort((a, b) => b[1] - a[1]).map(([m]) => m);
  await expect(rows).toHaveCount(order.length);
  expect(await rows.evaluateAll((els) => els.map((e) => (e as HTMLElement).dataset.model))).toEqual(order);

  const shots = path.resolve(here, '../test-results/screenshots');
  mkdirSync(shots, { recursive: true });
  // The settings page scrolls inside its own pane: a tall window shows all of it.
  await page.setViewportSize({ width: 1280, height: 1500 });
  await page.screenshot({ path: path.join(shots, 'usage-page.png') });
  await page.setViewportSize({ width: 1280, height: 800 });

  // Seven days, then one family: the model colours stay as they were.
  const swatch = () => page.locator('.usage-model-row[data-model="gpt-5.4"] .swatch').evaluate((e) => getComputedStyle(e).backgroundColor);
  const before = await swatch();
  await page.getByTestId('usage-range-7d').click();
  await expect(cells).toHaveCount(7);
  await page.getByTestId('usage-cli-codex').click();
  await expect(rows).toHaveCount(1);
  expect(await swatch()).toBe(before);
  await expect(page.getByTestId('usage-card-sessions')).toContainText('1');
  await expect(page.getByTestId('usage-cli-pi')).toHaveCount(0); // the Pi beta is off

  // In Chinese and the light theme the page keeps its figures.
  await page.getByTestId('settings-tab-general').click();
  await page.getByTestId('language-select').selectOption('zh');
  await page.getByTestId('theme-light').click();
  await page.getByTestId('settings-tab-usage').click();
  await expect(usage.getByRole('heading', { name: '使用统计', exact: true })).toBeVisible();
  await page.getByTestId('usage-cli-all').click();
  await page.getByTestId('usage-range-all').click();
  await expect(page.getByTestId('usage-card-tokens')).toContainText('Token 用量');
  await page.setViewportSize({ width: 1280, height: 1500 });
  await page.screenshot({ path: path.join(shots, 'usage-page-zh-light.png') });
});
