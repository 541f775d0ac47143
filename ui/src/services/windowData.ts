// What the window-wide handlers keep for the feature views: git snapshots, the slash-command
// and file lists, dependency progress, voice, bots, group chats and account usage. Each view
// reads its slice through selectors; the handlers in globalEvents.ts write it.
import { create } from 'zustand';
import type { GroupPending, GroupRuntimeStatus, GroupSegment } from './groupChats';

export interface GitSnapshot {
  enabled?: boolean;
  workingInsertions?: number;
  workingDeletions?: number;
  worktrees?: Array<{ path: string; branch?: string | null; isMain?: boolean }>;
  [k: string]: unknown;
}

export interface DepVersionProgress {
  phase: 'running' | 'done' | 'failed';
  version?: string;
  line?: string;
  percent?: number;
  error?: string;
}

/** One event of an install or update as its card's log keeps it. */
export interface DepInstallEntry {
  phase: string;
  line?: string;
  percent?: number;
  error?: string;
}

export interface WindowData {
  gitByWs: Record<number, GitSnapshot>;
  /** Per workspace, relative paths the backend said do not exist (forgotten on git changes). */
  absentByWs: Record<number, string[]>;
  /** Task whose worktree disappeared; the missing-worktree dialog shows while set. */
  missingWorktreeTaskId: number | null;
  /** Tasks whose bound worktree git no longer lists, by the last reconcile of each. */
  worktreeMissing: Record<number, boolean>;
  slashCommands: unknown[];
  commandsError: string | null;
  workspaceFiles: unknown;
  filesError: string | null;
  detectedClis: Record<string, { found: boolean; resolvedPath: string | null }>;
  depList: unknown;
  depVersions: Record<string, DepVersionProgress>;
  depInstallLogs: Record<string, string[]>;
  /** Per dependency, the events of its running or last failed operation (percent updates overwrite each other). */
  depInstallEntries: Record<string, DepInstallEntry[]>;
  depInstalling: Record<string, boolean>;
  depRestartPrompt: string | null;
  voiceState: unknown;
  voiceModelEvents: Record<string, unknown>;
  voiceTranscript: unknown;
  botConnections: Record<string, string>;
  accountUsage: Record<string, unknown | null>;
  /** A poll round has finished: a login still without an entry could not be read. */
  accountUsagePolled: boolean;
  groupTranscripts: Record<number, unknown[]>;
  groupMemberEvents: Record<number, Array<{ memberId: unknown; event: unknown }>>;
  groupUnread: Record<number, boolean>;
  groupRuntime: Record<number, GroupRuntimeStatus>;
  groupTurnSegments: Record<number, Record<string, GroupSegment[]>>;
  groupPending: Record<number, Record<string, GroupPending | undefined>>;
  dropHighlight: { left: number; top: number; width: number; height: number } | null;
}

export const initialWindowData = (): WindowData => ({
  gitByWs: {},
  absentByWs: {},
  missingWorktreeTaskId: null,
  worktreeMissing: {},
  slashCommands: [],
  commandsError: null,
  workspaceFiles: null,
  filesError: null,
  detectedClis: {},
  depList: null,
  depVersions: {},
  depInstallLogs: {},
  depInstallEntries: {},
  depInstalling: {},
  depRestartPrompt: null,
  voiceState: null,
  voiceModelEvents: {},
  voiceTranscript: null,
  botConnections: {},
  accountUsage: {},
  accountUsagePolled: false,
  groupTranscripts: {},
  groupMemberEvents: {},
  groupUnread: {},
  groupRuntime: {},
  groupTurnSegments: {},
  groupPending: {},
  dropHighlight: null,
});

export const useWindowData = create<WindowData>(() => initialWindowData());

/** Keeps the last `max` entries of a growing list. */
export function appendCapped<T>(list: T[] | undefined, item: T, max = 500): T[] {
  const next = [...(list ?? []), item];
  return next.length > max ? next.slice(next.length - max) : next;
}
