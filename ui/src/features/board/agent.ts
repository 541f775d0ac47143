// A card's agent settings: the plain selectors the card's family registers for the card dialog
// (the fields of the stored task configuration they edit, with the values the store knows), and
// how the settings reach the card's task once it has one, through the same setters the task's
// own settings bar uses.
import { chatApi } from '../chat/api';
import { choiceLabel, type ChoiceGroup } from '../chat/Select';
import { familyOf, type CardField } from '../../services/families';

export type AgentConfig = Record<string, unknown>;

/** One selector: the configuration key, its choices, and what an unset key shows. */
export type AgentField = CardField;

/** A field's phrases: those of the task bar's choices of the group. */
export const phrasedAs =
  (group: ChoiceGroup) =>
  (t: (key: string) => string, value: string): string =>
    choiceLabel(t, group, value);

export function agentFields(kind: string): readonly AgentField[] {
  return familyOf(kind)?.cardAgent?.fields ?? [];
}

/** A configuration's non-empty text, or none. */
export const text = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

/** What a selector shows for a configuration. */
export function fieldValue(cfg: AgentConfig, f: AgentField): string {
  const v = text(cfg[f.key]);
  return v !== null && f.options.includes(v) ? v : (v ?? f.unset);
}

/** What a selector of the family shows for a configuration, by its key. */
export function keyValue(kind: string, cfg: AgentConfig, key: string): string {
  return fieldValue(cfg, agentFields(kind).find((f) => f.key === key)!);
}

/** The configuration after a selector changed. */
export function withField(cfg: AgentConfig, f: AgentField, value: string): AgentConfig {
  return { ...cfg, [f.key]: f.cleared !== undefined && value === f.cleared ? null : value };
}

/**
 * Gives the card's task the card's agent settings: its family and the shared fields first,
 * then the family's own setters. Stops at the first refusal, which the caller shows.
 */
export async function applyAgentToTask(taskId: number, kind: string, cfg: AgentConfig): Promise<void> {
  const permission = agentFields(kind).find((f) => f.key === 'permission_mode');
  await chatApi.updateTaskConfig({
    taskId,
    model: text(cfg.model) ?? 'opus',
    effort: text(cfg.effort) ?? 'max',
    permissionMode: text(cfg.permission_mode) ?? permission?.unset ?? 'bypassPermissions',
    cliKind: kind,
    providerId: text(cfg.provider_id),
    providerModel: text(cfg.provider_model),
  });
  await familyOf(kind)?.cardAgent?.apply?.(taskId, cfg);
}
