// The selectors of a Kimi Code task's bar or draft: model (the Kimi account's models and the
// providers Kimi Code can run with), mode and thinking. A task's picker asks its live session
// for the account's models as it opens.
import { useState, type ReactNode } from 'react';
import { invoke } from '../../../services/api';
import { useT } from '../../../i18n/useT';
import { ModelPicker } from '../../providers/ModelPicker';
import { providerGroups, providerName } from '../../providers/modelChoices';
import { KIMI_NEEDS } from './providers';
import { Select, withCurrent } from '../../chat/Select';
import type { FamilyPickerProps } from '../../chat/FamilyModelPickers';
import { KIMI_MODE_UNSET, KIMI_MODES, kimiAccountChoices, kimiProviderRef, kimiThinkingChoices, parseKimiModel } from './selectors';

const text = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

export function KimiSelectors({ cfg, onSave, testId, taskId }: FamilyPickerProps & { taskId: number | null }): ReactNode {
  const t = useT();
  const [options, setOptions] = useState<unknown>(null);
  const stored = typeof cfg.kimi_model === 'string' ? cfg.kimi_model : null;
  const current = parseKimiModel(stored);
  const askSession = () => {
    if (taskId === null) return;
    invoke<unknown>('get_kimi_config_options', { taskId }).then(
      (o) => setOptions(o),
      (e) => {
        console.error('get_kimi_config_options failed:', e);
        setOptions(null);
      },
    );
  };
  const thinking = kimiThinkingChoices(stored);
  const thinkingValue = text(cfg.kimi_thinking);
  return (
    <>
      <ModelPicker
        label={t('chat.settings.model')}
        tour="model-selector"
        testId={`${testId}-kimi-model`}
        button={(list) => {
          if (current === null) return t('chat.settings.modelDefault');
          if (current.providerId !== null) return `${providerName(list, current.providerId, t('chat.settings.providerDeleted'))} · ${current.model}`;
          return kimiAccountChoices(options, list).find((c) => c.model === current.model)?.label ?? current.model;
        }}
        current={current}
        onOpen={askSession}
        lead={(list) => [{ id: 'kimi-account', title: t('selectorBar.kimi.account'), choices: kimiAccountChoices(options, list) }]}
        groups={(list, search) => providerGroups(list, KIMI_NEEDS, search)}
        onPick={(c) => onSave({ kimi_model: c.providerId === null ? c.model : kimiProviderRef(c.providerId, c.model) })}
      />
      <Select label={t('chat.settings.mode')} value={text(cfg.kimi_mode) ?? KIMI_MODE_UNSET} options={withCurrent(KIMI_MODES, text(cfg.kimi_mode))} choices="kimiMode" onChange={(v) => onSave({ kimi_mode: v })} testId={`${testId}-kimi-mode`} tour="permission-selector" />
      {thinking ? (
        <Select
          label={t('chat.settings.thinking')}
          value={thinkingValue ?? thinking.unset}
          options={withCurrent(thinking.options, thinkingValue)}
          choices="effort"
          onChange={(v) => onSave({ kimi_thinking: thinking.defaultIsNull && v === 'default' ? null : v })}
          testId={`${testId}-kimi-thinking`}
          tour="effort-selector"
        />
      ) : null}
    </>
  );
}
