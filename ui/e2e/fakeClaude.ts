// The fake `claude` (tests/fakes/claude) for browser tests: the steps of its scenario and the
// settings that point the backend at it.
import type { Page } from '@playwright/test';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { expect, callFromPage, type Backend } from './fixtures';

const here = path.dirname(fileURLToPath(import.meta.url));
export const FAKE_CLAUDE = path.resolve(here, '../../tests/fakes/claude/claude');
export const SESSION = '7d3f3c1e-5a55-4c2b-9b1e-00000000e2e1';

export type Step = Record<string, unknown>;
export const write = (line: unknown): Step => ({ write: line });
export const readUser: Step = { read: 'user', echo: true };
export const init = write({ type: 'system', subtype: 'init', session_id: SESSION });
export const delta = (text: string) => write({ type: 'stream_event', event: { type: 'content_block_delta', delta: { type: 'text_delta', text } } });
export const assistant = (content: unknown[]) => write({ type: 'assistant', message: { content }, parent_tool_use_id: null });
export const toolResult = (id: string, content: string) =>
  write({ type: 'user', message: { content: [{ type: 'tool_result', tool_use_id: id, content }] }, parent_tool_use_id: null });
export const result = write({ type: 'result', subtype: 'success', is_error: false });

/**
 * Points the backend at the fake CLI and its scenario, for Claude Code and for each other family
 * in `kinds` that speaks the same protocol (Qoder).
 */
export async function useFakeClaude(page: Page, backend: Backend, runs: Step[][], kinds: string[] = ['claude']): Promise<void> {
  const scenario = path.join(backend.root, 'scenario.json');
  const log = path.join(backend.root, 'fake-log');
  mkdirSync(log, { recursive: true });
  writeFileSync(scenario, JSON.stringify({ runs }));
  for (const kind of kinds) expect(await callFromPage(page, 'set_cli_path', { kind, value: FAKE_CLAUDE })).toEqual({ ok: null });
  const env = await callFromPage(page, 'set_env_vars', {
    list: [
      { key: 'FAKE_CLAUDE_SCENARIO', value: scenario },
      { key: 'FAKE_CLAUDE_LOG', value: log },
    ],
  });
  expect(env.err).toBeUndefined();
}

/** Claude Code's project folder for a working folder: every character but letters and digits becomes "-". */
export const claudeProjectDir = (home: string, cwd: string) => path.join(home, '.claude', 'projects', cwd.replace(/[^A-Za-z0-9]/g, '-'));
