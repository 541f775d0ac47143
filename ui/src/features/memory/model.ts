// The memory page's records and rules: the families offered, the header text of each, the
// sizes shown, the search text sent, and the split of a memory file into its front matter
// and body.
import { chosenFamily, gateOpen, pagePart, pageFamilies, type Betas } from '../../services/families';

/** A family id the registry holds. */
export type MemoryFamily = string;
export type MemoryScope = 'user' | 'project';

export interface MemoryFileEntry {
  id: string;
  cli: MemoryFamily;
  scope: MemoryScope;
  kind: 'primary' | 'autoMemory';
  label: string;
  path: string;
  sizeBytes: number;
  modifiedAt: number;
}

export interface MemoryLocation {
  cli: MemoryFamily;
  scope: MemoryScope;
  path: string;
  exists: boolean;
}

/** The families offered: a feature-gated one while `featureVisible` finds its memory feature. */
export function memoryFamilies(betas: Betas, featureVisible: () => boolean = () => false): MemoryFamily[] {
  return pageFamilies('memory', (f) => gateOpen(f, betas, featureVisible));
}

export const chosenMemoryFamily = (families: MemoryFamily[], shared: string): MemoryFamily => chosenFamily(families, shared);

/** Whether the family keeps per-project topic files. */
export function hasTopics(family: MemoryFamily): boolean {
  return pagePart(family, 'memory')?.topics === true;
}

export function descriptionKey(family: MemoryFamily): string {
  return pagePart(family, 'memory')?.descriptionKey ?? 'settings.memory.description.default';
}

/** The search box's text as sent: trimmed, or null when blank. */
export function queryOf(text: string): string | null {
  const q = text.trim();
  return q === '' ? null : q;
}

/** Bytes below 1024, then KB, MB, GB at steps of 1024 with one decimal. */
export function memorySize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  const units = ['KB', 'MB', 'GB'];
  let v = bytes / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v.toFixed(1)} ${units[i]}`;
}

/** A leading "---" block (YAML front matter) apart from the rest; none when the text has none. */
export function splitFrontMatter(text: string): { frontMatter: string | null; body: string } {
  const t = text.replace(/\r\n/g, '\n');
  if (!t.startsWith('---\n')) return { frontMatter: null, body: text };
  const end = t.indexOf('\n---', 3);
  if (end < 0) return { frontMatter: null, body: text };
  const after = t.indexOf('\n', end + 4);
  const closing = t.slice(end + 1, after < 0 ? t.length : after);
  if (closing.trim() !== '---') return { frontMatter: null, body: text };
  return { frontMatter: t.slice(4, end + 1), body: after < 0 ? '' : t.slice(after + 1) };
}

/** What a section shows: its scope's primary file, the slot when none exists, and topics. */
export function sectionOf(files: MemoryFileEntry[], slots: MemoryLocation[], scope: MemoryScope) {
  return {
    primary: files.find((f) => f.scope === scope && f.kind === 'primary') ?? null,
    slot: slots.find((s) => s.scope === scope) ?? null,
    topics: scope === 'project' ? files.filter((f) => f.kind === 'autoMemory') : [],
  };
}
