// The schedule commands. The lists reach the window also through the frame's events.
import { invoke } from '../../services/api';

export type ScheduleSpec =
  | { kind: 'after_duration'; seconds: number }
  | { kind: 'at_datetime'; epochMs: number }
  | { kind: 'every_interval'; seconds: number }
  | { kind: 'cron'; expr: string };

export interface TaskSchedule {
  id: number;
  taskId: number;
  spec: ScheduleSpec;
  label: string;
  enabled: boolean;
  nextFireAt: number;
  createdAt: number;
  lastFiredAt: number | null;
}

export interface SchedulePreview {
  nextFireAt: number | null;
  upcoming: number[];
  error: string | null;
}

export const previewSchedule = (spec: ScheduleSpec) => invoke<SchedulePreview>('preview_schedule', { spec });
export const createSchedule = (taskId: number, spec: ScheduleSpec, label: string, parts: unknown[], displaySegments: unknown[]) =>
  invoke<TaskSchedule>('create_schedule', { taskId, spec, label, parts, displaySegments });
export const deleteSchedule = (id: number) => invoke<null>('delete_schedule', { id });
export const listTaskSchedules = (taskId: number) => invoke<TaskSchedule[]>('list_task_schedules', { taskId });
export const listAllSchedules = () => invoke<TaskSchedule[]>('list_all_schedules');
