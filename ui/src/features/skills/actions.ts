// The create button of the families that write skills with the skill-creator skill: a new
// task in the workspace with the stored new-task defaults, its composer preset to the
// skill-creator command of the palette, then the workspace view on that task.
import { api, errorText } from '../../services/api';
import { useApp } from '../../services/store';
import { firstFamily } from '../../services/families';
import { toast } from '../../services/toasts';
import { useWindowData } from '../../services/windowData';
import { loadTasks } from '../../services/actions';
import { t } from '../../i18n';
import { chatApi } from '../chat/api';
import { setComposer, taskKey } from '../chat/store';
import { newSegmentId, textSegment } from '../chat/segments';
import { findSkillCreator } from './model';

export async function startSkillCreatorTask(workspaceId: number): Promise<void> {
  let taskId: number;
  let cli: string;
  try {
    const cfg = (await api.getNewTaskConfig()) as Record<string, unknown>;
    const text = (k: string, d: string | null) => (typeof cfg[k] === 'string' ? (cfg[k] as string) : d);
    const task = await chatApi.createTask({
      workspaceId,
      title: t('settings.skills.taskTitle'),
      model: text('model', 'opus')!,
      effort: text('effort', 'max')!,
      permissionMode: text('permission_mode', 'bypassPermissions')!,
      cliKind: text('cli_kind', firstFamily())!,
      providerId: text('provider_id', null),
      providerModel: text('provider_model', null),
    });
    useApp.getState().upsertTask(task);
    taskId = task.id;
    cli = task.cli_kind;
    await loadTasks(workspaceId);
  } catch (e) {
    toast.error(t('settings.skills.taskError', { e: errorText(e) }));
    return;
  }
  // The palette as the new task will see it (its workspace and family); the window's own
  // list may be another workspace's or family's, or not have caught up with the disk yet.
  let commands: unknown[] = useWindowData.getState().slashCommands;
  try {
    const listed = await api.listCommands(workspaceId, null, cli, taskId);
    if (Array.isArray(listed)) commands = listed;
  } catch (e) {
    console.error('list_commands for the new skill task failed:', e);
  }
  const creator = findSkillCreator(commands);
  if (creator) {
    setComposer(taskKey(taskId), [textSegment(''), { id: newSegmentId(), kind: 'cmd', name: creator }, textSegment(' ')]);
  } else {
    toast.warning(t('settings.skills.noSkillCreator'));
  }
  const s = useApp.getState();
  useApp.setState({ workspaceCollapsed: { ...s.workspaceCollapsed, [workspaceId]: false } });
  s.loadTaskIntoPane(s.selectedPaneId, taskId);
  useApp.getState().leaveSettings();
}
