import { describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import '../../app/i18n';
import type { McpServerEntry } from './model';

// Each list call answers when the test says so, in any order.
const answers: ((entries: McpServerEntry[]) => void)[] = [];
vi.mock('./api', () => ({
  mcpApi: { list: () => new Promise<McpServerEntry[]>((resolve) => answers.push(resolve)) },
}));

import { McpPage } from './McpPage';

const fs: McpServerEntry = { id: 'user|fs', name: 'fs', scope: 'user', transport: 'stdio', summary: 'stdio · npx', enabled: true, config: {} };

describe('the MCP page list', () => {
  it('shows the newest list when an older one answers after it', async () => {
    render(<McpPage />);
    expect(answers).toHaveLength(1);
    fireEvent.click(screen.getByTestId('mcp-refresh'));
    expect(answers).toHaveLength(2);
    await act(async () => answers[1]!([fs]));
    expect(screen.getByTestId('mcp-row-user|fs')).toBeTruthy();
    await act(async () => answers[0]!([]));
    expect(screen.getByTestId('mcp-row-user|fs')).toBeTruthy();
  });
});
