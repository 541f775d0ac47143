// The overview of every schedule, grouped by task, opened from the sidebar's footer.
import { useEffect, type ReactNode } from 'react';
import { useT } from '../../i18n/useT';
import { shownTaskTitle } from '../../services/backendTexts';
import { useApp } from '../../services/store';
import { taskViews, useTaskViews } from '../../services/taskViews';
import * as api from './api';
import { groupByTask } from './model';
import { ScheduleRow, reloadTaskSchedules } from './SchedulePopover';
import './schedules.css';

async function reloadAll(): Promise<void> {
  try {
    taskViews.setState({ allSchedules: await api.listAllSchedules() });
  } catch (e) {
    console.error('list_all_schedules failed:', e);
  }
}

/** The overview's body; the frame draws it in its dialog while the overview is open. */
export function ScheduleOverview(): ReactNode {
  const t = useT();
  const all = (useTaskViews((s) => s.allSchedules) ?? []) as api.TaskSchedule[];
  const tasksByWs = useApp((s) => s.tasksByWs);
  useEffect(() => {
    void reloadAll();
  }, []);
  const title = (taskId: number) => {
    for (const list of Object.values(tasksByWs)) {
      const task = list.find((x) => x.id === taskId);
      if (task) return shownTaskTitle(String(task.title));
    }
    return `#${taskId}`;
  };
  const cancel = async (s: api.TaskSchedule) => {
    try {
      await api.deleteSchedule(s.id);
    } catch (e) {
      console.error('delete_schedule failed:', e);
    }
    await Promise.all([reloadTaskSchedules(s.taskId), reloadAll()]);
  };
  return (
    <div className="schedule-overview" data-testid="schedule-overview">
      <h2>{t('schedules.overviewTitle', { n: all.length })}</h2>
      {all.length === 0 ? (
        <p className="muted" data-testid="schedule-overview-empty">
          {t('schedules.none')}
        </p>
      ) : (
        groupByTask(all).map((g) => (
          <section key={g.taskId} className="schedule-group" data-testid="schedule-group">
            <h3>{title(g.taskId)}</h3>
            <div className="schedule-list-head small">{t('schedules.attached', { n: g.rows.filter((s) => s.enabled).length })}</div>
            <ul>
              {g.rows.map((s) => (
                <ScheduleRow key={s.id} s={s} onCancel={() => void cancel(s)} />
              ))}
            </ul>
          </section>
        ))
      )}
    </div>
  );
}

/** The overview in the window's dialog: closes with its button, Escape or a press outside. */
export function ScheduleOverviewDialog(): ReactNode {
  const t = useT();
  const open = useApp((s) => s.scheduleOverviewOpen);
  useEffect(() => {
    if (!open) return;
    // In-app browser views hide their native view while a dialog is above them.
    useApp.getState().pushOverlay();
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && useApp.getState().set('scheduleOverviewOpen', false);
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('keydown', onKey);
      useApp.getState().popOverlay();
    };
  }, [open]);
  if (!open) return null;
  const close = () => useApp.getState().set('scheduleOverviewOpen', false);
  return (
    <div className="modal-backdrop" onMouseDown={close}>
      <div className="modal" role="dialog" aria-label={t('shell.scheduleOverview')} data-testid="schedule-overview-dialog" onMouseDown={(e) => e.stopPropagation()}>
        <ScheduleOverview />
        <div className="modal-actions">
          <button className="btn-primary" onClick={close}>
            {t('common.close')}
          </button>
        </div>
      </div>
    </div>
  );
}
