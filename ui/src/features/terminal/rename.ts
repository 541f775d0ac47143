// After the terminal mode of a new task ends, the task takes its title from the first
// message the user typed in the CLI, as a chat-started task does.
import { invoke } from '../../services/api';
import { renameTaskTitle } from '../../services/actions';
import { useApp } from '../../services/store';
import { titleFromFirstMessage } from './codec';

const DEFAULT_TITLES = new Set(['新建任务', 'New Task']);

/** The text of the first user message of `load_history`'s entries: its text segments joined, else its text. */
export function firstUserText(entries: unknown): string | null {
  if (!Array.isArray(entries)) return null;
  for (const raw of entries) {
    if (typeof raw !== 'object' || raw === null) continue;
    const e = raw as { role?: unknown; text?: unknown; segments?: unknown };
    if (e.role !== 'user') continue;
    if (Array.isArray(e.segments) && e.segments.length > 0) {
      return e.segments
        .filter((s): s is { kind: string; text: string } => typeof s === 'object' && s !== null && (s as { kind?: unknown }).kind === 'text')
        .map((s) => String(s.text ?? ''))
        .join('');
    }
    return typeof e.text === 'string' ? e.text : '';
  }
  return null;
}

export async function renameFromFirstMessage(taskId: number): Promise<void> {
  const task = useApp.getState().findTask(taskId);
  if (!task || !DEFAULT_TITLES.has(task.title)) return;
  try {
    const title = titleFromFirstMessage(firstUserText(await invoke<unknown[]>('load_history', { taskId })) ?? '');
    if (title) await renameTaskTitle(taskId, title);
  } catch (e) {
    console.error('rename after the terminal mode failed:', e);
  }
}
