// One text lookup for both languages. Views bind it to the current locale through useT so a
// language change re-renders every text; code outside views calls t().
import { zh, type DictKey } from './zh';
import { en } from './en';

export type Locale = 'zh' | 'en';
export type { DictKey };
export type Params = Record<string, unknown>;

export const dictionaries: Record<Locale, Record<string, string>> = { zh, en };

let localeSource: () => string = () => 'zh';

/** The application state registers where the current locale lives. */
export function registerLocaleSource(source: () => string): void {
  localeSource = source;
}

export function hasKey(key: string, locale: string = localeSource()): boolean {
  const dict = dictionaries[locale as Locale] ?? dictionaries.zh;
  return Object.prototype.hasOwnProperty.call(dict, key);
}

export function translate(locale: string, key: string, params?: Params): string {
  const dict = dictionaries[locale as Locale] ?? dictionaries.zh;
  if (!Object.prototype.hasOwnProperty.call(dict, key)) {
    console.warn(`[i18n] missing key: ${key} (${locale})`);
    return key;
  }
  const text = dict[key]!;
  if (!params) return text;
  return text.replace(/\{(\w+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(params, name) ? String(params[name]) : whole,
  );
}

export function t(key: DictKey | string, params?: Params): string {
  return translate(localeSource(), key, params);
}

/**
 * The description of a built-in slash command: Qoder's own text where it has one, else the
 * common one, else none.
 */
export function builtinCommandDescription(name: string, cli: string, locale: string = localeSource()): string | null {
  if (cli === 'qoder' && hasKey(`builtinCmdQoder.${name}`, locale)) return translate(locale, `builtinCmdQoder.${name}`);
  if (hasKey(`builtinCmd.${name}`, locale)) return translate(locale, `builtinCmd.${name}`);
  return null;
}
