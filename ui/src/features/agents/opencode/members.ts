// OpenCode in the group member form.
import type { MemberChoices } from '../../../services/families';
import { choiceLabel } from '../../chat/Select';

export const opencodeMembers: MemberChoices = {
  label: 'OpenCode CLI',
  permission: 'auto',
  efforts: ['default', 'minimal', 'low', 'medium', 'high', 'xhigh'],
  permissions: [{ value: 'auto' }, { value: 'ask' }],
  permissionPhrase: (t, v) => choiceLabel(t, 'opencodePermission', v),
};
