// The shapes the dsh commands answer, and the pure rules of the settings page, the feature
// panels and the task selectors (which presets go in which group, which providers a dsh
// task can run with, what the model button shows).
import { providerGroups } from '../../providers/modelChoices';
import { DSH_NEEDS } from './providers';

export interface DshStatus {
  installed: boolean;
  version: string | null;
  resolvedPath: string | null;
  dshHome: string;
  profileDir: string;
}

export interface DshPreset {
  id: string;
  name: string | null;
  description: string | null;
  order?: number | null;
  trust: string;
}

export interface DshPlugin {
  name: string;
  version: string;
  isBundle: boolean;
}

export type DshFeatureId = 'mcp' | 'skills' | 'memory';

export interface DshFeature {
  featureId: string;
  package?: string | null;
  builtin?: boolean;
  state: string;
  settingsCategory?: string;
}

/** The plugin that gives dsh its MCP client; the MCP panel offers to install it. */
export const DSH_MCP_PACKAGE = '@deepseek-ai/dsh-mcp-client';

/** Permission presets of a dsh task, in the order the selector lists them. */
export const DSH_PERMISSIONS: Array<[string, string]> = [
  ['read-only', 'selectorBar.dsh.perm.readOnly'],
  ['workspace-write', 'selectorBar.dsh.perm.workspaceWrite'],
  ['danger-full-access', 'selectorBar.dsh.perm.fullAccess'],
];
export const DEFAULT_DSH_PERMISSION = 'danger-full-access';
export const DEFAULT_DSH_PRESET = 'standard';

const text = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

export const presetLabel = (p: DshPreset): string => text(p.name) ?? p.id;

/** System presets are every preset not marked as the user's own. */
export function presetGroups(presets: DshPreset[]): { system: DshPreset[]; user: DshPreset[] } {
  return { system: presets.filter((p) => p.trust !== 'user'), user: presets.filter((p) => p.trust === 'user') };
}

/** The model button's text: the model after its provider, or null for "follow the preset". */
export function dshModelShort(model: unknown): string | null {
  const m = text(model);
  if (m === null) return null;
  return m.slice(m.lastIndexOf('/') + 1);
}

export const dshModelValue = (providerId: string, model: string): string => `${providerId}/${model}`;

export interface DshProviderGroup {
  id: string;
  name: string;
  models: string[];
}

/**
 * The providers a dsh task can run with (not a login, enabled, with a key and at least one
 * address), each with its models that match the search, case-insensitively, over the provider's
 * name, id and model. A provider with no matching model is left out.
 */
export function dshProviderGroups(list: unknown, search: string): DshProviderGroup[] {
  return providerGroups(list, DSH_NEEDS, search).map((g) => ({ id: g.id, name: g.title, models: g.choices.map((c) => c.model) }));
}

/** The permission a selector shows: the task's (or the draft's), else full access. */
export function dshPermissionOf(value: unknown): string {
  return text(value) ?? DEFAULT_DSH_PERMISSION;
}

/**
 * Whether a feature page offers dsh as a family: the beta switch is on, dsh is installed and the
 * feature exists in a state other than missing.
 */
export function dshFeatureVisible(beta: boolean, status: DshStatus | null, features: DshFeature[] | null, id: DshFeatureId): boolean {
  if (!beta || !status?.installed) return false;
  const f = features?.find((x) => x.featureId === id);
  return !!f && f.state !== 'missing';
}
