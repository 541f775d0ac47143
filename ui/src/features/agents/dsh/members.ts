// DeepSeek Harness's permission modes for a group member; the form does not offer it to new members.
import type { MemberChoices } from '../../../services/families';

export const dshMembers: MemberChoices = {
  permission: 'danger-full-access',
  permissions: [
    { value: 'read-only', labelKey: 'selectorBar.dsh.perm.readOnly' },
    { value: 'workspace-write', labelKey: 'selectorBar.dsh.perm.workspaceWrite' },
    { value: 'danger-full-access', labelKey: 'selectorBar.dsh.perm.fullAccess' },
  ],
};
