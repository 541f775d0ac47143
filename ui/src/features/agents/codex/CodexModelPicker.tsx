// Codex's model picker in a task's bar, a draft's and a board card's: its own login's models
// first, then the providers Codex can reach.
import type { ReactNode } from 'react';
import { useT } from '../../../i18n/useT';
import { PairModelPicker, type Cfg, type FamilyPickerProps } from '../../chat/FamilyModelPickers';
import { setText as text } from '../../chat/settingsHelpers';
import { loginModels, loginName, type ModelChoice, type ModelGroup } from '../../providers/modelChoices';
import { CODEX_NEEDS } from './providers';

/** Codex: the models of the user's own Codex login first, then the providers Codex can reach. */
export function codexLead(list: unknown, title: string): ModelGroup[] {
  const models = loginModels(list, 'codex-oauth');
  return models.length === 0 ? [] : [{ id: 'codex-oauth', title: loginName(list, 'codex-oauth', title), choices: models.map((model) => ({ providerId: null, model, label: model })) }];
}

/** What a Codex choice stores: a login model alone, a provider's model as model and provider model. */
export function codexPatch(c: ModelChoice): Cfg {
  return c.providerId === null
    ? { codex_model: c.model, codex_provider_id: null, codex_provider_model: null }
    : { codex_model: c.model, codex_provider_id: c.providerId, codex_provider_model: c.model };
}

export function CodexModelPicker({ cfg, onSave, testId }: FamilyPickerProps): ReactNode {
  const t = useT();
  return (
    <PairModelPicker
      testId={testId}
      providerId={text(cfg.codex_provider_id)}
      model={text(cfg.codex_provider_model) ?? text(cfg.codex_model)}
      needs={CODEX_NEEDS}
      lead={(list) => codexLead(list, t('chat.settings.codexLogin'))}
      onPick={(c) => onSave(codexPatch(c))}
    />
  );
}
