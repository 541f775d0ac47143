import { useCallback } from 'react';
import { useApp } from '../services/store';
import { translate, type Params } from './index';

/** The lookup bound to the current locale, so a language change re-renders the caller. */
export function useT(): (key: string, params?: Params) => string {
  const locale = useApp((s) => s.locale);
  return useCallback((key: string, params?: Params) => translate(locale, key, params), [locale]);
}
