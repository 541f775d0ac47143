// The chat commands, one operation per command.
import { invoke } from '../../services/api';
import type { GroupMessage, GroupRuntimeStatus } from '../../services/groupChats';
import type { GroupMember } from '../group_members/model';

export interface GroupChat {
  id: number;
  workspaceId: number;
  title: string;
  relayLimit: number;
  yolo: boolean;
  autoCompact: boolean;
  compactThreshold: number;
  createdAt: string;
}
export interface RosterEntry {
  groupId: number;
  member: GroupMember;
  position: number;
  lastSeenOrdinal: number;
  hiddenTaskId: number | null;
}
export interface GroupChatView {
  group: GroupChat;
  members: RosterEntry[];
  status: GroupRuntimeStatus;
}

export const groupApi = {
  create: (workspaceId: number, title: string, memberIds: string[]) => invoke<GroupChat>('create_group_chat', { workspaceId, title, memberIds }),
  list: (workspaceId: number) => invoke<GroupChat[]>('list_group_chats', { workspaceId }),
  get: (groupId: number) => invoke<GroupChatView>('get_group_chat', { groupId }),
  roster: (groupId: number) => invoke<RosterEntry[]>('list_group_roster', { groupId }),
  transcript: (groupId: number) => invoke<GroupMessage[]>('get_group_transcript', { groupId }),
  send: (groupId: number, content: string, mentions: string[], mentionAll: boolean) => invoke<GroupMessage>('send_group_message', { groupId, content, mentions, mentionAll }),
  stopCollab: (groupId: number) => invoke<null>('stop_group_collab', { groupId }),
  stopMember: (groupId: number, memberId: string) => invoke<null>('stop_group_member', { groupId, memberId }),
  updateSettings: (groupId: number, relayLimit: number, yolo: boolean, autoCompact: boolean, compactThreshold: number) =>
    invoke<GroupChat>('update_group_settings', { groupId, relayLimit, yolo, autoCompact, compactThreshold }),
  addMember: (groupId: number, memberId: string) => invoke<null>('add_group_chat_member', { groupId, memberId }),
  removeMember: (groupId: number, memberId: string) => invoke<null>('remove_group_chat_member', { groupId, memberId }),
  delete: (groupId: number) => invoke<null>('delete_group_chat', { groupId }),
  resumeTurn: (groupId: number, messageId: number) => invoke<null>('resume_group_turn', { groupId, messageId }),
  members: () => invoke<GroupMember[]>('list_group_members'),
  respondPermission: (taskId: number, requestId: string, behavior: string) => invoke<null>('respond_permission', { taskId, requestId, behavior }),
};
