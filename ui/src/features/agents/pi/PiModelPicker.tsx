// A Pi task's provider and model: the models of every provider Pi can run with, each with its
// context window. A choice keeps the task's thinking level; there is no way to clear the pair.
import type { ReactNode } from 'react';
import { useT } from '../../../i18n/useT';
import { ModelPicker } from '../../providers/ModelPicker';
import { PI_NEEDS, providerGroups } from '../../providers/modelChoices';
import type { FamilyPickerProps } from '../../chat/FamilyModelPickers';

const text = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

export function PiModelPicker({ cfg, onSave, testId }: FamilyPickerProps): ReactNode {
  const t = useT();
  const provider = text(cfg.pi_provider);
  const model = text(cfg.pi_model);
  return (
    <ModelPicker
      label={t('chat.settings.model')}
      tour="model-selector"
      testId={testId}
      button={() => model ?? t('selectorBar.pi.chooseProvider')}
      current={provider !== null && model !== null ? { providerId: provider, model } : null}
      groups={(list, search) => providerGroups(list, PI_NEEDS, search)}
      onPick={(c) => onSave({ pi_provider: c.providerId, pi_model: c.model, pi_thinking: text(cfg.pi_thinking) })}
    />
  );
}
