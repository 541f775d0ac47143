// The model providers every model picker lists, held once for the page. The list is loaded
// when a picker first asks for it and again after any call that changes providers (from the
// providers page or anywhere else), so an open picker follows the change without a reload.
import { useEffect } from 'react';
import { create } from 'zustand';
import { afterCommands, errorText, invoke } from './api';

export type ProviderList = { state: 'loading' } | { state: 'failed'; error: string } | { state: 'ready'; list: unknown[] };

const useList = create<{ value: ProviderList; wanted: boolean }>(() => ({ value: { state: 'loading' }, wanted: false }));

// Each load gets a number so that a slow answer never replaces a newer one.
let generation = 0;

export function reloadProviders(): Promise<void> {
  const mine = ++generation;
  useList.setState({ wanted: true });
  return invoke<unknown[]>('list_model_providers').then(
    (l) => {
      if (mine === generation) useList.setState({ value: { state: 'ready', list: Array.isArray(l) ? l : [] } });
    },
    (e) => {
      console.error('list_model_providers failed:', e);
      // A failed reload keeps the list already shown; only a first load shows the failure.
      if (mine === generation && useList.getState().value.state !== 'ready') useList.setState({ value: { state: 'failed', error: errorText(e) } });
    },
  );
}

/** The commands after which the list may differ from what the backend holds. */
export const PROVIDER_WRITES = [
  'create_model_provider',
  'update_model_provider',
  'delete_model_provider',
  'set_model_provider_enabled',
  'set_model_provider_auth_style',
  'update_oauth_login_command',
  'refresh_codex_model_catalog',
  'set_codex_usage_experimental',
  'provider_oauth_login',
  'provider_oauth_logout',
] as const;

afterCommands(PROVIDER_WRITES, () => {
  if (useList.getState().wanted) void reloadProviders();
});

/**
 * The provider list for a picker; `on` false asks nothing of the backend. The first picker
 * loads it; a picker's panel asks for a fresh one when it opens (`reloadProviders`), so a
 * change made in another window shows there too.
 */
export function useProviderList(on = true): ProviderList {
  const value = useList((s) => s.value);
  useEffect(() => {
    if (on && !useList.getState().wanted) void reloadProviders();
  }, [on]);
  return value;
}

/** The rows of a ready list, none otherwise. */
export const providerRows = (l: ProviderList): unknown[] => (l.state === 'ready' ? l.list : []);

/** Forgets the list (tests start each case from a page that never loaded it). */
export function resetProviders(): void {
  generation++;
  useList.setState({ value: { state: 'loading' }, wanted: false });
}
