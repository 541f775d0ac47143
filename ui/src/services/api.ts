// Command calls and event subscriptions: the only way from the page to the backend.
// Every method is a plain pass-through (no retry, no time-out, no error mapping): it
// resolves with the command's JSON result or rejects with the backend's error text.
import { Bridge, ipcUrl } from './ipc';
import { launchSecret } from './launchSecret';
import type { Task, Workspace, NewTaskConfig, BootstrapConfig, DisplayEvent, TaskStatusEvent } from './types';
import { t } from '../i18n';
import { inWindowLanguage } from './backendTexts';

let bridge: Bridge | null = null;

export function getBridge(): Bridge {
  if (!bridge) {
    bridge = new Bridge({ url: ipcUrl(window.location, launchSecret()), lostText: () => t('shell.connectionLost') });
    bridge.start();
  }
  return bridge;
}

/** Replaces the wire (tests hand in a bridge over a fake socket). */
export function setBridge(b: Bridge | null): void {
  bridge = b;
}

const afterCall = new Map<string, Array<() => void>>();

/**
 * Runs `fn` whenever one of `cmds` has been answered, success or failure (a refused edit may
 * still have changed something): the way a service learns that what it holds went stale.
 */
export function afterCommands(cmds: readonly string[], fn: () => void): void {
  for (const c of cmds) afterCall.set(c, [...(afterCall.get(c) ?? []), fn]);
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const p = getBridge().invoke<T>(cmd, args);
  const after = afterCall.get(cmd);
  if (after) {
    const done = () => after.forEach((fn) => fn());
    p.then(done, done);
  }
  return p;
}

export type Unsubscribe = () => void;

export function subscribe<P = unknown>(event: string, handler: (payload: P) => void): Promise<Unsubscribe> {
  try {
    return Promise.resolve(getBridge().listen(event, handler as (p: unknown) => void));
  } catch (e) {
    return Promise.reject(e);
  }
}

/** Runs `fn` each time the wire is back after it was lost; not at the first connection. */
export function onReconnect(fn: () => void): Unsubscribe {
  let lost = false;
  return getBridge().onState((s) => {
    if (s === 'closed') lost = true;
    else if (s === 'open' && lost) {
      lost = false;
      fn();
    }
  });
}

/** Subscribes a handler to every event whose name starts with `prefix`; it gets the name too. */
export function subscribePrefix(prefix: string, handler: (event: string, payload: unknown) => void): Unsubscribe {
  return getBridge().listenPrefix(prefix, handler);
}

/** The error text of a rejected call as the backend wrote it, whatever form it took. */
export function rawErrorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

/** A failure as the window shows it: a known backend text in the window's language. */
export function errorText(e: unknown): string {
  return typeof e === 'string' || e instanceof Error ? inWindowLanguage(rawErrorText(e)) : String(e);
}

/**
 * A URL through which the page can load a local file: the shell's authenticated asset route,
 * which serves only files under the folders the backend allowed.
 */
export function convertFileSrc(filePath: string): string {
  const token = launchSecret();
  return `/asset?path=${encodeURIComponent(filePath)}` + (token ? `&token=${encodeURIComponent(token)}` : '');
}

// Per-id event names.
export const eventTopic = (taskId: number | string) => `event/${taskId}`;
export const depInstallTopic = (id: string) => `dep/install/${id}`;
export const depVersionTopic = (id: string) => `dep/version/${id}`;
export const groupChatTopic = (groupId: number | string) => `groupchat/${groupId}`;
export const groupChatTranscriptTopic = (groupId: number | string) => `groupchat_transcript/${groupId}`;
export const terminalStdoutTopic = (terminalId: number | string) => `terminal://stdout/${terminalId}`;
export const terminalExitTopic = (terminalId: number | string) => `terminal://exit/${terminalId}`;
export const botLoginTopic = (botId: number | string) => `bot/login/${botId}`;
export const hermesComponentTopic = (id: number | string) => `hermes/component/${id}`;
export const bgTaskChangedTopic = 'bgtask/changed';
export const openWithTopic = 'open-with-files-available';

// Named wrappers for the window-wide events.
export const onTaskEvent = (taskId: number, h: (e: DisplayEvent) => void) => subscribe(eventTopic(taskId), h);
export const onTaskStatusGlobal = (h: (e: TaskStatusEvent) => void) => subscribe('task/status', h);
export const onTaskCreatedGlobal = (h: (e: { workspaceId: number }) => void) => subscribe('task/created', h);
export const onTaskTui = (h: (e: { taskId: number; state: string; terminalId: string | null; permissionDegraded?: boolean }) => void) =>
  subscribe('task/tui', h);
export const onBgTaskChangedGlobal = (h: (e: unknown) => void) => subscribe(bgTaskChangedTopic, h);
export const onBotUserMessageGlobal = (h: (e: { taskId: number; text: string }) => void) => subscribe('bot/user_message', h);
export const onAppUserMessage = (h: (e: { taskId: number; displaySegments: unknown[] }) => void) => subscribe('app/user_message', h);
export const subscribeBotConnection = (h: (e: { botId: number; state: string }) => void) => subscribe('bot/connection', h);
export const onGitChanged = (h: (e: { wsId: number; snapshot: unknown }) => void) => subscribe('git/changed', h);
export const onCodexRelayModelMismatch = (h: (e: { providerName: string; requestedModel: string; actualModel: string }) => void) =>
  subscribe('codex/relay-model-mismatch', h);
export const onDepInstall = (id: string, h: (e: unknown) => void) => subscribe(depInstallTopic(id), h);
export const onDepVersion = (id: string, h: (e: unknown) => void) => subscribe(depVersionTopic(id), h);
export const onVoiceModelEvent = (h: (e: unknown) => void) => subscribe('voice/model', h);
export const onVoiceState = (h: (e: unknown) => void) => subscribe('voice/state', h);
export const onVoiceTranscript = (h: (e: unknown) => void) => subscribe('voice/transcript', h);
export const onScheduleChanged = (h: (e: { taskId: number }) => void) => subscribe('schedule/changed', h);
export const onScheduleFired = (h: (e: { taskId: number; displaySegments: unknown[] }) => void) => subscribe('schedule/fired', h);
export const onBridgeStatus = (h: (e: unknown) => void) => subscribe('bridge/status', h);
export const onBoardChanged = (h: (cardId: unknown) => void) =>
  subscribe<{ cardId: unknown }>('board/changed', (p) => h(p?.cardId));
export const onOpenWithFiles = (h: (paths: string[] | null) => void) => subscribe(openWithTopic, h);
export const onOpenFilesChanged = (h: (paths: string[]) => void) => subscribe('openfiles/changed', h);
export const onCommandsChanged = (h: (e: { cli: string; commands: unknown[] }) => void) => subscribe('commands/changed', h);
export const onFilesChanged = (h: (e: unknown) => void) => subscribe('files/changed', h);

/**
 * Subscribes for the life of a component: a subscription that completes after disposal is
 * dropped at once. Returns the disposer.
 */
export function subscribeWhileMounted(name: string, start: () => Promise<Unsubscribe>): () => void {
  let disposed = false;
  let unsub: Unsubscribe | null = null;
  start().then(
    (u) => {
      if (disposed) u();
      else unsub = u;
    },
    (e) => console.error(`${name} failed:`, e),
  );
  return () => {
    disposed = true;
    unsub?.();
  };
}

/** Attaches a handler that only logs, for calls nobody waits on. */
export function fireAndForget(label: string, p: Promise<unknown>): void {
  p.catch((e) => console.error(`${label} failed:`, e));
}

export interface CliStatus {
  kind: string;
  resolvedPath: string | null;
  found: boolean;
  manualOverride: string | null;
}

export interface EnvVar {
  key: string;
  value: string;
}

export interface ExampleWorkspaceAnswer {
  path?: string | null;
}

// The commands this frame calls. Feature views add their own groups beside these.
export const api = {
  invoke,
  // Workspaces and tasks
  listWorkspaces: () => invoke<Workspace[]>('list_workspaces'),
  openWorkspace: (path: string) => invoke<Workspace>('open_workspace', { path }),
  reorderWorkspaces: (orderedIds: number[]) => invoke<void>('reorder_workspaces', { orderedIds }),
  removeWorkspace: (workspaceId: number) => invoke<void>('remove_workspace', { workspaceId }),
  ensureDefaultWorkspace: () => invoke<Workspace>('ensure_default_workspace'),
  getExampleWorkspacePath: () => invoke<string | null>('get_example_workspace_path'),
  listTasks: (workspaceId: number) => invoke<Task[]>('list_tasks', { workspaceId }),
  listGroupChats: (workspaceId: number) => invoke<unknown[]>('list_group_chats', { workspaceId }),
  markTaskUnread: (taskId: number, unread: boolean) => invoke<void>('mark_task_unread', { taskId, unread }),
  setTaskArchived: (taskId: number, archived: boolean) => invoke<Task>('set_task_archived', { taskId, archived }),
  setTaskPinned: (taskId: number, pinned: boolean) => invoke<Task>('set_task_pinned', { taskId, pinned }),
  renameTask: (taskId: number, title: string) => invoke<Task>('rename_task', { taskId, title }),
  setTaskWorktree: (taskId: number, worktreePath: string | null) => invoke<Task>('set_task_worktree', { taskId, worktreePath }),
  migrateOpencodeSession: (taskId: number, newDir: string) => invoke<Task>('migrate_opencode_session', { taskId, newDir }),
  reconcileTaskWorktree: (taskId: number) =>
    invoke<{ task: Task; worktreeStatus: 'ok' | 'missing' | 'none' }>('reconcile_task_worktree', { taskId }),
  deleteTask: (taskId: number) => invoke<void>('delete_task', { taskId }),
  sendMessage: (taskId: number, parts: unknown[], displaySegments: unknown[], userOrdinal: number | null = null) =>
    invoke<void>('send_message', { taskId, parts, displaySegments, userOrdinal }),
  // Task configuration
  getCliKind: () => invoke<string>('get_cli_kind'),
  getNewTaskConfig: () => invoke<NewTaskConfig>('get_new_task_config'),
  getCodeCheckpointsEnabled: () => invoke<boolean>('get_code_checkpoints_enabled'),
  getWindowPrefs: () => invoke<unknown>('get_window_prefs'),
  setWindowPrefs: (changes: Record<string, string | null>, replace = false) => invoke<null>('set_window_prefs', { changes, replace }),
  setCodeCheckpointsEnabled: (value: boolean) => invoke<void>('set_code_checkpoints_enabled', { value }),
  getAccountUsageEnabled: () => invoke<boolean>('get_account_usage_enabled'),
  setAccountUsageEnabled: (value: boolean) => invoke<void>('set_account_usage_enabled', { value }),
  cliStatus: (kind: string) => invoke<CliStatus>('cli_status', { kind }),
  getCliPath: (kind: string) => invoke<string | null>('get_cli_path', { kind }),
  setCliPath: (kind: string, value: string | null) => invoke<void>('set_cli_path', { kind, value }),
  getEnvVars: () => invoke<EnvVar[]>('get_env_vars'),
  setEnvVars: (list: EnvVar[]) => invoke<void>('set_env_vars', { list }),
  getAutoArchiveConfig: () => invoke<{ enabled: boolean; count: number; unit: string }>('get_auto_archive_config'),
  setAutoArchiveConfig: (config: { enabled: boolean; count: number; unit: string }) =>
    invoke<void>('set_auto_archive_config', { config }),
  autoArchiveTasks: (count: number, unit: string, excludeIds: number[]) =>
    invoke<Task[]>('auto_archive_tasks', { count, unit, excludeIds }),
  applyDataDirChange: (newPath: string) => invoke<{ migratedBytes: number; newPath: string }>('apply_data_dir_change', { newPath }),
  openInExplorer: (wsId: number, relPath: string, worktreePath: string | null) =>
    invoke<void>('open_in_explorer', { wsId, relPath, worktreePath }),
  bootstrap: {
    getConfig: () => invoke<BootstrapConfig>('get_bootstrap_config'),
  },
  openWith: {
    takePending: () => invoke<string[] | null>('take_pending_open_files'),
  },
  listCommands: (workspaceId: number | null, worktreePath: string | null, cli: string, taskId: number | null) =>
    invoke<unknown[]>('list_commands', { workspaceId, worktreePath, cli, taskId }),
  listFiles: (workspaceId: number | null, worktreePath: string | null) => invoke<unknown>('list_files', { workspaceId, worktreePath }),
  refreshFiles: (workspaceId: number | null, worktreePath: string | null) => invoke<unknown>('refresh_files', { workspaceId, worktreePath }),
  schedules: {
    listForTask: (taskId: number) => invoke<unknown[]>('list_task_schedules', { taskId }),
    listAll: () => invoke<unknown[]>('list_all_schedules'),
  },
  bots: {
    connectionStates: () => invoke<Record<string, string>>('bot_connection_states'),
  },
  deps: {
    list: () => invoke<unknown>('dep_list'),
  },
  fs: {
    statPath: (absPath: string) => invoke<{ exists: boolean; isFile: boolean }>('stat_path', { absPath }),
    locateInWorkspaces: (absPath: string) => invoke<{ wsId: number; relPath: string } | null>('locate_in_workspaces', { absPath }),
    openFilesWatchSet: (paths: string[]) => invoke<void>('open_files_watch_set', { paths }),
    readTextAbs: (absPath: string) => invoke<{ text: string }>('read_text_abs', { absPath }),
  },
  search: {
    deep: (query: string, includeArchived: boolean) => invoke<{ hits: unknown[]; truncated: boolean }>('deep_search', { query, includeArchived }),
  },
  git: {
    refresh: (workspaceId: number, worktreePath: string | null) => invoke<unknown>('git_refresh', { workspaceId, worktreePath }),
    worktreeList: (workspaceId: number) => invoke<Array<{ path: string; branch: string | null; isMain: boolean }>>(
      'git_worktree_list',
      { workspaceId },
    ),
  },
  usage: {
    oauthStatus: (providerId: string) => invoke<{ loggedIn: boolean }>('provider_oauth_status', { providerId }),
    oauthUsage: (providerId: string) => invoke<unknown>('provider_oauth_usage', { providerId }),
  },
  share: {
    list: () => invoke<Array<{ expiresAt?: number | null }>>('share_list'),
  },
  keepalive: {
    getEnabled: () => invoke<boolean>('keepalive_get_enabled'),
    setEnabled: (enabled: boolean) => invoke<void>('keepalive_set_enabled', { enabled }),
  },
  voice: {
    available: () => invoke<boolean>('voice_available'),
    getSettings: () => invoke<unknown>('get_voice_settings'),
  },
};

export type Api = typeof api;
