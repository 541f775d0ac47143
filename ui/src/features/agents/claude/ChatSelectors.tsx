// The selectors of a Claude Code task's bar and draft: the model (the built-in tiers and every
// provider's models), the effort and the permission mode.
import type { ReactNode } from 'react';
import type { DraftSelectorProps, TaskSelectorProps } from '../../../services/families';
import type { Task } from '../../../services/types';
import { useT } from '../../../i18n/useT';
import { Select } from '../../chat/Select';
import { providerDeleted } from '../../providers/modelChoices';
import { EFFORTS, PERMISSION_MODES, textOr as s, useProviders } from '../../chat/settingsHelpers';

export const CLAUDE_MODELS = ['fable', 'opus', 'sonnet', 'haiku'];

/** A model provider a Claude Code task can run with: enabled, with an Anthropic address and models. */
export interface ClaudeProvider {
  id: string;
  name: string;
  models: string[];
}

export function claudeProviders(list: unknown): ClaudeProvider[] {
  if (!Array.isArray(list)) return [];
  const out: ClaudeProvider[] = [];
  for (const x of list) {
    if (typeof x !== 'object' || x === null) continue;
    const p = x as Record<string, unknown>;
    if (p.enabled !== true || typeof p.id !== 'string' || typeof p.anthropicBaseUrl !== 'string' || p.anthropicBaseUrl.trim() === '') continue;
    const models = Array.isArray(p.models) ? p.models.filter((m): m is string => typeof m === 'string' && m.trim() !== '') : [];
    if (models.length > 0) out.push({ id: p.id, name: typeof p.name === 'string' ? p.name : p.id, models });
  }
  return out;
}

// A provider's model is one choice of the model picker; its value carries the provider id and
// the model name, which may hold any character.
const providerValue = (id: string, model: string) => JSON.stringify([id, model]);

/**
 * The picker's choices: the built-in tiers, then every provider's models (the task's own pair
 * always, after `deleted` when its provider is gone).
 */
export function modelOptions(task: Task, providers: ClaudeProvider[], deleted: string | null = null): Array<[string, string]> {
  const out: Array<[string, string]> = CLAUDE_MODELS.map((m) => [m, m]);
  for (const p of providers) for (const m of p.models) out.push([providerValue(p.id, m), `${p.name} · ${m}`]);
  const current = modelValue(task);
  const model = String(task.provider_model ?? '');
  if (!out.some(([v]) => v === current)) out.push([current, task.provider_id ? (deleted === null ? model : `${deleted} · ${model}`) : current]);
  return out;
}

/** Whether the loaded provider rows (null: not loaded yet) no longer hold the task's provider. */
export function providerGone(task: Task, rows: unknown[] | null): boolean {
  return !!task.provider_id && providerDeleted(rows, String(task.provider_id));
}

export function modelValue(task: Task): string {
  return task.provider_id ? providerValue(String(task.provider_id), String(task.provider_model ?? '')) : s(task.model, 'opus');
}

/** What a choice of the picker changes: a tier drops the provider, a provider's model keeps the tier. */
export function modelChange(value: string, task: Task): { model: string; providerId: string | null; providerModel: string | null } {
  if (value.startsWith('[')) {
    const [id, model] = JSON.parse(value) as [string, string];
    return { model: s(task.model, 'opus'), providerId: id, providerModel: model };
  }
  return { model: value, providerId: null, providerModel: null };
}

export function ClaudeTaskSelectors({ task, update }: TaskSelectorProps): ReactNode {
  const t = useT();
  const providers = useProviders(true, claudeProviders, [] as ClaudeProvider[]);
  const rows = useProviders(true, (l) => l, null as unknown[] | null);
  const deleted = providerGone(task, rows) ? t('chat.settings.providerDeleted') : null;
  return (
    <>
      <Select key="model" tour="model-selector" label={t('chat.settings.model')} value={modelValue(task)} options={modelOptions(task, providers, deleted)} onChange={(v) => void update(modelChange(v, task))} testId="setting-model" />
      <Select key="effort" tour="effort-selector" label={t('chat.settings.effort')} value={s(task.effort, 'max')} options={EFFORTS} choices="effort" onChange={(v) => void update({ effort: v })} />
      <Select key="perm" tour="permission-selector" label={t('chat.settings.permission')} value={s(task.permission_mode, 'bypassPermissions')} options={PERMISSION_MODES} choices="permission" onChange={(v) => void update({ permissionMode: v })} testId="setting-permission" />
    </>
  );
}

export function ClaudeDraftSelectors({ config, save }: DraftSelectorProps): ReactNode {
  const t = useT();
  return (
    <Select
      label={t('chat.settings.permission')}
      value={s(config.permission_mode, 'bypassPermissions')}
      options={PERMISSION_MODES}
      choices="permission"
      onChange={(v) => save({ permission_mode: v })}
      testId="draft-permission"
    />
  );
}
