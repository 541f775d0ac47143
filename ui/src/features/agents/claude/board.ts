// Claude Code's plain selectors in a board card's agent settings; the shared fields carry them to the task.
import type { CardAgent } from '../../../services/families';
import { phrasedAs } from '../../board/agent';
import { EFFORTS, PERMISSION_MODES } from '../../chat/settingsHelpers';
import { CLAUDE_MODELS } from './ChatSelectors';

export const claudeCard: CardAgent = {
  fields: [
    { key: 'model', label: 'model', options: CLAUDE_MODELS, unset: 'opus' },
    { key: 'effort', label: 'effort', options: EFFORTS, unset: 'max', phrase: phrasedAs('effort') },
    { key: 'permission_mode', label: 'permission', options: PERMISSION_MODES, unset: 'bypassPermissions', phrase: phrasedAs('permission') },
  ],
};
