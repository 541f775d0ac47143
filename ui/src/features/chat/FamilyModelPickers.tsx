// The model pickers of Codex and OpenCode in a task's bar and a draft's. Each reads the
// family's columns of a task or the same keys of a draft's configuration and hands back the
// keys a choice changes; the caller stores them (a setter for a task, the draft otherwise).
import type { ReactNode } from 'react';
import { useT } from '../../i18n/useT';
import { ModelPicker } from '../providers/ModelPicker';
import { providerNeedsOf, loginModels, loginName, providerGroups, providerName, type ModelChoice, type ModelGroup, type ProviderNeeds } from '../providers/modelChoices';

export type Cfg = Record<string, unknown>;
export interface FamilyPickerProps {
  cfg: Cfg;
  onSave: (patch: Cfg) => void;
  testId: string;
}

const text = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

/** The button's text: the model, after its provider's name when it runs on one. */
export function providerModelLabel(list: unknown, providerId: string | null, model: string | null, none: string): string {
  if (model === null) return none;
  if (providerId === null) return model;
  return `${providerName(list, providerId)} · ${model}`;
}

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
  button?: (list: unknown[]) => string;
  onPick: (c: ModelChoice) => void;
}): ReactNode {
  const t = useT();
  return (
    <ModelPicker
      label={t('chat.settings.model')}
      tour="model-selector"
      testId={testId}
      button={button ?? ((list) => providerModelLabel(list, providerId, model, t('chat.settings.modelDefault')))}
      current={model === null ? null : { providerId, model }}
      lead={lead}
      groups={(list, search) => providerGroups(list, needs, search)}
      onPick={onPick}
    />
  );
}

export function CodexModelPicker({ cfg, onSave, testId }: FamilyPickerProps): ReactNode {
  const t = useT();
  return (
    <PairModelPicker
      testId={testId}
      providerId={text(cfg.codex_provider_id)}
      model={text(cfg.codex_provider_model) ?? text(cfg.codex_model)}
      needs={providerNeedsOf('codex')}
      lead={(list) => codexLead(list, t('chat.settings.codexLogin'))}
      onPick={(c) => onSave(codexPatch(c))}
    />
  );
}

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
      needs={providerNeedsOf('opencode')}
      onPick={(c) => onSave(opencodePatch(c))}
    />
  );
}
