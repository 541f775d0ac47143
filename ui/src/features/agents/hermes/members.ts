// Hermes in the group member form: the task bar's plain efforts and permission modes.
import type { MemberChoices } from '../../../services/families';
import { choiceLabel } from '../../chat/Select';

export const hermesMembers: MemberChoices = {
  label: 'Hermes',
  permissionPhrase: (t, v) => choiceLabel(t, 'permission', v),
};
