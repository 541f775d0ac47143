// Pi's permission modes for a group member; the form does not offer Pi to new members.
import type { MemberChoices } from '../../../services/families';

export const piMembers: MemberChoices = {
  permissions: [
    { value: 'default', labelKey: 'selectorBar.perm.pi.default' },
    { value: 'plan', labelKey: 'selectorBar.perm.pi.plan' },
    { value: 'bypassPermissions', labelKey: 'selectorBar.perm.pi.bypassPermissions' },
  ],
};
