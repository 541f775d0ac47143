import { describe, it, expect, beforeEach, vi } from 'vitest';
import { render, waitFor } from '@testing-library/react';
import { FakeBridge } from '../../test/fakeBridge';
import { PI_THINKING_LEVELS, usePiThinkingLevels } from '../agents/pi/ChatSelectors';

function Probe(p: { taskId: number | null; provider: string | null; model: string | null; on?: boolean }) {
  const levels = usePiThinkingLevels(p.on ?? true, p.taskId, p.provider, p.model);
  return <span data-testid="levels">{levels.join(',')}</span>;
}

describe('the Pi thinking levels follow the task, its provider and its model', () => {
  let bridge: FakeBridge;
  let answer: unknown;
  beforeEach(() => {
    bridge = new FakeBridge().install();
    answer = ['off', 'high'];
    bridge.answer('pi_thinking_levels', () => {
      if (answer instanceof Error) throw 'invalid input: Pi thinking levels 响应缺少 levels';
      return answer;
    });
  });

  it('asks on open and on each change; empty answers and failures keep what was shown', async () => {
    const { getByTestId, rerender } = render(<Probe taskId={3} provider="p" model="m" />);
    await waitFor(() => expect(getByTestId('levels').textContent).toBe('off,high'));
    expect(bridge.calls.map((c) => c.args)).toEqual([{ taskId: 3 }]);

    // The same task re-rendered: no new question.
    rerender(<Probe taskId={3} provider="p" model="m" />);
    answer = [];
    rerender(<Probe taskId={3} provider="p" model="m2" />);
    await waitFor(() => expect(bridge.calls.length).toBe(2));
    expect(getByTestId('levels').textContent).toBe('off,high');

    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    answer = new Error();
    rerender(<Probe taskId={3} provider="q" model="m2" />);
    await waitFor(() => expect(err).toHaveBeenCalledWith('pi thinking levels failed:', 'invalid input: Pi thinking levels 响应缺少 levels'));
    expect(getByTestId('levels').textContent).toBe('off,high');
    err.mockRestore();

    answer = ['low'];
    rerender(<Probe taskId={4} provider="q" model="m2" />);
    await waitFor(() => expect(getByTestId('levels').textContent).toBe('low'));
    expect(bridge.calls.length).toBe(4);
  });

  it('asks nothing for a task of another family', async () => {
    const { getByTestId } = render(<Probe taskId={3} provider={null} model={null} on={false} />);
    expect(getByTestId('levels').textContent).toBe(PI_THINKING_LEVELS.join(','));
    await new Promise((r) => setTimeout(r, 20));
    expect(bridge.calls.length).toBe(0);
  });
});
