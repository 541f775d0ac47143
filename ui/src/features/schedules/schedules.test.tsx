import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { FakeBridge, flush } from '../../test/fakeBridge';
import { t } from '../../i18n';
import { taskViews } from '../../services/taskViews';
import { buildSpec, defaultForm, durationText, formatTime, groupByTask, monthGrid, pickedToEpoch, scheduleLabel, type Form } from './model';
import { ScheduleButton, PREVIEW_DELAY_MS } from './SchedulePopover';
import type { TaskSchedule } from './api';

const NOW = new Date(2024, 4, 6, 10, 7, 30).getTime();
const form = (patch: Partial<Form>): Form => ({ ...defaultForm(), ...patch });

describe('the form and its spec', () => {
  it('amounts are whole units of at least one', () => {
    const cases: Array<[Partial<Form>, number]> = [
      [{ amount: 0, unit: 'minute' }, 60],
      [{ amount: 1.4, unit: 'minute' }, 60],
      [{ amount: '1.6', unit: 'minute' }, 120],
      [{ amount: 90, unit: 'minute' }, 5400],
      [{ amount: 3, unit: 'hour' }, 10800],
      [{ amount: 2, unit: 'day', mode: 'every_interval' }, 172800],
    ];
    for (const [patch, seconds] of cases) {
      const b = buildSpec(form(patch), NOW, t);
      expect(b).toEqual({ ok: true, spec: { kind: patch.mode ?? 'after_duration', seconds } });
    }
    expect(buildSpec(form({ amount: '' }), NOW, t)).toEqual({ ok: false, error: '时间无效' });
  });

  it('labels name the duration in its largest whole unit', () => {
    const label = (seconds: number, kind: 'after_duration' | 'every_interval' = 'after_duration') => scheduleLabel({ kind, seconds }, t);
    expect(label(5400)).toBe('90 分钟后一次');
    expect(label(7200)).toBe('2 小时后一次');
    expect(label(86400 * 3)).toBe('3 天后一次');
    expect(label(3600, 'every_interval')).toBe('每隔 1 小时');
    expect(durationText(45, t)).toBe('45 秒');
    expect(scheduleLabel({ kind: 'cron', expr: '0 9 * * 1-5' }, t)).toBe('Cron: 0 9 * * 1-5');
    const at = new Date(2024, 5, 1, 9, 5).getTime();
    expect(scheduleLabel({ kind: 'at_datetime', epochMs: at }, t)).toBe('2024-06-01 09:05 一次');
    expect(formatTime(at)).toBe('2024-06-01 09:05');
  });

  it('a picked time is refused before any call when missing, unreal or past', () => {
    expect(buildSpec(form({ mode: 'at_datetime' }), NOW, t)).toEqual({ ok: false, error: '请选择时间' });
    const picked = { year: 2024, month: 2, day: 30, hour: 9, minute: 0 };
    expect(pickedToEpoch(picked)).toBeNull();
    expect(buildSpec(form({ mode: 'at_datetime', picked }), NOW, t)).toEqual({ ok: false, error: '时间格式无效' });
    expect(buildSpec(form({ mode: 'at_datetime', picked: { year: 2024, month: 5, day: 6, hour: 10, minute: 7 } }), NOW, t)).toEqual({ ok: false, error: '时间已过去' });
    const later = { year: 2024, month: 5, day: 6, hour: 10, minute: 8 };
    expect(buildSpec(form({ mode: 'at_datetime', picked: later }), NOW, t)).toEqual({ ok: true, spec: { kind: 'at_datetime', epochMs: new Date(2024, 4, 6, 10, 8).getTime() } });
    expect(buildSpec(form({ mode: 'cron', cron: '  */5 * * * * ' }), NOW, t)).toEqual({ ok: true, spec: { kind: 'cron', expr: '*/5 * * * *' } });
  });

  it('the month grid is six weeks from a Sunday; groups keep the order rows arrive in', () => {
    const grid = monthGrid(2024, 5);
    expect(grid).toHaveLength(42);
    expect(grid[0]).toEqual({ year: 2024, month: 4, day: 28 });
    expect(grid[3]).toEqual({ year: 2024, month: 5, day: 1 });
    const rows = [3, 1, 3].map((taskId, id) => ({ id, taskId }) as TaskSchedule);
    expect(groupByTask(rows).map((g) => [g.taskId, g.rows.map((r) => r.id)])).toEqual([
      [3, [0, 2]],
      [1, [1]],
    ]);
  });
});

describe('the popover', () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    bridge = new FakeBridge().install();
    taskViews.setState({ schedules: {} });
    bridge.answer('list_task_schedules', () => [
      { id: 1, taskId: 7, spec: { kind: 'cron', expr: '0 9 * * *' }, label: 'Cron: 0 9 * * *', enabled: true, nextFireAt: NOW + 3600_000, createdAt: 1, lastFiredAt: null },
      { id: 2, taskId: 7, spec: { kind: 'every_interval', seconds: 60 }, label: '每隔 1 分钟', enabled: false, nextFireAt: NOW, createdAt: 2, lastFiredAt: null },
    ]);
    bridge.answer('preview_schedule', (a: Record<string, unknown>) => {
      const spec = a.spec as { kind: string; expr?: string };
      if (spec.kind === 'cron' && spec.expr === 'bad') return { nextFireAt: null, upcoming: [], error: 'Invalid pattern: x' };
      return { nextFireAt: NOW + 60_000, upcoming: [NOW + 60_000, NOW + 120_000, NOW + 180_000], error: null };
    });
    bridge.answer('create_schedule', () => ({}));
    bridge.answer('delete_schedule', () => null);
  });
  afterEach(() => vi.useRealTimers());

  const open = async (blank = false, onCreated = vi.fn()) => {
    render(<ScheduleButton taskId={7} blank={blank} message={() => ({ parts: [{ kind: 'text', text: 'hi' }], displaySegments: [{ kind: 'text', text: 'hi' }] })} onCreated={onCreated} />);
    await act(() => flush());
    fireEvent.click(screen.getByTestId('schedule-button'));
    await act(() => flush());
    return onCreated;
  };
  const wait = async (ms: number) => act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
    await flush();
  });

  it('shows the enabled count, previews once typing stops, and creates from the composer', async () => {
    const onCreated = await open();
    expect(screen.getByTestId('schedule-badge').textContent).toBe('1');
    expect(screen.getByText('已挂定时 (1)')).toBeTruthy();
    fireEvent.click(screen.getByTestId('schedule-mode-cron'));
    const input = screen.getByTestId('schedule-cron');
    for (const v of ['*', '*/', '*/5', '*/5 * * * *']) {
      fireEvent.change(input, { target: { value: v } });
      await wait(50);
    }
    expect(bridge.called('preview_schedule')).toHaveLength(0);
    await wait(PREVIEW_DELAY_MS);
    expect(bridge.called('preview_schedule').map((c) => c.args)).toEqual([{ spec: { kind: 'cron', expr: '*/5 * * * *' } }]);
    expect(screen.getByTestId('schedule-preview').textContent).toBe(`下次触发: ${formatTime(NOW + 60_000)} · ${formatTime(NOW + 120_000)} · ${formatTime(NOW + 180_000)}`);

    fireEvent.click(screen.getByTestId('schedule-create'));
    await wait(0);
    expect(bridge.called('create_schedule')[0]!.args).toEqual({
      taskId: 7,
      spec: { kind: 'cron', expr: '*/5 * * * *' },
      label: 'Cron: */5 * * * *',
      parts: [{ kind: 'text', text: 'hi' }],
      displaySegments: [{ kind: 'text', text: 'hi' }],
    });
    expect(onCreated).toHaveBeenCalledWith(7);
    expect(bridge.called('list_task_schedules').length).toBeGreaterThanOrEqual(2);
  });

  it('a refused rule or an empty composer leaves create off; cancel deletes and reloads', async () => {
    await open(true);
    await wait(PREVIEW_DELAY_MS);
    expect(screen.getByTestId('schedule-empty-hint').textContent).toBe('请先在输入框中填写要发送的内容');
    expect((screen.getByTestId('schedule-create') as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByTestId('schedule-mode-at_datetime'));
    await wait(PREVIEW_DELAY_MS);
    expect(screen.getByTestId('schedule-preview').textContent).toBe('请选择时间');
    fireEvent.click(screen.getByTestId('schedule-mode-cron'));
    fireEvent.change(screen.getByTestId('schedule-cron'), { target: { value: 'bad' } });
    await wait(PREVIEW_DELAY_MS);
    expect(screen.getByTestId('schedule-preview').textContent).toBe('Invalid pattern: x');

    const before = bridge.called('list_task_schedules').length;
    fireEvent.click(screen.getAllByTestId('schedule-cancel')[0]!);
    await wait(0);
    expect(bridge.called('delete_schedule')[0]!.args).toEqual({ id: 1 });
    expect(bridge.called('list_task_schedules').length).toBe(before + 1);
  });
});
