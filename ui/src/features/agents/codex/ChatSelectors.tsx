// The selectors of a Codex task's bar and draft: the model, the reasoning effort and the
// approval policy. A draft's choices are copied onto the task its first message creates.
import type { ReactNode } from 'react';
import type { CardSelectorProps, DraftSelectorProps, TaskSelectorProps } from '../../../services/families';
import { useT } from '../../../i18n/useT';
import { Select, phraseWithValue } from '../../chat/Select';
import { CodexModelPicker } from './CodexModelPicker';
import { applyTaskUpdate } from '../../chat/actions';
import { codexApi } from './api';
import { textOr as s } from '../../chat/settingsHelpers';

export const CODEX_EFFORTS = ['minimal', 'low', 'medium', 'high', 'xhigh'];
export const CODEX_APPROVALS = ['readOnly', 'auto', 'fullAccess'];

type Translate = (key: string, params?: Record<string, unknown>) => string;

const approvalOptions = (t: Translate): Array<[string, string]> => CODEX_APPROVALS.map((a) => [a, phraseWithValue(t(`chat.settings.approval.${a}`), a)]);

export function CodexTaskSelectors({ task, cfg, save }: TaskSelectorProps): ReactNode {
  const t = useT();
  const id = task.id;
  const effort = s(task.codex_effort, 'medium');
  const approval = s(task.codex_approval, 'auto');
  return (
    <>
      <CodexModelPicker key="model" cfg={cfg} onSave={save} testId="setting-codex-model" />
      <Select key="effort" tour="effort-selector" label={t('chat.settings.effort')} value={effort} options={CODEX_EFFORTS} choices="effort" onChange={(v) => void applyTaskUpdate('update_task_codex_config', codexApi.updateConfig(id, v, approval))} testId="setting-codex-effort" />
      <Select
        key="approval"
        label={t('chat.settings.approval')}
        value={approval}
        options={approvalOptions(t)}
        onChange={(v) => void applyTaskUpdate('update_task_codex_config', codexApi.updateConfig(id, effort, v))}
        testId="setting-codex-approval"
      />
    </>
  );
}

export function CodexDraftSelectors({ config, save }: DraftSelectorProps): ReactNode {
  const t = useT();
  return (
    <>
      <CodexModelPicker cfg={config} onSave={save} testId="draft-codex-model" />
      <Select label={t('chat.settings.effort')} value={s(config.codex_effort, 'medium')} options={CODEX_EFFORTS} choices="effort" onChange={(v) => save({ codex_effort: v })} testId="draft-codex-effort" />
      <Select label={t('chat.settings.approval')} value={s(config.codex_approval, 'auto')} options={approvalOptions(t)} onChange={(v) => save({ codex_approval: v })} testId="draft-codex-approval" />
    </>
  );
}

/** The picker of a board card's agent settings. */
export const CodexCardPicker = ({ cfg, save }: CardSelectorProps): ReactNode => <CodexModelPicker cfg={cfg} onSave={save} testId="board-agent-codex-model" />;
