import { describe, it, expect, beforeEach, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { FakeBridge, flush } from '../../test/fakeBridge';
import type { Row } from './model';
import { RowContext, RowView, WorkingRow, workingStatus, type RowCtx } from './Rows';
import { useChat } from './store';

const ctx = (taskId: number): RowCtx => ({ taskId, canRewrite: true, running: false, checkpointStamp: '', onEdit: () => {} });
const tool = (toolUseId: string, name: string, input: unknown, result: string | null = 'ok'): Row => ({
  kind: 'tool',
  id: `row-${toolUseId}`,
  toolUseId,
  name,
  input,
  result,
  isError: false,
  status: result === null ? 'running' : 'done',
});

async function open(details: HTMLElement) {
  await act(async () => {
    (details as HTMLDetailsElement).open = true;
    fireEvent(details, new Event('toggle'));
  });
}

// The test page has no CSS.escape; tool-use ids need no escaping anyway.
if (typeof globalThis.CSS === 'undefined') (globalThis as unknown as { CSS: { escape: (s: string) => string } }).CSS = { escape: (x: string) => x.replace(/["\\]/g, '\\$&') };

describe('tool rows', () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = new FakeBridge().install();
    useChat.setState({ convs: {}, composers: {} });
  });

  it('a message to a sub-agent gets a button that jumps to the call that started it', async () => {
    bridge.answer('resolve_send_message_target', (a: Record<string, unknown>) => (a.to === 'worker' ? 'toolu_sub' : null));
    render(
      <RowContext.Provider value={ctx(11)}>
        <RowView row={tool('toolu_sub', 'Task', { description: 'worker' })} />
        <RowView row={tool('toolu_send', 'SendMessage', { to: 'worker', message: 'go on' })} />
        <RowView row={tool('toolu_main', 'SendMessage', { to: 'main', message: 'x' })} />
        <RowView row={tool('toolu_nobody', 'SendMessage', { to: 'nobody', message: 'x' })} />
      </RowContext.Provider>,
    );
    const [sub, send, main, nobody] = screen.getAllByTestId('row-tool');
    for (const d of [send!, main!, nobody!]) await open(d);
    await flush();
    // Only the known recipient gets the button; "main" is never asked for.
    expect(screen.getAllByTestId('send-target')).toHaveLength(1);
    expect(bridge.called('resolve_send_message_target').map((c) => c.args.to).sort()).toEqual(['nobody', 'worker']);
    let scrolled = '';
    (sub as HTMLElement).scrollIntoView = function (this: HTMLElement) {
      scrolled = this.dataset.toolUseId ?? '';
    };
    fireEvent.click(screen.getByTestId('send-target'));
    expect(scrolled).toBe('toolu_sub');
    expect((sub as HTMLDetailsElement).open).toBe(true);
  });

  it('an edit shows its diff; a command its text; the output only once the row is opened', async () => {
    render(
      <RowContext.Provider value={ctx(12)}>
        <RowView row={tool('e1', 'Edit', { file_path: '/w/a.ts', old_string: 'const a = 1;', new_string: 'const a = 2;' }, 'edited')} />
        <RowView row={tool('b1', 'Bash', { command: 'npm test' }, null)} />
      </RowContext.Provider>,
    );
    const [edit, bash] = screen.getAllByTestId('row-tool');
    expect(edit!.textContent).toContain('/w/a.ts');
    expect(edit!.querySelector('.diff')).toBeNull();
    await open(edit!);
    expect(edit!.querySelector('.diff-del')!.textContent).toContain('const a = 1;');
    expect(edit!.querySelector('.diff-add')!.textContent).toContain('const a = 2;');
    expect(edit!.textContent).toContain('edited');
    expect(bash!.classList.contains('status-running')).toBe(true);
    await open(bash!);
    expect(bash!.querySelector('.tool-input')!.textContent).toContain('$ npm test');
  });

  it('a sub-agent card shows its latest state with what earlier changes named', () => {
    useChat.setState({
      convs: {
        14: {
          rows: [],
          nested: {},
          pending: [],
          workflows: {},
          subAgents: {
            call_sub: [
              { agentId: 'ses_c', agentType: 'explore', status: 'created' },
              { agentId: 'ses_c', status: 'started' },
              { agentId: 'ses_c', status: 'failed', error: 'model gone' },
            ],
          },
          usage: null,
          compacted: false,
          turnCommand: null,
          turnStart: -1,
          version: 1,
        },
      },
    });
    render(
      <RowContext.Provider value={ctx(14)}>
        <RowView row={tool('call_sub', 'subagent', { preset: 'explore' })} />
      </RowContext.Provider>,
    );
    const card = screen.getByTestId('subagent-card');
    expect(card.dataset.status).toBe('failed');
    expect(card.textContent).toContain('explore');
    expect(card.textContent).toContain('ses_c');
    expect(card.textContent).toContain('model gone');
  });

  it('a sub-agent’s own rows appear under its call when opened', async () => {
    useChat.setState({
      convs: {
        13: {
          rows: [],
          nested: { toolu_t: [{ kind: 'assistant', id: 'n1', text: 'nested words' }] },
          pending: [],
          workflows: {},
          subAgents: {},
          usage: null,
          compacted: false,
          turnCommand: null,
          turnStart: -1,
          version: 1,
        },
      },
    });
    render(
      <RowContext.Provider value={ctx(13)}>
        <RowView row={tool('toolu_t', 'Task', { description: 'scan' })} />
      </RowContext.Provider>,
    );
    const row = screen.getByTestId('row-tool');
    expect(row!.textContent).not.toContain('nested words');
    await open(row);
    expect(row!.textContent).toContain('nested words');
  });
});

describe('the working row of a running turn', () => {
  it('counts the time since the turn began and, from 30 s without an event, the silence', () => {
    const cases: Array<[number, number, ReturnType<typeof workingStatus>]> = [
      [5_000, 5_000, { elapsed: '5s', silent: null }],
      [40_000, 20_000, { elapsed: '40s', silent: null }],
      [40_000, 10_000, { elapsed: '40s', silent: '30s' }],
      [190_000, 10_000, { elapsed: '3m10s', silent: '3m0s' }],
    ];
    for (const [now, last, want] of cases) expect(workingStatus(now, 0, last)).toEqual(want);
  });

  it('ticks once a second while it is shown', () => {
    vi.useFakeTimers();
    try {
      const start = Date.now();
      render(<WorkingRow label="Working…" startedAt={start} lastEventAt={start} />);
      expect(screen.queryByTestId('working-silent')).toBeNull();
      act(() => void vi.advanceTimersByTime(31_000));
      expect(screen.getByTestId('working-elapsed').textContent).toContain('31s');
      expect(screen.getByTestId('working-silent').textContent).toContain('31s');
    } finally {
      vi.useRealTimers();
    }
  });
});
