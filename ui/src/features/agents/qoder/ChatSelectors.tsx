// The selectors of a Qoder task's bar and draft: the model of its login, the effort, the
// permission mode and the context window. A draft's choices are copied onto the task once its
// first message creates it.
import type { ReactNode } from 'react';
import type { DraftSelectorProps, TaskSelectorProps } from '../../../services/families';
import { useT } from '../../../i18n/useT';
import { Select, withCurrent } from '../../chat/Select';
import { applyTaskUpdate } from '../../chat/actions';
import { qoderApi } from './api';
import { textOr as s, useProviders } from '../../chat/settingsHelpers';

export const QODER_EFFORTS = ['default', 'low', 'medium', 'high', 'xhigh', 'max'];
export const QODER_PERMISSIONS = ['default', 'acceptEdits', 'auto', 'dontAsk', 'bypassPermissions'];
export const QODER_WINDOWS: Array<[number, string]> = [
  [204800, '200K'],
  [409600, '400K'],
  [1048576, '1M'],
];
const WINDOW_OPTIONS = QODER_WINDOWS.map(([v, l]) => [String(v), l] as [string, string]);
const windowOf = (v: unknown): string => String(typeof v === 'number' ? v : 204800);

/** Qoder's own models, as its login row lists them when the providers cannot be read. */
export const QODER_MODELS = ['auto', 'ultimate', 'performance', 'efficient', 'lite'];

/** The models of the Qoder login row; its seeded list when there is no such row or it lists none. */
export function qoderModels(list: unknown): string[] {
  const row = Array.isArray(list) ? list.find((x) => typeof x === 'object' && x !== null && (x as { id?: unknown }).id === 'qoder-oauth') : undefined;
  const models = Array.isArray(row?.models) ? (row.models as unknown[]).filter((m): m is string => typeof m === 'string' && m.trim() !== '') : [];
  return models.length > 0 ? models : QODER_MODELS;
}

const useQoderModels = () => useProviders(true, qoderModels, QODER_MODELS);

export function QoderTaskSelectors({ task }: TaskSelectorProps): ReactNode {
  const t = useT();
  const id = task.id;
  const models = useQoderModels();
  const model = s(task.qoder_model, 'auto');
  return (
    <>
      <Select key="model" tour="model-selector" label={t('chat.settings.model')} value={model} options={withCurrent(models, model)} onChange={(v) => void applyTaskUpdate('set_task_qoder_model', qoderApi.setModel(id, v))} testId="setting-qoder-model" />
      <Select key="effort" tour="effort-selector" label={t('chat.settings.effort')} value={s(task.qoder_effort, 'default')} options={QODER_EFFORTS} choices="effort" onChange={(v) => void applyTaskUpdate('set_task_qoder_effort', qoderApi.setEffort(id, v))} />
      <Select key="perm" tour="permission-selector" label={t('chat.settings.permission')} value={s(task.qoder_permission, 'default')} options={QODER_PERMISSIONS} choices="permission" onChange={(v) => void applyTaskUpdate('set_task_qoder_permission', qoderApi.setPermission(id, v))} />
      <Select key="window" label={t('chat.settings.contextWindow')} value={windowOf(task.qoder_context_window)} options={WINDOW_OPTIONS} onChange={(v) => void applyTaskUpdate('set_task_qoder_context_window', qoderApi.setContextWindow(id, Number(v)))} />
    </>
  );
}

export function QoderDraftSelectors({ config, save }: DraftSelectorProps): ReactNode {
  const t = useT();
  const models = useQoderModels();
  const model = s(config.qoder_model, 'auto');
  return (
    <>
      <Select label={t('chat.settings.model')} value={model} options={withCurrent(models, model)} onChange={(v) => save({ qoder_model: v })} testId="draft-qoder-model" tour="model-selector" />
      <Select label={t('chat.settings.effort')} value={s(config.qoder_effort, 'default')} options={QODER_EFFORTS} choices="effort" onChange={(v) => save({ qoder_effort: v })} testId="draft-qoder-effort" />
      <Select label={t('chat.settings.permission')} value={s(config.qoder_permission, 'default')} options={QODER_PERMISSIONS} choices="permission" onChange={(v) => save({ qoder_permission: v })} testId="draft-qoder-permission" />
      <Select label={t('chat.settings.contextWindow')} value={windowOf(config.qoder_context_window)} options={WINDOW_OPTIONS} onChange={(v) => save({ qoder_context_window: Number(v) })} testId="draft-qoder-window" />
    </>
  );
}
