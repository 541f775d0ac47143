// The skills page's records and rules: the families offered, which rows have a switch,
// which families offer the create button, the search, and the skill-creator lookup.
import { chosenFamily, gateOpen, pagePart, pageFamilies, type Betas } from '../../services/families';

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

/** The families offered: a feature-gated one while `featureVisible` finds its skills feature. */
export function skillFamilies(betas: Betas, featureVisible: () => boolean = () => false): SkillFamily[] {
  return pageFamilies('skills', (f) => gateOpen(f, betas, featureVisible));
}

export const chosenSkillFamily = (families: SkillFamily[], shared: string): SkillFamily => chosenFamily(families, shared);

/** Whether the family switches single skills. */
export function canToggleSkill(family: SkillFamily): boolean {
  return pagePart(family, 'skills')?.toggles === true;
}

/** Whether the family offers the create button: its own dialog, else a skill-creator task. */
export function canCreateSkill(family: SkillFamily): boolean {
  return pagePart(family, 'skills')?.creates === true;
}

/** The header's description key by family. */
export function descriptionKey(family: SkillFamily): string {
  return pagePart(family, 'skills')?.descriptionKey ?? 'settings.skills.description';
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
