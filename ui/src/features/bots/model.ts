// The bots dialog's rules that need no screen: which texts a bot's state shows, what a login
// report means, and whether an edited name is worth sending.
import type { BotKind, BotRecord } from './api';

/** The name the store gives every new bot; the dialog shows it in the window's language. */
export const STORED_DEFAULT_NAME = '新机器人';

export type LoginState = 'wait' | 'scaned' | 'confirmed' | 'expired' | 'error';
const LOGIN_STATES: readonly string[] = ['wait', 'scaned', 'confirmed', 'expired', 'error'];

export const readLoginState = (v: unknown): LoginState | null =>
  typeof v === 'string' && LOGIN_STATES.includes(v) ? (v as LoginState) : null;

/** A login still waiting for the phone: starting another one is pointless. */
export const loginBusy = (s: LoginState | null | undefined): boolean => s === 'wait' || s === 'scaned';

/** The QR code shows only while it can still be scanned. */
export const showsQr = (s: LoginState, qr: string | null): boolean => qr !== null && qr !== '' && s !== 'expired' && s !== 'error';

export type ConnectionTone = 'on' | 'pending' | 'off';

/** A Feishu connection state as a tone and the key of its label. */
export function connectionLook(state: string | undefined): { tone: ConnectionTone; key: string } {
  if (state === 'connected') return { tone: 'on', key: 'bots.conn.connected' };
  if (state === 'reconnecting') return { tone: 'pending', key: 'bots.conn.reconnecting' };
  return { tone: 'off', key: 'bots.conn.disconnected' };
}

/** The list row's dot: Feishu by its connection, WeChat lit when bound and enabled. */
export function rowDot(bot: BotRecord, connection: string | undefined): { tone: ConnectionTone; key: string | null } {
  if (bot.kind === 'feishu') return connectionLook(connection);
  return { tone: bot.bound && bot.enabled ? 'on' : 'off', key: null };
}

/** The header's status line. */
export function statusKey(bot: BotRecord, connection: string | undefined): string {
  if (bot.kind === 'feishu') return connectionLook(connection).key;
  return bot.bound ? 'bots.conn.connected' : 'bots.status.unbound';
}

export const kindLabelKey = (k: BotKind): string => (k === 'feishu' ? 'bots.kind.feishu' : 'bots.kind.wechat');

export const shownName = (bot: BotRecord, localDefault: string): string => (bot.name === STORED_DEFAULT_NAME ? localDefault : bot.name);

/**
 * The name to send after an edit: trimmed, and only when something is left and it differs
 * from both what is stored and what was shown; null sends nothing.
 */
export function renameTarget(bot: BotRecord, shown: string, edited: string): string | null {
  const name = edited.trim();
  if (name === '' || name === bot.name || name === shown) return null;
  return name;
}

/** The list after a load, keeping the selection where it still exists, else the first bot. */
export function pickSelection(list: readonly BotRecord[], selected: string | null): string | null {
  if (selected !== null && list.some((b) => b.id === selected)) return selected;
  return list[0]?.id ?? null;
}
