// What the families' model pickers in a task's bar and a draft's share. Each reads the family's
// columns of a task or the same keys of a draft's configuration and hands back the keys a choice
// changes; the caller stores them (a setter for a task, the draft otherwise).
import type { ReactNode } from 'react';
import { useT } from '../../i18n/useT';
import { ModelPicker } from '../providers/ModelPicker';
import { providerGroups, providerName, type ModelChoice, type ModelGroup, type ProviderNeeds } from '../providers/modelChoices';

export type Cfg = Record<string, unknown>;
export interface FamilyPickerProps {
  cfg: Cfg;
  onSave: (patch: Cfg) => void;
  testId: string;
}

/** The button's text: the model, after its provider's name (or `deleted`) when it runs on one. */
export function providerModelLabel(list: unknown, providerId: string | null, model: string | null, none: string, deleted: string): string {
  if (model === null) return none;
  if (providerId === null) return model;
  return `${providerName(list, providerId, deleted)} · ${model}`;
}

/**
 * A model picker over one provider pair (`providerId` null: the family's own login), with the
 * pair's model after its provider's name on the button unless `button` says otherwise.
 */
export function PairModelPicker({ testId, providerId, model, needs, lead, button, onPick }: {
  testId: string;
  providerId: string | null;
  model: string | null;
  needs: ProviderNeeds;
  lead?: (list: unknown[]) => ModelGroup[];
  button?: (list: unknown[] | null) => string;
  onPick: (c: ModelChoice) => void;
}): ReactNode {
  const t = useT();
  return (
    <ModelPicker
      label={t('chat.settings.model')}
      tour="model-selector"
      testId={testId}
      button={button ?? ((list) => providerModelLabel(list, providerId, model, t('chat.settings.modelDefault'), t('chat.settings.providerDeleted')))}
      current={model === null ? null : { providerId, model }}
      lead={lead}
      groups={(list, search) => providerGroups(list, needs, search)}
      onPick={onPick}
    />
  );
}
