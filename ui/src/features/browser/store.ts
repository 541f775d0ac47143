// The browser tabs of the file panel. A tab's page lives in a child web view that the
// shell lays over the panel; this store keeps what the strip and the toolbar show, and the
// tab is active when the file panel's active id is `browser:{id}`.
import { create } from 'zustand';
import { invoke, errorText } from '../../services/api';
import { useFileTabs } from '../../services/fileTabs';
import { useApp } from '../../services/store';
import { attachWebElement, draftKey, taskKey } from '../chat/store';
import { navigableUrl, parseChannelMessage, type ChannelMessage } from './model';
import { t } from '../../i18n';

export interface BrowserTab {
  id: string;
  url: string;
  title: string;
  /** The child web view exists (made on first show). */
  created: boolean;
  selecting: boolean;
  /** The last refusal or failure, shown as text under the toolbar. */
  error: string | null;
  notice: string | null;
}

interface BrowserTabsState {
  tabs: BrowserTab[];
}

export const useBrowserTabs = create<BrowserTabsState>(() => ({ tabs: [] }));

export const ACTIVE_PREFIX = 'browser:';
export const activeBrowserId = (activeTabId: string | null): string | null =>
  activeTabId && activeTabId.startsWith(ACTIVE_PREFIX) ? activeTabId.slice(ACTIVE_PREFIX.length) : null;

let counter = 0;
/** Tab ids are unique in this page: the label browser-{id} names the child view. */
const newTabId = () => `${Date.now().toString(36)}${(++counter).toString(36)}`;

export function patchTab(id: string, patch: Partial<BrowserTab>): void {
  useBrowserTabs.setState((s) => ({ tabs: s.tabs.map((x) => (x.id === id ? { ...x, ...patch } : x)) }));
}

export const findTab = (id: string) => useBrowserTabs.getState().tabs.find((x) => x.id === id);

/** Opens a tab on `url` and shows it. Returns its id. */
export function openBrowserTab(url = 'about:blank'): string {
  const id = newTabId();
  const tab: BrowserTab = { id, url, title: '', created: false, selecting: false, error: null, notice: null };
  useBrowserTabs.setState((s) => ({ tabs: [...s.tabs, tab] }));
  useFileTabs.setState({ activeTabId: ACTIVE_PREFIX + id });
  useApp.getState().set('filePanelOpen', true);
  return id;
}

export function closeBrowserTab(id: string): void {
  const tab = findTab(id);
  if (tab?.created) void invoke('browser_close', { tabId: id }).catch(() => undefined);
  useBrowserTabs.setState((s) => ({ tabs: s.tabs.filter((x) => x.id !== id) }));
  const files = useFileTabs.getState();
  if (files.activeTabId === ACTIVE_PREFIX + id) {
    const rest = useBrowserTabs.getState().tabs;
    const next = rest.length > 0 ? ACTIVE_PREFIX + rest[rest.length - 1]!.id : (files.tabs[files.tabs.length - 1]?.id ?? null);
    useFileTabs.setState({ activeTabId: next });
  }
}

/** Runs a tab command; a refusal is kept on the tab as text. */
export async function tabCommand(id: string, cmd: string, args: Record<string, unknown> = {}): Promise<boolean> {
  try {
    await invoke(cmd, { tabId: id, ...args });
    patchTab(id, { error: null });
    return true;
  } catch (e) {
    patchTab(id, { error: errorText(e) });
    return false;
  }
}

export async function navigateTab(id: string, url: string): Promise<boolean> {
  const ok = await tabCommand(id, 'browser_navigate', { url });
  if (ok) patchTab(id, { url, notice: null });
  return ok;
}

export async function setSelecting(id: string, on: boolean): Promise<void> {
  if (await tabCommand(id, 'browser_set_select_mode', { on })) patchTab(id, { selecting: on, notice: null });
}

/** Where a picked element goes: the composer of the selected pane. */
function composerKey(): string {
  const s = useApp.getState();
  return s.activeTaskId !== null ? taskKey(s.activeTaskId) : draftKey(s.selectedPaneId);
}

/** Applies one message taken from a tab's page. */
export function applyMessage(id: string, msg: ChannelMessage): void {
  if (msg.t === 'nav') {
    const patch: Partial<BrowserTab> = { url: msg.url };
    if (msg.title !== null) patch.title = msg.title;
    patchTab(id, patch);
  } else if (msg.t === 'el') {
    attachWebElement(composerKey(), msg.payload);
    patchTab(id, { selecting: false, notice: t('browser.picked', { tag: msg.payload.tag }) });
  } else if (navigableUrl(msg.url)) {
    openBrowserTab(msg.url);
  } else {
    patchTab(id, { notice: t('browser.openRefused', { url: msg.url.slice(0, 200) }) });
  }
}

/** Takes the tab's current message, if any, and applies it. */
export async function pullTab(id: string): Promise<void> {
  let answer: unknown;
  try {
    answer = await invoke('browser_pull', { tabId: id });
  } catch (e) {
    patchTab(id, { error: errorText(e) });
    return;
  }
  const msg = parseChannelMessage(answer);
  if (msg) applyMessage(id, msg);
}
