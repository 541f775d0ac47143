// Kimi Code in the group member form: its login's models head the model picker.
import type { MemberChoices } from '../../../services/families';
import { choiceLabel } from '../../chat/Select';
import { loginModels } from '../../group_members/model';

export const kimiMembers: MemberChoices = {
  label: 'Kimi Code',
  permission: 'auto',
  efforts: ['default', 'off', 'minimal', 'low', 'medium', 'high', 'max'],
  permissions: ['default', 'plan', 'auto', 'yolo'].map((value) => ({ value })),
  permissionPhrase: (t, v) => choiceLabel(t, 'kimiMode', v),
  ownModels: loginModels('kimi-oauth', 'Kimi Code'),
};
