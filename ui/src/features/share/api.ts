// The share commands, as the share views call them.
import { invoke } from '../../services/api';

export interface ShareConfig {
  serverUrl: string;
  accessKey: string;
}
export interface ShareRecord {
  shareId: string;
  deviceId: string;
  taskId: number;
  workspaceName: string;
  taskTitle: string;
  url: string;
  password: string | null;
  messageCount: number;
  createdAt: number;
  expiresAt: number;
  revokedAt: number | null;
}
export interface ShareToolSummaryPart {
  text: string;
  tone: 'ok' | 'err' | 'muted';
}
export interface ShareToolPayload {
  name: string;
  target?: string;
  summary?: ShareToolSummaryPart[];
  status: 'running' | 'ok' | 'err';
}
export interface ShareMessage {
  role: 'user' | 'assistant' | 'tool';
  text: string;
  tool?: ShareToolPayload;
}

export const shareApi = {
  getConfig: () => invoke<ShareConfig>('share_config_get'),
  setConfig: (config: ShareConfig) => invoke<null>('share_config_set', { config }),
  list: () => invoke<ShareRecord[]>('share_list'),
  clear: (shareId: string) => invoke<null>('share_clear_record', { shareId }),
  revoke: (shareId: string) => invoke<null>('share_revoke', { shareId }),
  create: (args: { taskId: number; workspaceName: string; taskTitle: string; expiresInDays: number; messages: ShareMessage[]; withPassword: boolean }) =>
    invoke<ShareRecord>('share_create', args),
};
