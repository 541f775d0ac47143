// One text lookup for both languages. Views bind it to the current locale through useT so a
// language change re-renders every text; code outside views calls t(). The lookup owns no
// texts and reads no store: the app hands it the composed dictionaries at start-up, and the
// application state tells it the window's language.
export type Locale = 'zh' | 'en';
export type Params = Record<string, unknown>;

export const dictionaries: Record<Locale, Record<string, string>> = { zh: {}, en: {} };

/** Takes in the app's composed dictionaries; called once before the first lookup. */
export function registerDictionaries(d: Record<Locale, Record<string, string>>): void {
  dictionaries.zh = d.zh;
  dictionaries.en = d.en;
}

let current = 'zh';
const listeners = new Set<() => void>();

/** The window's language, set by whoever keeps it (the application state). */
export function setLocale(locale: string): void {
  if (locale === current) return;
  current = locale;
  for (const l of listeners) l();
}

export function currentLocale(): string {
  return current;
}

export function subscribeLocale(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function hasKey(key: string, locale: string = current): boolean {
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

export function t(key: string, params?: Params): string {
  return translate(current, key, params);
}

/**
 * The description of a built-in slash command: Qoder's own text where it has one, else the
 * common one, else none.
 */
export function builtinCommandDescription(name: string, cli: string, locale: string = current): string | null {
  if (cli === 'qoder' && hasKey(`builtinCmdQoder.${name}`, locale)) return translate(locale, `builtinCmdQoder.${name}`);
  if (hasKey(`builtinCmd.${name}`, locale)) return translate(locale, `builtinCmd.${name}`);
  return null;
}
