// The selectors of a DeepSeek Harness task's bar and draft: its preset, model and permission,
// and for a task the effort. A task switched to the family gets its configuration at once.
import type { ReactNode } from 'react';
import type { CardSelectorProps, DraftSelectorProps, TaskSelectorProps } from '../../../services/families';
import type { Task } from '../../../services/types';
import { useApp } from '../../../services/store';
import { useT } from '../../../i18n/useT';
import { Select } from '../../chat/Select';
import { applyTaskUpdate } from '../../chat/actions';
import { dshApi } from './api';
import { EFFORTS, textOr as s } from '../../chat/settingsHelpers';
import { DshSelectors, dshConfigOfTask, saveTaskDshConfig } from './DshSelectors';

export function DshTaskSelectors({ task, update }: TaskSelectorProps): ReactNode {
  const t = useT();
  return (
    <>
      <DshSelectors key="dsh" prefix="setting" config={dshConfigOfTask(task)} onChange={(next) => void saveTaskDshConfig(task.id, next)} />
      <Select key="effort" tour="effort-selector" label={t('chat.settings.effort')} value={s(task.effort, 'max')} options={EFFORTS} choices="effort" onChange={(v) => void update({ effort: v })} />
    </>
  );
}

/** The card's preset, model and permission, after the plain selectors. */
export const DshCardSelectors = ({ cfg, save }: CardSelectorProps): ReactNode => <DshDraftSelectors paneId="" config={cfg} save={save} prefix="board-agent" />;

export function DshDraftSelectors({ config, save, prefix = 'draft' }: DraftSelectorProps & { prefix?: string }): ReactNode {
  return (
    <DshSelectors
      prefix={prefix}
      config={{ preset: (config.dsh_preset as string | null) ?? null, model: (config.dsh_model as string | null) ?? null, permission: (config.dsh_permission as string | null) ?? null }}
      onChange={(next) => save({ dsh_preset: next.preset, dsh_model: next.model, dsh_permission: next.permission })}
    />
  );
}

/** A task switched to the family keeps its preset and model and runs with full access. */
export async function dshChosen(task: Task): Promise<void> {
  const latest = useApp.getState().findTask(task.id) ?? task;
  await applyTaskUpdate('set_task_dsh_config', dshApi.setTaskConfig(task.id, s(latest.dsh_preset, 'standard'), (latest.dsh_model as string | null) ?? null, 'danger-full-access'));
}
