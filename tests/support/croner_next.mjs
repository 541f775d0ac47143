// The next run of each cron expression after its instant, by npm `croner` in the local time
// zone of this process (TZ), with its default rule for two restricted day fields (either).
//   node croner_next.mjs CRONER_JS CASES_JSON OUT_JSON
// CASES_JSON: {"cases": [{"expr": "...", "from": ms}, ...]}; OUT_JSON: {"next": [ms | null |
// "error"], "elapsedMs": n}, the time spent in croner alone.
import { readFileSync, writeFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';

const { Cron } = await import(pathToFileURL(process.argv[2]).href);
const { cases } = JSON.parse(readFileSync(process.argv[3], 'utf8'));
const next = [];
const t0 = process.hrtime.bigint();
for (const c of cases) {
  try {
    const r = new Cron(c.expr, { legacyMode: true }).nextRun(new Date(c.from));
    next.push(r ? r.getTime() : null);
  } catch {
    next.push('error');
  }
}
const elapsedMs = Number(process.hrtime.bigint() - t0) / 1e6;
writeFileSync(process.argv[4], JSON.stringify({ next, elapsedMs }));
