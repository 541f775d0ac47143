// The selectors of a Pi task's bar and draft: the model, the thinking level its live process
// offers, and the permission mode. A draft's thinking level stands before its family picker.
import { useEffect, useState, type ReactNode } from 'react';
import type { CardSelectorProps, DraftSelectorProps, TaskSelectorProps } from '../../../services/families';
import { useT } from '../../../i18n/useT';
import { Select } from '../../chat/Select';
import { applyTaskUpdate } from '../../chat/actions';
import { piApi } from './api';
import { textOr as s } from '../../chat/settingsHelpers';
import { PiModelPicker } from './PiModelPicker';

export const PI_PERMISSION_MODES = ['default', 'plan', 'bypassPermissions'];
export const PI_THINKING_LEVELS = ['off', 'minimal', 'low', 'medium', 'high', 'xhigh', 'max'];

/**
 * The thinking levels a Pi task offers: asked of its live process (the full list without one)
 * when the view opens and whenever the task, its provider or its model changes. An empty answer
 * keeps the built-in list; a failure keeps what was shown.
 */
export function usePiThinkingLevels(on: boolean, taskId: number | null, provider: unknown, model: unknown): string[] {
  const [levels, setLevels] = useState<string[]>(PI_THINKING_LEVELS);
  useEffect(() => {
    if (!on) return;
    let live = true;
    piApi.thinkingLevels(taskId).then(
      (l) => {
        if (live && Array.isArray(l) && l.length > 0) setLevels(l);
      },
      (e) => console.error('pi thinking levels failed:', e),
    );
    return () => {
      live = false;
    };
  }, [on, taskId, provider, model]);
  return levels;
}

/** The selector's choices: "default" first while no level is set, the current level always. */
export function piThinkingOptions(levels: string[], current: string | null): string[] {
  if (current === null) return ['default', ...levels];
  return levels.includes(current) ? levels : [...levels, current];
}

export function PiTaskSelectors({ task, cfg, save, update }: TaskSelectorProps): ReactNode {
  const t = useT();
  const id = task.id;
  const levels = usePiThinkingLevels(true, id, task.pi_provider, task.pi_model);
  const thinking = typeof task.pi_thinking === 'string' && task.pi_thinking !== '' ? task.pi_thinking : null;
  const provider = (task.pi_provider as string | null) ?? null;
  const piModel = (task.pi_model as string | null) ?? null;
  return (
    <>
      <PiModelPicker key="model" cfg={cfg} onSave={save} testId="setting-pi-model" />
      <Select
        key="effort"
        tour="effort-selector"
        label={t('chat.settings.effort')}
        value={thinking ?? 'default'}
        options={piThinkingOptions(levels, thinking)}
        choices="effort"
        onChange={(v) => void applyTaskUpdate('set_task_pi_config', piApi.setTaskConfig(id, provider, piModel, v === 'default' ? null : v))}
        testId="setting-pi-thinking"
      />
      <Select key="perm" tour="permission-selector" label={t('chat.settings.permission')} value={s(task.permission_mode, 'default')} options={PI_PERMISSION_MODES} choices="permission" onChange={(v) => void update({ permissionMode: v })} />
    </>
  );
}

/** A Pi draft's thinking level; the task made from the draft gets it through set_task_pi_config. */
export function PiDraftThinking({ config, save }: DraftSelectorProps): ReactNode {
  const t = useT();
  const levels = usePiThinkingLevels(true, null, null, null);
  const current = typeof config.pi_thinking === 'string' ? config.pi_thinking : null;
  return <Select label={t('chat.settings.effort')} value={current ?? 'default'} options={piThinkingOptions(levels, current)} choices="effort" onChange={(v) => save({ pi_thinking: v === 'default' ? null : v })} testId="draft-pi-thinking" />;
}

export function PiDraftSelectors({ config, save }: DraftSelectorProps): ReactNode {
  const t = useT();
  return (
    <>
      <PiModelPicker cfg={config} onSave={save} testId="draft-pi-model" />
      <Select
        label={t('chat.settings.permission')}
        value={s(config.permission_mode, 'bypassPermissions')}
        options={PI_PERMISSION_MODES}
        choices="permission"
        onChange={(v) => save({ permission_mode: v })}
        testId="draft-permission"
      />
    </>
  );
}

/** The picker of a board card's agent settings. */
export const PiCardPicker = ({ cfg, save }: CardSelectorProps): ReactNode => <PiModelPicker cfg={cfg} onSave={save} testId="board-agent-pi-model" />;
