// The permission card as the user answers it: allow and deny for every prompt, and an allow
// for the rest of the session only where the agent offers one (Codex's MCP tool calls).
import { describe, it, expect, beforeEach, afterEach } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { FakeBridge, flush } from '../../test/fakeBridge';
import '../../app/i18n';
import { PendingCard } from './Cards';
import type { Pending } from './model';

const pending = (toolName: string, input: unknown): Pending => ({
  requestId: '0',
  type: 'permission',
  toolName,
  input,
  questions: null,
  since: Date.now(),
});

// As the Codex driver shows the MCP tool approval it recorded from the pinned Codex.
const mcpInput = (sessionAllowed: boolean) => ({
  arguments: {},
  message: 'Allow the everything MCP server to run tool "gzip-file-as-resource"?',
  server: 'everything',
  session_allowed: sessionAllowed,
  title: 'GZip File as Resource Tool',
  tool: 'gzip-file-as-resource',
});

let bridge: FakeBridge;
beforeEach(() => {
  bridge = new FakeBridge().install();
  bridge.answer('respond_permission', null);
});
afterEach(() => cleanup());

describe('permission card', () => {
  it('offers an allow for the session only where the agent offers one', () => {
    const cases: Array<[string, Pending, boolean]> = [
      ['mcp tool, session offered', pending('everything.gzip-file-as-resource', mcpInput(true)), true],
      ['mcp tool, not offered', pending('everything.gzip-file-as-resource', mcpInput(false)), false],
      ['a command', pending('shell', { command: 'ls', cwd: '/w', reason: '' }), false],
      ['a flag that is not true', pending('x', { session_allowed: 'yes' }), false],
    ];
    for (const [name, p, offered] of cases) {
      render(<PendingCard taskId={7} p={p} />);
      expect(screen.getByTestId('permission-card'), name).toBeTruthy();
      expect(screen.queryByTestId('perm-allow-session') !== null, name).toBe(offered);
      cleanup();
    }
  });

  it('names the server and the tool and answers each button with its behaviour', async () => {
    const answers: Array<[string, string]> = [
      ['perm-allow-session', 'allow_always'],
      ['perm-allow', 'allow'],
    ];
    for (const [button, behavior] of answers) {
      render(<PendingCard taskId={7} p={pending('everything.gzip-file-as-resource', mcpInput(true))} />);
      const card = screen.getByTestId('permission-card');
      expect(card.textContent).toContain('everything.gzip-file-as-resource');
      expect(card.textContent).toContain('Allow the everything MCP server');
      fireEvent.click(screen.getByTestId(button));
      await flush();
      expect(bridge.called('respond_permission').at(-1)?.args).toMatchObject({ taskId: 7, requestId: '0', behavior });
      cleanup();
    }
    render(<PendingCard taskId={7} p={pending('everything.gzip-file-as-resource', mcpInput(true))} />);
    fireEvent.click(screen.getByTestId('perm-deny'));
    fireEvent.click(screen.getByTestId('perm-confirm-deny'));
    await flush();
    expect(bridge.called('respond_permission').at(-1)?.args).toMatchObject({ behavior: 'deny' });
  });
});
