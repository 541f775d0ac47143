// What the dependencies page decides without the backend: which section a card goes in,
// which cards are shown, the texts of a detected state, and when the "install at least
// one" line shows.
import type { CatalogEntry, DependencyStatus, SourceMode } from './api';
import { inWindowLanguage } from '../../services/backendTexts';
import { allFamilies, type FamilyEntry, type FrameFlag } from '../../services/families';
import type { FrameState } from '../../services/store';

/** The family whose CLI a catalogue entry is, if it is one. */
const familyOfDependency = (id: string): FamilyEntry | undefined => allFamilies().find((f) => f.dependencyId === id);

/** The dictionary key of the hint an installed agent CLI's card shows, if it has one. */
export const installedHint = (id: string): string | undefined => familyOfDependency(id)?.installedHint;

/** Whether the page offers to update the entry's CLI in place. */
export const updatable = (id: string): boolean => familyOfDependency(id)?.updatable === true;

export type SectionId = 'required' | 'agents' | 'optional';
/** The frame's switches an experimental family's card is shown by. */
export type Betas = Pick<FrameState, FrameFlag>;

export function sectionOf(e: Pick<CatalogEntry, 'id' | 'tier'>): SectionId {
  if (familyOfDependency(e.id)) return 'agents';
  return e.tier === 'optional' ? 'optional' : 'required';
}

/** Every entry but an agent CLI whose beta switch is off. */
export function shownEntries(entries: CatalogEntry[], betas: Partial<Betas>): CatalogEntry[] {
  return entries.filter((e) => {
    const beta = familyOfDependency(e.id)?.beta;
    return !beta || betas[beta] === true;
  });
}

export function sections(entries: CatalogEntry[]): Array<{ id: SectionId; entries: CatalogEntry[] }> {
  const order: SectionId[] = ['required', 'agents', 'optional'];
  return order.map((id) => ({ id, entries: entries.filter((e) => sectionOf(e) === id) })).filter((s) => s.entries.length > 0);
}

/** The four fields a recheck answer sets on a card. */
export type Detected = Pick<DependencyStatus, 'installed' | 'version' | 'resolvedPath' | 'source'>;

export function detectedOf(s: DependencyStatus): Detected {
  return { installed: s.installed, version: s.version, resolvedPath: s.resolvedPath, source: s.source };
}

export function sourceKey(d: Detected): string {
  if (d.source === 'app') return 'deps.source.app';
  if (d.source === 'system') return 'deps.source.system';
  return 'deps.source.notFound';
}

/** Shown once every shown CLI card has a result and none of them is installed. */
export function noneInstalled(agents: CatalogEntry[], detected: Record<string, Detected | undefined>): boolean {
  if (agents.length === 0) return false;
  return agents.every((e) => detected[e.id] !== undefined) && agents.every((e) => !detected[e.id]!.installed);
}

/** The install-source buttons a card offers: git only the two release routes. */
export function sourceModes(id: string): SourceMode[] {
  return id === 'git' ? ['githubDirect', 'githubMirror'] : ['official', 'githubDirect', 'githubMirror'];
}

/** What one log entry of an install or update shows. */
export function entryText(e: { phase: string; line?: string; percent?: number; error?: string }, t: (k: string, p?: Record<string, string | number>) => string): string {
  if (e.phase === 'failed') return t('deps.log.failed', { e: inWindowLanguage(e.error ?? '') });
  if (e.line !== undefined) return inWindowLanguage(e.line);
  if (e.phase === 'downloading') return e.percent !== undefined ? t('deps.log.downloadingPct', { p: e.percent }) : t('deps.log.downloading');
  if (e.phase === 'extracting') return t('deps.log.extracting');
  if (e.phase === 'running') return t('deps.log.running');
  return `[${e.phase}]`;
}

/** A runtime's size as the versions panel shows it. */
export function formatSizeMb(bytes: number): string {
  const mb = bytes / 1048576;
  return mb >= 1024 ? `${(mb / 1024).toFixed(1)} GB` : `${mb.toFixed(1)} MB`;
}

/** A text field's value as the backend takes it: trimmed, or null when blank. */
export function trimmedOrNull(text: string): string | null {
  const t = text.trim();
  return t === '' ? null : t;
}
