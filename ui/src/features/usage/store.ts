// The usage page's state: the last report only, loaded once when the page first opens and
// again on the refresh button. Nothing is stored beyond this window's memory.
import { create } from 'zustand';
import { invoke, errorText } from '../../services/api';
import { gateOpen, usageFamilies, type Betas } from '../../services/families';
import type { CliFilter, UsageReport } from './model';

export interface UsageState {
  aggregate: UsageReport | null;
  loading: boolean;
  error: string | null;
  loadedAtMs: number | null;
  cliFilter: CliFilter;
}

export const useUsage = create<UsageState>(() => ({
  aggregate: null,
  loading: false,
  error: null,
  loadedAtMs: null,
  cliFilter: 'all',
}));

/**
 * The switches of the usage request: for each family that asks for its figures by one, whether
 * its gate is open.
 */
export function usageRequest(betas: Betas): Record<string, boolean> {
  const out: Record<string, boolean> = {};
  for (const f of usageFamilies()) if (f.usage?.requestFlag) out[f.usage.requestFlag] = gateOpen(f, betas);
  return out;
}

/**
 * Asks the backend for the report with the request's switches. Skipped while a load runs, and
 * when a report is held and the load is not forced. A failure keeps the earlier report.
 */
export async function loadUsage(force: boolean, request: Record<string, boolean>): Promise<void> {
  const s = useUsage.getState();
  if (s.loading || (s.aggregate && !force)) return;
  useUsage.setState({ loading: true });
  try {
    const report = await invoke<UsageReport>('usage_aggregate', request);
    useUsage.setState({ aggregate: report, error: null, loadedAtMs: Date.now(), loading: false });
  } catch (e) {
    console.error('usage_aggregate failed:', e);
    useUsage.setState({ error: errorText(e), loading: false });
  }
}

export function setCliFilter(cliFilter: CliFilter): void {
  useUsage.setState({ cliFilter });
}
