// The skills page's records and rules: the families offered, which rows have a switch,
// which families offer the create button, the search, and the skill-creator lookup.
import { chosenFamily, gateOpen, pageFamilies, type Betas } from '../../services/families';

/** A family id the registry holds. */
export type SkillFamily = string;
export type SkillScope = 'user' | 'workspace' | 'plugin';

export interface SkillEntry {
  id: string;
  name: string;
  description: string;
  scope: SkillScope;
  plugin: string | null;
  pluginScope: string | null;
  originPath: string;
  enabled: boolean;
}

export interface FamilyGates extends Betas {
  /** dsh's beta is on, dsh is installed and its skills feature is not reported missing. */
  dshReady: boolean;
}

export function skillFamilies(g: FamilyGates): SkillFamily[] {
  return pageFamilies('skills', (f) => gateOpen(f, g, () => g.dshReady));
}

export const chosenSkillFamily = (families: SkillFamily[], shared: string): SkillFamily => chosenFamily(families, shared);

/** Only these families switch single skills. */
export function canToggleSkill(family: SkillFamily): boolean {
  return family === 'claude' || family === 'opencode' || family === 'qoder';
}

/** Codex opens its dialog; the others start a skill-creator task. */
export function canCreateSkill(family: SkillFamily): boolean {
  return family === 'claude' || family === 'codex' || family === 'kimi' || family === 'qoder';
}

/** The header's description key by family. */
export function descriptionKey(family: SkillFamily): string {
  switch (family) {
    case 'codex':
      return 'settings.skills.descriptionCodex';
    case 'opencode':
      return 'settings.skills.descriptionOpencode';
    case 'kimi':
      return 'settings.skills.descriptionKimi';
    case 'dsh':
      return 'settings.skills.descriptionDsh';
    default:
      return 'settings.skills.description';
  }
}

export function filterSkills(list: SkillEntry[], query: string): SkillEntry[] {
  const q = query.trim().toLowerCase();
  if (!q) return list;
  return list.filter((e) => e.name.toLowerCase().includes(q) || e.description.toLowerCase().includes(q));
}

export function scopeKey(scope: SkillScope): string {
  return scope === 'workspace' ? 'settings.skills.scopeWorkspace' : scope === 'plugin' ? 'settings.skills.scopePlugin' : 'settings.skills.scopeUser';
}

export function pluginScopeKey(pluginScope: string): string {
  return pluginScope === 'project' ? 'settings.skills.pluginScopeProject' : 'settings.skills.scopeUser';
}

interface PaletteItem {
  name?: unknown;
  source?: unknown;
}

/** The palette's skill named "skill-creator", else one whose name ends in ":skill-creator". */
export function findSkillCreator(commands: unknown[]): string | null {
  const skills = commands.filter((c): c is PaletteItem => !!c && typeof c === 'object' && (c as PaletteItem).source === 'skill');
  const names = skills.map((c) => c.name).filter((n): n is string => typeof n === 'string');
  return names.find((n) => n === 'skill-creator') ?? names.find((n) => n.endsWith(':skill-creator')) ?? null;
}
