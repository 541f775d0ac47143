// The agent picker and the family bars as a user reads them: a family whose CLI the window
// could not find is marked and points to the dependencies page; a send refused for a missing
// CLI says so in the window's language, with that link and the places searched kept behind
// it; every effort and permission choice shows its phrase with the value beside it.
import { describe, it, expect, beforeEach, afterEach } from 'vitest';
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { FakeBridge, flush } from '../../test/fakeBridge';
import { resetProviders } from '../../services/providers';
import { useApp } from '../../services/store';
import { useWindowData } from '../../services/windowData';
import type { Task } from '../../services/types';
import '../../app/i18n';
import { DraftSettings, SettingsBar } from './SettingsBar';
import { familyIds } from '../../services/families';
// The cases are one per family, so the families register before they are collected.
import '../agents/register';
import { RowContext, RowView, type RowCtx } from './Rows';
import { sendSegments } from './actions';
import { convOf, useChat } from './store';
import { textSegment } from './segments';

const task = (o: Record<string, unknown>): Task => ({ id: 5, workspace_id: 1, title: 't', status: 'idle', ...o }) as unknown as Task;
const missingText = (bin: string, searched: string, product: string) =>
  `未找到可执行文件 ${bin}(已搜索:${searched})。请确认已安装 ${product},或在 设置 → 常规 中指定 CLI 命令或路径。`;
const SEARCHED = 'PATH, /home/u/.local/bin, /home/u/.opencode/bin, /home/u/.kimi-code/bin';

// The application state holds the window's language and hands it to the lookup.
const setLocale = (locale: 'zh' | 'en') => useApp.setState({ locale });

let bridge: FakeBridge;
let locale: 'zh' | 'en';
beforeEach(() => {
  locale = useApp.getState().locale;
  resetProviders();
  bridge = new FakeBridge().install();
  bridge.answer('list_model_providers', []);
  bridge.answer('get_kimi_config_options', null);
  bridge.answer('pi_thinking_levels', []);
  bridge.answer('dsh_presets_list', []);
  useWindowData.setState({ detectedClis: {} });
  useChat.setState({ convs: {}, composers: {} });
  useApp.setState({ view: 'workspace', activeSettingsCategory: null });
});
afterEach(() => {
  cleanup();
  setLocale(locale);
});

const options = (testId: string) => [...(screen.getByTestId(testId) as HTMLSelectElement).options].map((o) => o.textContent);

describe('the agent picker', () => {
  it('marks each family whose CLI was not found and, for the chosen one, links to the dependencies page', () => {
    setLocale('en');
    useWindowData.setState({ detectedClis: { claude: { found: true, resolvedPath: '/usr/bin/claude' }, kimi: { found: false, resolvedPath: null }, pi: { found: false, resolvedPath: null } } });
    const { rerender } = render(<SettingsBar task={task({ cli_kind: 'claude' })} usage={null} />);
    expect(options('setting-family')).toEqual(['Claude Code', 'Codex CLI', 'OpenCode CLI', 'Kimi Code (CLI not found)', 'Qoder CLI', 'Hermes', 'Pi (CLI not found)', 'DeepSeek Harness']);
    // Found, or not asked yet: no link.
    expect(screen.queryByTestId('setting-family-missing')).toBeNull();

    rerender(<SettingsBar task={task({ cli_kind: 'kimi' })} usage={null} />);
    const link = screen.getByTestId('setting-family-missing');
    expect(link.textContent).toBe('CLI not found · Dependencies');
    fireEvent.click(link);
    expect(useApp.getState()).toMatchObject({ view: 'settings', activeSettingsCategory: 'dependencies' });

    // Found after all (installed, or a path set): the mark goes with the next answer.
    act(() => useWindowData.setState((d) => ({ detectedClis: { ...d.detectedClis, kimi: { found: true, resolvedPath: '/x/kimi' } } })));
    expect(screen.queryByTestId('setting-family-missing')).toBeNull();
    expect(options('setting-family')[3]).toBe('Kimi Code');
  });

  it('a draft’s picker marks the same, in Chinese too', () => {
    setLocale('zh');
    useWindowData.setState({ detectedClis: { codex: { found: false, resolvedPath: null } } });
    useApp.setState({ paneDrafts: { p1: { workspaceId: 1, worktreePath: null, config: { cli_kind: 'codex' } } } } as never);
    render(<DraftSettings paneId="p1" />);
    expect(options('draft-family')[1]).toBe('Codex CLI（未找到 CLI）');
    expect(screen.getByTestId('draft-family-missing').textContent).toBe('未找到 CLI · 依赖管理');
  });
});

describe('a send refused for a missing CLI', () => {
  const ctx: RowCtx = { taskId: 5, canRewrite: true, running: false, checkpointStamp: '', onEdit: () => {} };
  const shown = () => {
    const rows = convOf(5).rows;
    render(
      <RowContext.Provider value={ctx}>
        {rows.map((r) => (
          <RowView key={r.id} row={r} />
        ))}
      </RowContext.Provider>,
    );
  };

  it.each([
    ['en', 'Kimi Code is not installed: its CLI (kimi) was not found', 'Open Dependencies', 'Places searched'],
    ['zh', '未找到 Kimi Code 的 CLI（kimi）：请先安装', '打开依赖管理', '已搜索的位置'],
  ])('%s: one short reason, the link, the searched places behind a disclosure', async (lang, reason, open, summary) => {
    setLocale(lang as 'zh' | 'en');
    bridge.answer('send_message', () => {
      throw missingText('kimi', SEARCHED, 'Kimi Code');
    });
    bridge.answer('cli_status', ({ kind }: Record<string, unknown>) => ({ kind, resolvedPath: null, found: kind !== 'kimi', manualOverride: null }));
    expect(await sendSegments(5, [textSegment('hello')])).toBe(false);
    await act(flush);
    shown();
    const note = screen.getAllByTestId('row-note').find((n) => n.textContent!.includes(reason))!;
    expect(note).toBeTruthy();
    // The backend's own sentence is not the headline, nor a "send failed" wrapped around it.
    expect(note.textContent).not.toContain('未找到可执行文件');
    expect(note.textContent).not.toMatch(/Send failed|发送失败/);
    const details = within(note).getByTestId('cli-missing-searched');
    expect(details.querySelector('summary')!.textContent).toBe(summary);
    expect([...details.querySelectorAll('li')].map((li) => li.textContent)).toEqual(SEARCHED.split(', '));
    expect(within(note).queryByTestId('cli-missing-open-general')).toBeNull();
    fireEvent.click(within(note).getByText(open));
    expect(useApp.getState()).toMatchObject({ view: 'settings', activeSettingsCategory: 'dependencies' });
    // The pickers learn that the family's CLI is missing.
    expect(useWindowData.getState().detectedClis.kimi).toEqual({ found: false, resolvedPath: null });
  });

  it('a path set in Settings that is not found says so and links to both pages', async () => {
    setLocale('en');
    bridge.answer('send_message', () => {
      throw missingText('/opt/pi/bin/pi', 'PATH', 'Pi');
    });
    bridge.answer('cli_status', ({ kind }: Record<string, unknown>) => ({ kind, resolvedPath: null, found: false, manualOverride: null }));
    await sendSegments(5, [textSegment('hello')]);
    shown();
    const note = screen.getByText('The CLI set for Pi in Settings → General was not found: /opt/pi/bin/pi').closest('[data-testid="row-note"]') as HTMLElement;
    fireEvent.click(within(note).getByTestId('cli-missing-open-general'));
    expect(useApp.getState()).toMatchObject({ view: 'settings', activeSettingsCategory: 'general' });
  });

  it('any other refusal still reads as a failed send', async () => {
    setLocale('en');
    bridge.answer('send_message', () => {
      throw 'invalid input: something else';
    });
    await sendSegments(5, [textSegment('hello')]);
    expect(convOf(5).rows.filter((r) => r.kind === 'note').map((r) => (r as { text: string }).text)).toEqual(['Send failed: invalid input: something else']);
  });
});

describe('every family’s bar names its effort and permission choices', () => {
  // The selectors whose options are the family's own values; models and families show names.
  const NAMED = /\b(effort|permission|approval|thinking|mode)\b/;
  it.each(familyIds().map((f) => [f]))('%s', async (family) => {
    setLocale('en');
    const t = task({ cli_kind: family, kimi_model: 'provider:p:m', pi_thinking: null });
    render(<SettingsBar task={t} usage={null} />);
    await act(flush);
    const selects = [...screen.getByTestId('settings-bar').querySelectorAll('select')].filter((s) => NAMED.test(s.closest('label')!.getAttribute('data-tour') ?? '') || NAMED.test(s.getAttribute('data-testid') ?? ''));
    // Hermes offers no such choice.
    if (family !== 'hermes') expect(selects.length).toBeGreaterThan(0);
    for (const sel of selects) {
      for (const o of sel.options) {
        // The phrase, and the value beside it unless the phrase is the value itself.
        expect(o.textContent).not.toBe(o.value);
        if (o.textContent!.toLowerCase() !== o.value.toLowerCase()) expect(o.textContent).toContain(`(${o.value})`);
      }
    }
  });
});
