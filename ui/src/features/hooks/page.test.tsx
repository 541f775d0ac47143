import { describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import '../../app/i18n';
import type { HookGroup } from './model';

// Each list call answers when the test says so, in any order.
const answers: ((groups: HookGroup[]) => void)[] = [];
vi.mock('./api', () => ({
  hooksApi: {
    list: () => new Promise<HookGroup[]>((resolve) => answers.push(resolve)),
    managedDisableAll: () => Promise.resolve(false),
  },
}));

import { HooksPage } from './HooksPage';

const stop: HookGroup = { id: 'user::Stop::0', event: 'Stop', actions: [{ type: 'command', command: 'echo stop' }], scope: 'user', source: { kind: 'user' }, editable: true };

describe('the hooks page list', () => {
  it('shows the newest list when an older one answers after it', async () => {
    render(<HooksPage />);
    expect(answers).toHaveLength(1);
    fireEvent.click(screen.getByTestId('hooks-refresh'));
    expect(answers).toHaveLength(2);
    await act(async () => answers[1]!([stop]));
    expect(screen.getByTestId('hooks-event-Stop')).toBeTruthy();
    // The list of the page's opening, asked for before the group was saved, comes last.
    await act(async () => answers[0]!([]));
    expect(screen.getByTestId('hooks-event-Stop')).toBeTruthy();
    expect(screen.queryByTestId('hooks-empty')).toBeNull();
  });
});
