// Codex's plain selectors in a board card's agent settings, and its setters for the card's task.
import type { CardAgent } from '../../../services/families';
import { keyValue, phrasedAs, text } from '../../board/agent';
import { codexApi } from './api';
import { phraseWithValue } from '../../chat/Select';
import { CODEX_APPROVALS, CODEX_EFFORTS } from './ChatSelectors';

export const codexCard: CardAgent = {
  fields: [
    { key: 'codex_effort', label: 'effort', options: CODEX_EFFORTS, unset: 'medium', phrase: phrasedAs('effort') },
    { key: 'codex_approval', label: 'approval', options: CODEX_APPROVALS, unset: 'auto', phrase: (t, v) => phraseWithValue(t(`chat.settings.approval.${v}`), v) },
  ],
  apply: async (taskId, cfg) => {
    await codexApi.updateConfig(taskId, keyValue('codex', cfg, 'codex_effort'), keyValue('codex', cfg, 'codex_approval'));
    await codexApi.updateModel(taskId, text(cfg.codex_model), text(cfg.codex_provider_id), text(cfg.codex_provider_model));
  },
};
