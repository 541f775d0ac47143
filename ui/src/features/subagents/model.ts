// The sub-agents page's records and rules: the families offered, which actions a row has,
// the search, the form's name rule, tool groups and colours.
import { chosenFamily, gateOpen, pagePart, pageFamilies, type Betas, type SubagentsPart } from '../../services/families';

/** A family id the registry holds. */
export type AgentFamily = string;
export type AgentScope = 'user' | 'project' | 'plugin';

export interface AgentEntry {
  id: string;
  name: string;
  description: string;
  scope: AgentScope;
  plugin: string | null;
  pluginScope: string | null;
  originPath: string;
  enabled: boolean;
}

export interface AgentDetail {
  name: string;
  description: string;
  systemPrompt: string;
  scope: AgentScope;
  plugin: string | null;
  pluginScope: string | null;
  enabled: boolean;
  model: string | null;
  tools: string[] | null;
  color: string | null;
  originPath: string;
}

export interface AgentInput {
  name: string;
  description: string;
  systemPrompt: string;
  tools: string[];
  model: string;
  color: string;
}

export function agentFamilies(betas: Betas): AgentFamily[] {
  return pageFamilies('subagents', (f) => gateOpen(f, betas));
}

export const chosenAgentFamily = (families: AgentFamily[], shared: string): AgentFamily => chosenFamily(families, shared);

const partOf = (family: AgentFamily): SubagentsPart => pagePart(family, 'subagents') ?? {};

/** Edit and delete: by default a sub-agent of the user or the project, not a plugin's. */
export function canEdit(family: AgentFamily, e: AgentEntry): boolean {
  const rule = partOf(family).canEdit;
  return rule ? rule(e) : e.scope === 'user' || e.scope === 'project';
}

export function canToggle(family: AgentFamily, e: AgentEntry): boolean {
  return partOf(family).canToggle?.(e) ?? true;
}

/** New, open folder: not for the families whose agents are read-only or built in. */
export function canCreate(family: AgentFamily): boolean {
  return partOf(family).creates !== false;
}

/** Whether the family's sub-agents are the user's alone, kept without a workspace. */
export function userLevel(family: AgentFamily): boolean {
  return partOf(family).userLevel === true;
}

export function descriptionKey(family: AgentFamily): string {
  return partOf(family).descriptionKey ?? 'settings.subagents.description';
}

/** The form's tool chips by group. */
export function toolGroups(family: AgentFamily): readonly (readonly [string, readonly string[]])[] {
  return partOf(family).toolGroups ?? [];
}

export function filterAgents(list: AgentEntry[], query: string): AgentEntry[] {
  const q = query.trim().toLowerCase();
  if (!q) return list;
  return list.filter((e) => e.name.toLowerCase().includes(q) || e.description.toLowerCase().includes(q));
}

export const NAME_PATTERN = /^[A-Za-z0-9-]{3,50}$/;

export const COLORS = ['red', 'blue', 'green', 'yellow', 'purple', 'orange', 'pink', 'cyan'] as const;
// The theme's category colours, with a fallback where a theme defines none.
export const COLOR_VARS: Record<string, string> = {
  red: 'var(--color-cat-4, #e15759)',
  blue: 'var(--color-cat-1, #4e79a7)',
  green: 'var(--color-cat-2, #59a14f)',
  yellow: 'var(--color-cat-3, #edc948)',
  purple: 'var(--color-cat-5, #b07aa1)',
  cyan: 'var(--color-cat-6, #76b7b2)',
  pink: 'var(--color-cat-7, #ff9da7)',
  orange: 'var(--color-cat-8, #f28e2b)',
};
export function formColor(color: string | null | undefined): string {
  return color && (COLORS as readonly string[]).includes(color) ? color : 'blue';
}

export function knownTools(family: AgentFamily): string[] {
  return toolGroups(family).flatMap(([, tools]) => tools);
}

/** Select all / deselect all: tools no group knows stay selected either way. */
export function selectAllTools(family: AgentFamily, selected: string[], all: boolean): string[] {
  const known = knownTools(family);
  const unknown = selected.filter((t) => !known.includes(t));
  return all ? [...known, ...unknown] : unknown;
}

/** The scope a save sends: the record's when editing, the chosen one with a workspace, else user. */
export function scopeToSend(editing: AgentScope | null, chosen: AgentScope, workspaceId: number | null): AgentScope {
  if (editing) return editing;
  return workspaceId !== null ? chosen : 'user';
}

/** The detail dialog's tool chips: at most five, then how many more. */
export function toolChips(tools: string[] | null | undefined): { shown: string[]; more: number } {
  const all = tools ?? [];
  return { shown: all.slice(0, 5), more: Math.max(0, all.length - 5) };
}

/** A colour of the list in its theme colour; any other value as it stands. */
export function detailColor(color: string): string {
  return COLOR_VARS[color] ?? color;
}
