// Pi's plain selectors in a board card's agent settings (its model has a picker of its own), and
// its setter for the card's task.
import type { CardAgent } from '../../../services/families';
import { phrasedAs, text } from '../../board/agent';
import { piApi } from './api';
import { PI_PERMISSION_MODES, PI_THINKING_LEVELS } from './ChatSelectors';

/** "default" of a thinking level stands for no level of the card's own. */
const NO_LEVEL = 'default';

export const piCard: CardAgent = {
  fields: [
    { key: 'pi_thinking', label: 'effort', options: [NO_LEVEL, ...PI_THINKING_LEVELS], unset: NO_LEVEL, phrase: phrasedAs('effort'), cleared: NO_LEVEL },
    { key: 'permission_mode', label: 'permission', options: PI_PERMISSION_MODES, unset: 'default', phrase: phrasedAs('permission') },
  ],
  apply: async (taskId, cfg) => {
    await piApi.setTaskConfig(taskId, text(cfg.pi_provider), text(cfg.pi_model), text(cfg.pi_thinking));
  },
};
