// OpenCode's model picker in a task's bar, a draft's and a board card's: the providers OpenCode
// can reach, stored as its "provider/model" reference.
import type { ReactNode } from 'react';
import { PairModelPicker, type Cfg, type FamilyPickerProps } from '../../chat/FamilyModelPickers';
import { setText as text } from '../../chat/settingsHelpers';
import { type ModelChoice } from '../../providers/modelChoices';
import { OPENCODE_NEEDS } from './providers';

/** What an OpenCode choice stores: OpenCode's "provider/model" reference and its two parts. */
export function opencodePatch(c: ModelChoice): Cfg {
  return { opencode_model: `${c.providerId}/${c.model}`, opencode_provider_id: c.providerId, opencode_provider_model: c.model };
}

export function OpencodeModelPicker({ cfg, onSave, testId }: FamilyPickerProps): ReactNode {
  return (
    <PairModelPicker
      testId={testId}
      providerId={text(cfg.opencode_provider_id)}
      model={text(cfg.opencode_provider_model) ?? text(cfg.opencode_model)}
      needs={OPENCODE_NEEDS}
      onPick={(c) => onSave(opencodePatch(c))}
    />
  );
}
