// Qoder in the group member form: its login's models head the model picker.
import type { MemberChoices } from '../../../services/families';
import { choiceLabel } from '../../chat/Select';
import { loginModels } from '../../group_members/model';

export const qoderMembers: MemberChoices = {
  label: 'Qoder CLI',
  efforts: ['default', 'low', 'medium', 'high', 'xhigh', 'max'],
  permissions: ['default', 'acceptEdits', 'auto', 'dontAsk', 'bypassPermissions'].map((value) => ({ value })),
  permissionPhrase: (t, v) => choiceLabel(t, 'permission', v),
  ownModels: loginModels('qoder-oauth', 'Qoder CLI'),
};
