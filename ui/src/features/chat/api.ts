// The commands the chat view calls, beside the frame's `api`. Each is a plain pass-through that
// resolves with the command's JSON result or rejects with the backend's error text.
import { invoke } from '../../services/api';
import type { Task } from '../../services/types';
import type { DisplaySegment, MessagePart } from './segments';
import type { Usage, WorkflowRun } from './model';

export interface GitFileChange {
  path: string;
  status: string;
  insertions: number;
  deletions: number;
  isUntracked: boolean;
}

export interface CreateTaskArgs {
  workspaceId: number;
  title: string;
  model: string;
  effort: string;
  permissionMode: string;
  cliKind: string;
  providerId: string | null;
  providerModel: string | null;
}

export const chatApi = {
  createTask: (a: CreateTaskArgs) => invoke<Task>('create_task', { ...a }),
  loadHistory: (taskId: number) => invoke<unknown[]>('load_history', { taskId }),
  sendMessage: (taskId: number, parts: MessagePart[], displaySegments: DisplaySegment[], userOrdinal: number | null) =>
    invoke<void>('send_message', { taskId, parts, displaySegments, userOrdinal }),
  stopTask: (taskId: number) => invoke<void>('stop_task', { taskId }),
  interruptTask: (taskId: number) => invoke<void>('interrupt_task', { taskId }),
  respondPermission: (taskId: number, requestId: string, behavior: string, extra: { message?: string | null; planNextMode?: string | null; optionId?: string | null } = {}) =>
    invoke<void>('respond_permission', { taskId, requestId, behavior, message: extra.message ?? null, planNextMode: extra.planNextMode ?? null, optionId: extra.optionId ?? null }),
  answerQuestion: (taskId: number, requestId: string, questions: unknown, answers: unknown) =>
    invoke<void>('answer_question', { taskId, requestId, questions, answers }),
  discussQuestion: (taskId: number, requestId: string, questions: unknown, selected: unknown) =>
    invoke<void>('discuss_question', { taskId, requestId, questions, selected }),
  /** The prompts the task's agent waits on, each as the display event that announced it. */
  pendingInteractions: (taskId: number) => invoke<unknown[]>('list_pending_interactions', { taskId }),
  // Settings of the task.
  updateTaskConfig: (a: { taskId: number; model: string; effort: string; permissionMode: string; cliKind: string | null; providerId: string | null; providerModel: string | null }) =>
    invoke<Task>('update_task_config', { ...a }),
  setTaskPinned: (taskId: number, pinned: boolean) => invoke<Task>('set_task_pinned', { taskId, pinned }),
  markTaskUnread: (taskId: number, unread: boolean) => invoke<void>('mark_task_unread', { taskId, unread }),
  setTaskArchived: (taskId: number, archived: boolean) => invoke<Task>('set_task_archived', { taskId, archived }),
  // Fork, edit and resend, checkpoints.
  forkToNewSession: (taskId: number, throughUserOrdinal: number) => invoke<Task>('fork_task_to_new_session', { taskId, throughUserOrdinal }),
  forkAtUserMessage: (taskId: number, userMessageIndex: number) => invoke<void>('fork_session_at_user_message', { taskId, userMessageIndex }),
  checkpointOrdinals: (taskId: number) => invoke<number[]>('list_code_checkpoint_ordinals', { taskId }),
  checkpointDiffFiles: (taskId: number, userOrdinal: number) => invoke<GitFileChange[]>('code_checkpoint_diff_files', { taskId, userOrdinal }),
  checkpointFileDiff: (taskId: number, userOrdinal: number, path: string) => invoke<string>('code_checkpoint_file_diff', { taskId, userOrdinal, path }),
  restoreCheckpoint: (taskId: number, userOrdinal: number) => invoke<void>('restore_code_checkpoint', { taskId, userOrdinal }),
  // Runs, usage, send targets.
  workflowRuns: (taskId: number) => invoke<WorkflowRun[]>('reconstruct_workflow_runs', { taskId }),
  workflowAgentTranscript: (taskId: number, agentId: string) => invoke<unknown[]>('read_workflow_agent_transcript', { taskId, agentId }),
  lastUsage: (taskId: number) => invoke<Usage | null>('task_last_usage', { taskId }),
  resolveSendTarget: (taskId: number, to: string) => invoke<string | null>('resolve_send_message_target', { taskId, to }),
  // Composer sources.
  listCommands: (workspaceId: number | null, worktreePath: string | null, cli: string, taskId: number | null) =>
    invoke<unknown[]>('list_commands', { workspaceId, worktreePath, cli, taskId }),
  listFiles: (workspaceId: number | null, worktreePath: string | null) => invoke<unknown>('list_files', { workspaceId, worktreePath }),
  readFileBase64: (absPath: string) => invoke<{ mime: string; dataBase64: string; bytes: number }>('read_file_base64', { absPath }),
  saveClipboardFile: (name: string, bytes: number[]) => invoke<string>('save_clipboard_file', { name, bytes }),
};
