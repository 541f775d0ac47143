// What the chat view asks of dsh: the settings its new task takes, and the event its
// sub-agents' lifecycle records arrive as (they show as the plain sub-agent card).
import type { FamilyChat } from '../../../services/families';
import { dshApi } from './api';
import { setText } from '../../chat/settingsHelpers';

export const dshChat: FamilyChat = {
  inheritDraft: async (id, cfg, step) => {
    // A new dsh task runs the standard preset with full access unless the draft chose otherwise.
    const preset = setText(cfg.dsh_preset) ?? 'standard';
    const permission = setText(cfg.dsh_permission) ?? 'danger-full-access';
    await step('dsh', () => dshApi.setTaskConfig(id, preset, setText(cfg.dsh_model), permission));
  },
  subAgentEvent: 'dsh_sub_agent_lifecycle',
};
