// The usage page's state: the last report only, loaded once when the page first opens and
// again on the refresh button. Nothing is stored beyond this window's memory.
import { create } from 'zustand';
import { invoke, errorText } from '../../services/api';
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
 * Asks the backend for the report. Skipped while a load runs, and when a report is held
 * and the load is not forced. A failure keeps the earlier report.
 */
export async function loadUsage(force: boolean, includePi: boolean): Promise<void> {
  const s = useUsage.getState();
  if (s.loading || (s.aggregate && !force)) return;
  useUsage.setState({ loading: true });
  try {
    const report = await invoke<UsageReport>('usage_aggregate', { includePi });
    useUsage.setState({ aggregate: report, error: null, loadedAtMs: Date.now(), loading: false });
  } catch (e) {
    console.error('usage_aggregate failed:', e);
    useUsage.setState({ error: errorText(e), loading: false });
  }
}

export function setCliFilter(cliFilter: CliFilter): void {
  useUsage.setState({ cliFilter });
}
