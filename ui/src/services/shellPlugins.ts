// The shell's own plug-in calls (window, updater, opener, dialogs, process). They travel over
// the same wire as the application commands but are answered by the shell itself, so a build
// whose shell lacks one rejects the call: every caller here catches and the frame goes on.
import { invoke, subscribe, fireAndForget, type Unsubscribe } from './api';

const call = <T = unknown>(plugin: string, cmd: string, args: Record<string, unknown> = {}) => invoke<T>(`plugin:${plugin}|${cmd}`, args);

/** Attention levels in the form the window plug-in takes: 1 critical, null clears. */
export const ATTENTION_CRITICAL = 1;

export const windowPlugin = {
  minimize: () => call('window', 'minimize'),
  toggleMaximize: () => call('window', 'toggle_maximize'),
  close: () => call('window', 'close'),
  startDragging: () => call('window', 'start_dragging'),
  requestUserAttention: (value: number | null) => call('window', 'request_user_attention', { value }),
};

export interface UpdateInfo {
  version: string;
  body?: string | null;
  notes?: string | null;
  date?: string | null;
}

/** Progress of a download as the updater reports it (one event per step). */
export type DownloadEvent =
  | { event: 'Started'; data: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished'; data?: unknown };

export const UPDATER_PROGRESS_EVENT = 'plugin:updater|progress';

export const updaterPlugin = {
  check: () => call<UpdateInfo | null>('updater', 'check'),
  /** Downloads and stages the update; it takes effect on the next start of the program. */
  downloadAndInstall: () => call('updater', 'download_and_install'),
  onProgress: (h: (e: DownloadEvent) => void): Promise<Unsubscribe> => subscribe(UPDATER_PROGRESS_EVENT, h),
};

export const openerPlugin = {
  openUrl: (url: string) => call('opener', 'open_url', { url }),
  openPath: (path: string) => call('opener', 'open_path', { path }),
  revealItemInDir: (path: string) => call('opener', 'reveal_item_in_dir', { path }),
};

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  defaultPath?: string;
  title?: string;
}

export const dialogPlugin = {
  open: (options: OpenDialogOptions) => call<string | string[] | null>('dialog', 'open', { options }),
  save: (options: { defaultPath?: string; title?: string }) => call<string | null>('dialog', 'save', { options }),
  message: (message: string, options: { title?: string; kind?: 'info' | 'warning' | 'error' } = {}) =>
    call('dialog', 'message', { message, options }),
};

/** The program's own version, as the shell reports it. */
export const appPlugin = {
  version: () => call<string>('app', 'version'),
};

export const processPlugin = {
  restart: () => call('process', 'restart'),
  exit: (code = 0) => call('process', 'exit', { code }),
};

/** Relaunches the program; a shell without the process plug-in reloads the page instead. */
export function relaunch(): void {
  processPlugin.restart().catch((e) => {
    console.error('relaunch failed:', e);
    window.location.reload();
  });
}

/** Window buttons: fire and forget, a missing plug-in only logs. */
export const windowControls = {
  minimize: () => fireAndForget('window minimize', windowPlugin.minimize()),
  toggleMaximize: () => fireAndForget('window toggle_maximize', windowPlugin.toggleMaximize()),
  close: () => fireAndForget('window close', windowPlugin.close()),
};

/**
 * Asks the shell for a path with its native dialog; when the shell cannot (headless, or no
 * dialog plug-in) the in-page prompt answers instead.
 */
export async function pickPath(
  options: OpenDialogOptions,
  fallback: (label: string, initial?: string) => Promise<string | null>,
  label: string,
): Promise<string | null> {
  try {
    const r = await dialogPlugin.open(options);
    if (Array.isArray(r)) return r[0] ?? null;
    return r ?? null;
  } catch (e) {
    console.info('native dialog unavailable, asking in the page:', e);
    return fallback(label, options.defaultPath);
  }
}
