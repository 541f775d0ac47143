// Claude Code in the group member form: its tiers head the model picker, and only providers
// with an Anthropic address serve it.
import type { MemberChoices } from '../../../services/families';
import { choiceLabel } from '../../chat/Select';
import { CLAUDE_MODELS } from './ChatSelectors';

export const claudeMembers: MemberChoices = {
  label: 'Claude Code',
  permissionPhrase: (t, v) => choiceLabel(t, 'permission', v),
  ownModels: () => CLAUDE_MODELS.map((model) => ({ group: 'Claude', model, providerId: '' })),
  takesProvider: (p) => typeof p.anthropicBaseUrl === 'string' && p.anthropicBaseUrl.trim() !== '',
};
