// The composer's schedule button and its popover: the rule (after a delay, at a time, at
// intervals, cron) with a preview of its next times, creating a schedule from what the
// composer holds, and the task's schedules with a cancel button each.
import { useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { Icon } from '../../services/icons';
import { useT } from '../../i18n/useT';
import { currentLocale } from '../../i18n';
import { taskViews, useTaskViews } from '../../services/taskViews';
import * as api from './api';
import { beforeToday, buildSpec, defaultForm, enabledCount, formatTime, monthGrid, scheduleLabel, type Form, type Mode, type Unit } from './model';
import './schedules.css';

const MODES: Mode[] = ['after_duration', 'at_datetime', 'every_interval', 'cron'];
const UNITS: Unit[] = ['minute', 'hour', 'day'];
export const PREVIEW_DELAY_MS = 250;

/** Reloads a task's list into the shared store; failures go to the console. */
export async function reloadTaskSchedules(taskId: number): Promise<void> {
  try {
    const list = await api.listTaskSchedules(taskId);
    taskViews.setState((s) => ({ schedules: { ...s.schedules, [taskId]: list } }));
  } catch (e) {
    console.error('list_task_schedules failed:', e);
  }
}

export function useTaskSchedules(taskId: number | null): api.TaskSchedule[] {
  const list = useTaskViews((s) => (taskId === null ? undefined : s.schedules[taskId]));
  useEffect(() => {
    if (taskId !== null && taskViews.getState().schedules[taskId] === undefined) void reloadTaskSchedules(taskId);
  }, [taskId]);
  return (list ?? []) as api.TaskSchedule[];
}

/** One schedule: its label, its next time and a cancel button. */
export function ScheduleRow({ s, onCancel }: { s: api.TaskSchedule; onCancel: () => void }): ReactNode {
  const t = useT();
  return (
    <li className="schedule-row" data-testid="schedule-row">
      <span className="schedule-row-text">
        {s.label} · {t('schedules.next')} {formatTime(s.nextFireAt)}
      </span>
      <button className="btn small" data-testid="schedule-cancel" onClick={onCancel}>
        {t('schedules.cancel')}
      </button>
    </li>
  );
}

export async function cancelSchedule(s: api.TaskSchedule): Promise<void> {
  try {
    await api.deleteSchedule(s.id);
  } catch (e) {
    console.error('delete_schedule failed:', e);
  }
  await reloadTaskSchedules(s.taskId);
}

function DatePicker({ form, onPick }: { form: Form; onPick: (p: NonNullable<Form['picked']>) => void }): ReactNode {
  const t = useT();
  const now = Date.now();
  const today = new Date(now);
  const [view, setView] = useState(() => ({ year: form.picked?.year ?? today.getFullYear(), month: form.picked?.month ?? today.getMonth() + 1 }));
  const [time, setTime] = useState({ hour: form.picked?.hour ?? 9, minute: form.picked?.minute ?? 0 });
  const locale = currentLocale() === 'en' ? 'en-US' : 'zh-CN';
  const title = new Intl.DateTimeFormat(locale, { year: 'numeric', month: 'long' }).format(new Date(view.year, view.month - 1, 1));
  // 2023-01-01 was a Sunday: the week's heading starts there.
  const weekdays = [0, 1, 2, 3, 4, 5, 6].map((i) => new Intl.DateTimeFormat(locale, { weekday: 'short' }).format(new Date(2023, 0, 1 + i)));
  const move = (delta: number) =>
    setView((v) => {
      const d = new Date(v.year, v.month - 1 + delta, 1);
      return { year: d.getFullYear(), month: d.getMonth() + 1 };
    });
  const pick = (day: { year: number; month: number; day: number }, hm = time) => onPick({ ...day, hour: hm.hour, minute: hm.minute });
  const setHm = (hm: { hour: number; minute: number }) => {
    setTime(hm);
    if (form.picked) pick(form.picked, hm);
  };
  return (
    <div className="schedule-date" data-testid="schedule-date">
      <div className="schedule-date-head">
        <button className="icon-btn" aria-label={t('schedules.prevMonth')} title={t('schedules.prevMonth')} onClick={() => move(-1)}>
          ‹
        </button>
        <span data-testid="schedule-month">{title}</span>
        <button className="icon-btn" aria-label={t('schedules.nextMonth')} title={t('schedules.nextMonth')} onClick={() => move(1)}>
          ›
        </button>
      </div>
      <div className="schedule-grid">
        {weekdays.map((w) => (
          <span key={w} className="schedule-weekday muted small">
            {w}
          </span>
        ))}
        {monthGrid(view.year, view.month).map((d) => {
          const on = form.picked && form.picked.year === d.year && form.picked.month === d.month && form.picked.day === d.day;
          return (
            <button
              key={`${d.year}-${d.month}-${d.day}`}
              className={`schedule-day${d.month !== view.month ? ' other' : ''}${on ? ' on' : ''}`}
              data-testid="schedule-day"
              data-day={`${d.year}-${d.month}-${d.day}`}
              disabled={beforeToday(d, now)}
              onClick={() => pick(d)}
            >
              {d.day}
            </button>
          );
        })}
      </div>
      <div className="schedule-time">
        <select aria-label={t('schedules.hour')} data-testid="schedule-hour" value={time.hour} onChange={(e) => setHm({ ...time, hour: Number(e.target.value) })}>
          {Array.from({ length: 24 }, (_, h) => (
            <option key={h} value={h}>
              {String(h).padStart(2, '0')}
            </option>
          ))}
        </select>
        :
        <select aria-label={t('schedules.minute')} data-testid="schedule-minute" value={time.minute} onChange={(e) => setHm({ ...time, minute: Number(e.target.value) })}>
          {Array.from({ length: 60 }, (_, m) => (
            <option key={m} value={m}>
              {String(m).padStart(2, '0')}
            </option>
          ))}
        </select>
      </div>
    </div>
  );
}

export interface ScheduleButtonProps {
  /** The task the schedule is for; null in a draft pane, which `ensureTask` turns into one. */
  taskId: number | null;
  ensureTask?: () => Promise<number | null>;
  /** Whether the composer holds nothing to send. */
  blank: boolean;
  /** The composer's message as a send would build it. */
  message: () => { parts: unknown[]; displaySegments: unknown[] };
  /** Empties the composer once the schedule exists (of the task given). */
  onCreated: (taskId: number) => void;
}

export function ScheduleButton(p: ScheduleButtonProps): ReactNode {
  const t = useT();
  const [open, setOpen] = useState(false);
  const list = useTaskSchedules(p.taskId);
  const count = enabledCount(list);
  const box = useRef<HTMLDivElement | null>(null);
  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && setOpen(false);
    const onDown = (e: MouseEvent) => box.current && !box.current.contains(e.target as Node) && setOpen(false);
    window.addEventListener('keydown', onKey);
    window.addEventListener('mousedown', onDown);
    return () => {
      window.removeEventListener('keydown', onKey);
      window.removeEventListener('mousedown', onDown);
    };
  }, [open]);
  return (
    <div className="schedule-anchor" ref={box}>
      <button
        className={`icon-btn${open ? ' on' : ''}`}
        data-testid="schedule-button"
        title={t('schedules.button')}
        aria-label={t('schedules.button')}
        onClick={() => setOpen((o) => !o)}
      >
        <Icon name="schedule" />
        {count > 0 ? (
          <span className="badge" data-testid="schedule-badge">
            {count}
          </span>
        ) : null}
      </button>
      {open ? <SchedulePopover {...p} list={list} /> : null}
    </div>
  );
}

function SchedulePopover(p: ScheduleButtonProps & { list: api.TaskSchedule[] }): ReactNode {
  const t = useT();
  const [form, setForm] = useState<Form>(defaultForm);
  const [preview, setPreview] = useState<api.SchedulePreview | { local: string } | null>(null);
  const [busy, setBusy] = useState(false);
  const built = useMemo(() => buildSpec(form, Date.now(), t), [form, t]);
  const specKey = built.ok ? JSON.stringify(built.spec) : '';

  useEffect(() => {
    if (!built.ok) {
      setPreview({ local: built.error });
      return;
    }
    const spec = built.spec;
    const timer = setTimeout(() => {
      api.previewSchedule(spec).then(setPreview, (e) => console.error('preview_schedule failed:', e));
    }, PREVIEW_DELAY_MS);
    return () => clearTimeout(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [specKey, built.ok ? '' : built.error]);

  const server = preview && !('local' in preview) ? preview : null;
  const canCreate = built.ok && server !== null && server.error === null && server.nextFireAt !== null && !p.blank && !busy;

  const create = async () => {
    if (!canCreate || !built.ok) return;
    setBusy(true);
    try {
      const taskId = p.taskId ?? (p.ensureTask ? await p.ensureTask() : null);
      if (taskId === null) return;
      const { parts, displaySegments } = p.message();
      await api.createSchedule(taskId, built.spec, scheduleLabel(built.spec, t), parts, displaySegments);
      await reloadTaskSchedules(taskId);
      p.onCreated(taskId);
    } catch (e) {
      console.error('create_schedule failed:', e);
    } finally {
      setBusy(false);
    }
  };

  const set = (patch: Partial<Form>) => setForm((f) => ({ ...f, ...patch }));
  const enabled = p.list.filter((s) => s.enabled);
  return (
    <div className="schedule-popover" role="dialog" aria-label={t('schedules.button')} data-testid="schedule-popover">
      <div className="schedule-modes" role="tablist">
        {MODES.map((m) => (
          <button key={m} role="tab" aria-selected={form.mode === m} className={`schedule-mode${form.mode === m ? ' on' : ''}`} data-testid={`schedule-mode-${m}`} onClick={() => set({ mode: m })}>
            {t(`schedules.mode.${m}`)}
          </button>
        ))}
      </div>
      <div className="schedule-body">
        {form.mode === 'after_duration' || form.mode === 'every_interval' ? (
          <div className="schedule-amount">
            <input type="number" min={1} step={1} data-testid="schedule-amount" value={form.amount} onChange={(e) => set({ amount: e.target.value })} />
            <select data-testid="schedule-unit" value={form.unit} onChange={(e) => set({ unit: e.target.value as Unit })}>
              {UNITS.map((u) => (
                <option key={u} value={u}>
                  {t(`schedules.unit.${u}`)}
                </option>
              ))}
            </select>
            <span className="muted small">{form.mode === 'after_duration' ? t('schedules.afterOnce') : t('schedules.repeat')}</span>
          </div>
        ) : form.mode === 'at_datetime' ? (
          <DatePicker form={form} onPick={(picked) => set({ picked })} />
        ) : (
          <input className="schedule-cron" data-testid="schedule-cron" value={form.cron} spellCheck={false} onChange={(e) => set({ cron: e.target.value })} />
        )}
      </div>
      <div className="schedule-preview small" data-testid="schedule-preview">
        {preview === null ? null : 'local' in preview ? (
          <span className="schedule-error">{preview.local}</span>
        ) : preview.error !== null ? (
          <span className="schedule-error">{preview.error}</span>
        ) : preview.nextFireAt !== null ? (
          <span>
            {t('schedules.nextFire')}: {formatTime(preview.nextFireAt)}
            {form.mode === 'cron' && preview.upcoming.length > 1 ? <span className="muted"> · {preview.upcoming.slice(1).map(formatTime).join(' · ')}</span> : null}
          </span>
        ) : null}
      </div>
      {p.blank ? <div className="muted small" data-testid="schedule-empty-hint">{t('schedules.emptyComposer')}</div> : null}
      <div className="schedule-actions">
        <button className="btn-primary small" data-testid="schedule-create" disabled={!canCreate} onClick={() => void create()}>
          {t('schedules.create')}
        </button>
      </div>
      {p.taskId !== null && p.list.length > 0 ? (
        <div className="schedule-list">
          <div className="schedule-list-head small">{t('schedules.attached', { n: enabled.length })}</div>
          <ul>
            {p.list.map((s) => (
              <ScheduleRow key={s.id} s={s} onCancel={() => void cancelSchedule(s)} />
            ))}
          </ul>
        </div>
      ) : null}
    </div>
  );
}
