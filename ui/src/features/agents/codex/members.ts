// Codex in the group member form: its login's models head the model picker.
import type { MemberChoices } from '../../../services/families';
import { loginModels } from '../../group_members/model';

export const codexMembers: MemberChoices = {
  label: 'Codex CLI',
  permission: 'auto',
  efforts: ['minimal', 'low', 'medium', 'high', 'xhigh'],
  permissions: [
    { value: 'readOnly', labelKey: 'settings.groupMembers.perm.codex.readOnly' },
    { value: 'auto', labelKey: 'settings.groupMembers.perm.codex.auto' },
    { value: 'fullAccess', labelKey: 'settings.groupMembers.perm.codex.fullAccess' },
  ],
  ownModels: loginModels('codex-oauth', 'Codex CLI'),
};
