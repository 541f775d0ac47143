// The terminal and terminal-mode commands and events.
import { invoke, subscribe, terminalExitTopic, terminalStdoutTopic, type Unsubscribe } from '../../services/api';

export interface TerminalInfo {
  id: string;
  ws_id: number;
  cwd: string;
  shell: string;
  status: { kind: string };
  created_at_ms: number;
}

export const terminalSpawn = (wsId: number, cwd: string, cols: number, rows: number) =>
  invoke<TerminalInfo>('terminal_spawn', { wsId, cwd, cols, rows });
export const terminalWrite = (id: string, dataBase64: string) => invoke<null>('terminal_write', { id, dataBase64 });
export const terminalResize = (id: string, cols: number, rows: number) => invoke<null>('terminal_resize', { id, cols, rows });
export const terminalKill = (id: string) => invoke<null>('terminal_kill', { id });

export const taskTuiAttach = (taskId: number) =>
  invoke<{ alive: boolean; terminalId: string | null; permissionDegraded: boolean }>('task_tui_attach', { taskId });
export const taskTuiStart = (taskId: number, cols: number, rows: number) =>
  invoke<{ terminalId: string; permissionDegraded: boolean }>('task_tui_start', { taskId, cols, rows });
export const taskTuiDetach = (taskId: number) => invoke<null>('task_tui_detach', { taskId });
export const taskTuiStop = (taskId: number) => invoke<null>('task_tui_stop', { taskId });

export const onTerminalStdout = (id: string, h: (p: { data_base64: string }) => void): Promise<Unsubscribe> =>
  subscribe(terminalStdoutTopic(id), h);
export const onTerminalExit = (id: string, h: (p: { code: number | null }) => void): Promise<Unsubscribe> =>
  subscribe(terminalExitTopic(id), h);
