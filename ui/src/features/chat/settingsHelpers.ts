// What the settings bars of every family share: the task's family-neutral columns (effort,
// permission mode) and their choices, and the read of a provider list a picker follows.
import { useMemo } from 'react';
import { useProviderList } from '../../services/providers';

export const EFFORTS = ['low', 'medium', 'high', 'xhigh', 'max', 'ultracode'];
export const PERMISSION_MODES = ['default', 'plan', 'acceptEdits', 'auto', 'dontAsk', 'bypassPermissions'];

/** A column's text, or the default when it is unset or empty. */
export const textOr = (v: unknown, d: string): string => (typeof v === 'string' && v !== '' ? v : d);

/** What a picker takes from the page's provider list, which follows every provider change. */
export function useProviders<T>(on: boolean, pick: (list: unknown[]) => T, initial: T): T {
  const list = useProviderList(on);
  return useMemo(() => (list.state === 'ready' ? pick(list.list) : initial), [list]);
}

/** A draft's setting as a setter takes it: its text, or null when it is unset or empty. */
export const setText = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

/** A task's column as a setter takes it back: its text (empty included), or null. */
export const optText = (v: unknown): string | null => (typeof v === 'string' ? v : null);
