// The selectors of an OpenCode task's bar and draft: the model, the effort and, for a task,
// whether its permission requests are answered on their own.
import type { ReactNode } from 'react';
import type { CardSelectorProps, DraftSelectorProps, TaskSelectorProps } from '../../../services/families';
import { useT } from '../../../i18n/useT';
import { Select } from '../../chat/Select';
import { OpencodeModelPicker } from './OpencodeModelPicker';
import { applyTaskUpdate } from '../../chat/actions';
import { opencodeApi } from './api';
import { textOr as s } from '../../chat/settingsHelpers';

export const OPENCODE_EFFORTS = ['default', 'minimal', 'low', 'medium', 'high', 'xhigh'];
export const OPENCODE_PERMISSIONS = ['auto', 'ask'];

export function OpencodeTaskSelectors({ task, cfg, save }: TaskSelectorProps): ReactNode {
  const t = useT();
  const id = task.id;
  return (
    <>
      <OpencodeModelPicker key="model" cfg={cfg} onSave={save} testId="setting-opencode-model" />
      <Select key="effort" tour="effort-selector" label={t('chat.settings.effort')} value={s(task.opencode_effort, 'default')} options={OPENCODE_EFFORTS} choices="effort" onChange={(v) => void applyTaskUpdate('update_task_opencode_effort', opencodeApi.updateEffort(id, v))} testId="setting-opencode-effort" />
      <Select key="perm" tour="permission-selector" label={t('chat.settings.permission')} value={s(task.opencode_permission, 'auto')} options={OPENCODE_PERMISSIONS} choices="opencodePermission" onChange={(v) => void applyTaskUpdate('update_task_opencode_permission', opencodeApi.updatePermission(id, v))} testId="setting-opencode-permission" />
    </>
  );
}

export function OpencodeDraftSelectors({ config, save }: DraftSelectorProps): ReactNode {
  const t = useT();
  return (
    <>
      <OpencodeModelPicker cfg={config} onSave={save} testId="draft-opencode-model" />
      <Select label={t('chat.settings.effort')} value={s(config.opencode_effort, 'default')} options={OPENCODE_EFFORTS} choices="effort" onChange={(v) => save({ opencode_effort: v })} testId="draft-opencode-effort" />
    </>
  );
}

/** The picker of a board card's agent settings. */
export const OpencodeCardPicker = ({ cfg, save }: CardSelectorProps): ReactNode => <OpencodeModelPicker cfg={cfg} onSave={save} testId="board-agent-opencode-model" />;
