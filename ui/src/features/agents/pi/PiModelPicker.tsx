// A Pi task's provider and model: the models of every provider Pi can run with, each with its
// context window. A choice keeps the task's thinking level; there is no way to clear the pair.
import type { ReactNode } from 'react';
import { useT } from '../../../i18n/useT';
import { PI_NEEDS } from './providers';
import { providerDeleted } from '../../providers/modelChoices';
import { PairModelPicker, type FamilyPickerProps } from '../../chat/FamilyModelPickers';

const text = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

export function PiModelPicker({ cfg, onSave, testId }: FamilyPickerProps): ReactNode {
  const t = useT();
  const provider = text(cfg.pi_provider);
  const model = text(cfg.pi_model);
  return (
    <PairModelPicker
      testId={testId}
      providerId={provider}
      model={provider !== null ? model : null}
      needs={PI_NEEDS}
      button={(list) => {
        if (model === null) return t('selectorBar.pi.chooseProvider');
        return provider !== null && providerDeleted(list, provider) ? `${t('chat.settings.providerDeleted')} · ${model}` : model;
      }}
      onPick={(c) => onSave({ pi_provider: c.providerId, pi_model: c.model, pi_thinking: text(cfg.pi_thinking) })}
    />
  );
}
