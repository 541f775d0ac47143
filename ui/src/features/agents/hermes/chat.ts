// What the chat view asks of Hermes: the setter of its model picker, and the provider pair a
// task made from its draft is created with (stored as the task's Hermes model).
import type { FamilyChat } from '../../../services/families';
import { hermesApi } from './api';
import { optText, setText } from '../../chat/settingsHelpers';

export const hermesChat: FamilyChat = {
  saveTask: (id, cfg, patch) =>
    'hermes_model' in patch
      ? { label: 'set_task_hermes_model', call: () => hermesApi.setTaskModel(id, optText(cfg.hermes_model), optText(cfg.hermes_provider_id), optText(cfg.hermes_provider_model)) }
      : undefined,
  draftProviderPair: (cfg) => ({ providerId: setText(cfg.hermes_provider_id), providerModel: setText(cfg.hermes_provider_model) }),
};
