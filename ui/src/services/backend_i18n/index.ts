// The texts the backend writes in Chinese and a user can read in the window: each with its
// Chinese exactly as the backend writes it (with {name} where a variable part goes) and its
// English. The zh dictionary holds the backend's own form, which the mapping reads them by;
// the en dictionary holds what an English window shows instead.
import { agentTexts } from './agents';
import { botTexts } from './bots';
import { commonTexts } from './common';
import { featureTexts } from './features';
import { kimiHermesDshTexts } from './kimiHermesDsh';
import { noteTexts } from './notes';
import { piOpencodeTexts } from './piOpencode';
import { progressTexts } from './progress';

/** One backend text: its key, the backend's Chinese and the English for it. */
export type BackendText = readonly [key: string, zh: string, en: string];

export const BACKEND_TEXTS: readonly BackendText[] = [
  ...commonTexts,
  ...noteTexts,
  ...agentTexts,
  ...piOpencodeTexts,
  ...kimiHermesDshTexts,
  ...featureTexts,
  ...progressTexts,
  ...botTexts,
];

const dictionary = (i: 1 | 2): Record<string, string> => Object.fromEntries(BACKEND_TEXTS.map((e) => [`backend.${e[0]}`, e[i]]));

export const backendZh = dictionary(1);
export const backendEn = dictionary(2);
