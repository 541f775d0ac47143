// A Hermes task's model: only models of the registered providers Hermes can run with (an
// OpenAI-style address and a key), stored as "provider/model" with its two parts.
import type { ReactNode } from 'react';
import { useT } from '../../../i18n/useT';
import { providerName } from '../../providers/modelChoices';
import { HERMES_NEEDS } from './providers';
import { PairModelPicker, type FamilyPickerProps } from '../../chat/FamilyModelPickers';

const text = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

export function HermesModelPicker({ cfg, onSave, testId }: FamilyPickerProps): ReactNode {
  const t = useT();
  const provider = text(cfg.hermes_provider_id);
  const model = provider !== null ? text(cfg.hermes_provider_model) : null;
  return (
    <PairModelPicker
      testId={testId}
      providerId={provider}
      model={model}
      needs={HERMES_NEEDS}
      button={(list) => (provider !== null && model !== null ? `${providerName(list, provider, t('chat.settings.providerDeleted'))} · ${model}` : (text(cfg.hermes_model) ?? t('chat.settings.modelDefault')))}
      onPick={(c) => onSave({ hermes_model: `${c.providerId}/${c.model}`, hermes_provider_id: c.providerId, hermes_provider_model: c.model })}
    />
  );
}
