// The member library's four commands.
import { invoke } from '../../services/api';
import type { GroupMember, MemberFields } from './model';

export const membersApi = {
  list: () => invoke<GroupMember[]>('list_group_members'),
  create: (f: MemberFields) => invoke<GroupMember>('create_group_member', { ...f }),
  update: (id: string, f: MemberFields) => invoke<GroupMember>('update_group_member', { id, ...f }),
  remove: (id: string) => invoke<null>('delete_group_member', { id }),
};
