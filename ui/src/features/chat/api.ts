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
  // Settings of the task.
  updateTaskConfig: (a: { taskId: number; model: string; effort: string; permissionMode: string; cliKind: string | null; providerId: string | null; providerModel: string | null }) =>
    invoke<Task>('update_task_config', { ...a }),
  updateCodexModel: (taskId: number, model: string | null, providerId: string | null, providerModel: string | null) =>
    invoke<Task>('update_task_codex_model', { taskId, model, providerId, providerModel }),
  updateOpencodeModel: (taskId: number, model: string | null, providerId: string | null, providerModel: string | null) =>
    invoke<Task>('update_task_opencode_model', { taskId, model, providerId, providerModel }),
  updateCodexConfig: (taskId: number, effort: string, approval: string) => invoke<Task>('update_task_codex_config', { taskId, effort, approval }),
  updateOpencodeEffort: (taskId: number, effort: string) => invoke<Task>('update_task_opencode_effort', { taskId, effort }),
  updateOpencodePermission: (taskId: number, permission: string | null) => invoke<Task>('update_task_opencode_permission', { taskId, permission }),
  setQoderModel: (taskId: number, model: string | null) => invoke<Task>('set_task_qoder_model', { taskId, model }),
  setQoderEffort: (taskId: number, effort: string) => invoke<Task>('set_task_qoder_effort', { taskId, effort }),
  setQoderPermission: (taskId: number, permission: string) => invoke<Task>('set_task_qoder_permission', { taskId, permission }),
  setQoderContextWindow: (taskId: number, contextWindow: number | null) => invoke<Task>('set_task_qoder_context_window', { taskId, contextWindow }),
  setTaskPiConfig: (taskId: number, provider: string | null, model: string | null, thinking: string | null) =>
    invoke<Task>('set_task_pi_config', { taskId, provider, model, thinking }),
  updateKimiModel: (taskId: number, model: string | null) => invoke<Task>('update_task_kimi_model', { taskId, model }),
  updateKimiMode: (taskId: number, mode: string | null) => invoke<Task>('update_task_kimi_mode', { taskId, mode }),
  updateKimiThinking: (taskId: number, thinking: string | null) => invoke<Task>('update_task_kimi_thinking', { taskId, thinking }),
  setTaskHermesModel: (taskId: number, model: string | null, providerId: string | null, providerModel: string | null) =>
    invoke<Task>('set_task_hermes_model', { taskId, model, providerId, providerModel }),
  piThinkingLevels: (taskId: number | null) => invoke<string[]>('pi_thinking_levels', { taskId }),
  setTaskDshConfig: (taskId: number, preset: string, model: string | null, permission: string) =>
    invoke<Task>('set_task_dsh_config', { taskId, preset, model, permission }),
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
