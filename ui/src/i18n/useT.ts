import { useCallback, useSyncExternalStore } from 'react';
import { currentLocale, subscribeLocale, translate, type Params } from './index';

/** The lookup bound to the current locale, so a language change re-renders the caller. */
export function useT(): (key: string, params?: Params) => string {
  const locale = useSyncExternalStore(subscribeLocale, currentLocale, currentLocale);
  return useCallback((key: string, params?: Params) => translate(locale, key, params), [locale]);
}
