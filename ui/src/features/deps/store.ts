// The dependencies page's state: the catalogue once loaded, each card's detected state and
// the recheck batches. Every batch takes a new generation; an answer of an older batch is
// dropped, so a slow answer never overwrites a newer one.
import { create } from 'zustand';
import { errorText } from '../../services/api';
import { depsApi, type CatalogEntry, type DependencyProxy, type InstallSource } from './api';
import { detectedOf, type Detected } from './model';

export interface DepsState {
  entries: CatalogEntry[] | null;
  loadError: string | null;
  loading: boolean;
  detected: Record<string, Detected>;
  checking: Record<string, boolean>;
  failed: Record<string, string>;
  generation: number;
}

export const initialDepsState = (): DepsState => ({
  entries: null,
  loadError: null,
  loading: false,
  detected: {},
  checking: {},
  failed: {},
  generation: 0,
});

export const useDeps = create<DepsState>(() => initialDepsState());

export async function loadCatalog(): Promise<boolean> {
  useDeps.setState({ loading: true, loadError: null });
  try {
    const entries = await depsApi.catalog();
    useDeps.setState({ entries, loading: false });
    return true;
  } catch (e) {
    useDeps.setState({ loading: false, loadError: errorText(e) });
    return false;
  }
}

async function recheckOne(id: string, generation: number): Promise<void> {
  try {
    const row = await depsApi.recheck(id);
    if (useDeps.getState().generation !== generation) return;
    useDeps.setState((s) => {
      const failed = { ...s.failed };
      delete failed[id];
      return { detected: { ...s.detected, [id]: detectedOf(row) }, checking: { ...s.checking, [id]: false }, failed };
    });
  } catch (e) {
    if (useDeps.getState().generation !== generation) return;
    useDeps.setState((s) => ({ checking: { ...s.checking, [id]: false }, failed: { ...s.failed, [id]: errorText(e) } }));
  }
}

/** Rechecks the given rows as one batch; every row loaded when none are named. */
export async function recheck(ids?: string[]): Promise<void> {
  let entries = useDeps.getState().entries;
  if (!entries) {
    if (!(await loadCatalog())) return;
    entries = useDeps.getState().entries ?? [];
  }
  const targets = ids ?? entries.map((e) => e.id);
  const generation = useDeps.getState().generation + 1;
  useDeps.setState((s) => ({ generation, checking: { ...s.checking, ...Object.fromEntries(targets.map((id) => [id, true])) } }));
  await Promise.all(targets.map((id) => recheckOne(id, generation)));
}

/** Opens the page: loads the catalogue the first time, then checks every row. */
export async function openPage(): Promise<void> {
  if (!useDeps.getState().entries) await recheck();
}

function patchEntry(id: string, patch: Partial<CatalogEntry>): void {
  useDeps.setState((s) => ({ entries: s.entries?.map((e) => (e.id === id ? { ...e, ...patch } : e)) ?? null }));
}

/** Saves a proxy choice; the card changes at once and a failure reloads the rows. */
export async function saveProxy(id: string, proxy: DependencyProxy): Promise<string | null> {
  patchEntry(id, { proxy });
  try {
    await depsApi.setProxy(id, proxy);
    return null;
  } catch (e) {
    await loadCatalog();
    return errorText(e);
  }
}

export async function saveInstallSource(id: string, source: InstallSource): Promise<string | null> {
  patchEntry(id, { installSource: source });
  try {
    await depsApi.setInstallSource(id, source);
    return null;
  } catch (e) {
    await loadCatalog();
    return errorText(e);
  }
}
