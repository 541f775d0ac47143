// The backend's bot commands and events, as the bots dialog calls them.
import { botLoginTopic, invoke, subscribe } from '../../services/api';

export type BotKind = 'wechat' | 'feishu';
export type Granularity = 'standard' | 'full';

export interface BotRecord {
  id: string;
  kind: BotKind;
  name: string;
  enabled: boolean;
  bound: boolean;
  sortOrder: number;
  replyGranularity: Granularity;
}

/** One report of a running login on bot/login/<botId>. */
export interface BotLoginEvent {
  state?: unknown;
  qr?: unknown;
  message?: unknown;
}

export const botsApi = {
  list: () => invoke<BotRecord[]>('list_bots'),
  create: (kind: BotKind) => invoke<BotRecord>('create_bot', { kind }),
  rename: (id: string, name: string) => invoke<null>('rename_bot', { id, name }),
  setEnabled: (id: string, enabled: boolean) => invoke<null>('set_bot_enabled', { id, enabled }),
  setGranularity: (id: string, granularity: Granularity) => invoke<null>('set_bot_granularity', { id, granularity }),
  unbind: (id: string) => invoke<null>('unbind_bot', { id }),
  remove: (id: string) => invoke<null>('delete_bot', { id }),
  startLogin: (id: string) => invoke<null>('start_bot_login', { id }),
  activationCode: (id: string) => invoke<{ code: string; expiresAt: number }>('bot_activation_code', { id }),
  onLogin: (id: string, h: (e: BotLoginEvent) => void) => subscribe<BotLoginEvent>(botLoginTopic(id), h),
  onChanged: (h: () => void) => subscribe('bot/changed', () => h()),
};
