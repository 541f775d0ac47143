// What the voice settings page shows, apart from drawing it: the model rows by kind and
// language, each row's state from its last `voice/model` event, and the number formats.
import type { VoiceModelEntry, VoiceModelKind, VoiceModelProgress, VoiceSettings } from './api';

export type LangFilter = 'all' | 'zh' | 'en' | 'ja' | 'ko' | 'yue';
export const LANG_FILTERS: LangFilter[] = ['all', 'zh', 'en', 'ja', 'ko', 'yue'];
export const MODEL_GROUPS: Array<Exclude<VoiceModelKind, 'vad'>> = ['stt', 'tts'];

/** The rows of one group: the detector is never shown; a language keeps its own and the multilingual models. */
export function rowsOf(models: VoiceModelEntry[], kind: VoiceModelKind, lang: LangFilter): VoiceModelEntry[] {
  return models.filter((m) => m.kind === kind && m.kind !== 'vad' && (lang === 'all' || m.langs.includes(lang) || m.langs.includes('multi')));
}

export type RowState =
  | { kind: 'busy'; percent: number | null }
  | { kind: 'failed'; error: string }
  | { kind: 'download' }
  | { kind: 'unavailable' }
  | { kind: 'installed'; inUse: boolean };

/**
 * Whether a download can ever install the model. This build carries no speech engine:
 * every recogniser and synthesiser comes as an archive that is fetched and then refused,
 * and only the voice-activity detector, a single file, can be installed.
 */
export function installable(model: Pick<VoiceModelEntry, 'kind'>): boolean {
  return model.kind === 'vad';
}

export function inUse(settings: VoiceSettings | null, id: string): boolean {
  return !!settings && (settings.sttModelId === id || settings.ttsModelId === id);
}

export function rowState(model: VoiceModelEntry, last: VoiceModelProgress | undefined, settings: VoiceSettings | null): RowState {
  if (last && (last.phase === 'downloading' || last.phase === 'extracting')) {
    return { kind: 'busy', percent: typeof last.percent === 'number' ? last.percent : null };
  }
  if (!model.installed && !installable(model)) return { kind: 'unavailable' };
  if (last && last.phase === 'failed') return { kind: 'failed', error: last.error ?? '' };
  if (!model.installed) return { kind: 'download' };
  return { kind: 'installed', inUse: inUse(settings, model.id) };
}

/** A `voice/model` payload as the window keeps it; anything else is not one. */
export function asProgress(e: unknown): VoiceModelProgress | undefined {
  if (!e || typeof e !== 'object') return undefined;
  const p = e as Partial<VoiceModelProgress>;
  return typeof p.id === 'string' && typeof p.phase === 'string' ? (p as VoiceModelProgress) : undefined;
}

export const seconds = (ms: number): string => `${(ms / 1000).toFixed(1)}s`;
export const speed = (x: number): string => `${x.toFixed(1)}x`;
/** The speaker number as the input holds it: a whole number from 0 to 500, else null. */
export function speakerOf(text: string): number | null {
  if (!/^\d+$/.test(text.trim())) return null;
  const n = Number(text.trim());
  return n >= 0 && n <= 500 ? n : null;
}

// The stored default wake word reads in Latin letters in the English window. "Xiaoma" has
// the same wake key as "小码", so what is shown wakes exactly as what is stored.
const DEFAULT_WAKE_WORD = '小码';
const DEFAULT_WAKE_WORD_LATIN = 'Xiaoma';

export function shownWakeWord(word: string, locale: string): string {
  return locale === 'en' && word === DEFAULT_WAKE_WORD ? DEFAULT_WAKE_WORD_LATIN : word;
}

/** The shown default goes back to the stored one, so reading it in English changes nothing. */
export function storedWakeWord(word: string, locale: string): string {
  return locale === 'en' && word === DEFAULT_WAKE_WORD_LATIN ? DEFAULT_WAKE_WORD : word;
}

// The stored default acknowledgement reads in the window's language too. Unlike the wake word
// it is mapped one way only: what the user types is stored as typed, so the default stays
// stored (and spoken) as it is until the user writes another.
const DEFAULT_WAKE_ACK = '我在';
const DEFAULT_WAKE_ACK_EN = "I'm here";

export function shownWakeAck(text: string, locale: string): string {
  return locale === 'en' && text === DEFAULT_WAKE_ACK ? DEFAULT_WAKE_ACK_EN : text;
}
