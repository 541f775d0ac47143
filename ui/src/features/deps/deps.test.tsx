import { describe, it, expect, beforeEach } from 'vitest';
import { render, screen, fireEvent, act } from '@testing-library/react';
import { FakeBridge, flush } from '../../test/fakeBridge';
import { useApp } from '../../services/store';
import { useToasts } from '../../services/toasts';
import { DepsPage } from './DepsPage';
import { initialDepsState, recheck, useDeps } from './store';
import { noneInstalled, sectionOf, sections, shownEntries, sourceModes, trimmedOrNull } from './model';
import type { CatalogEntry, DependencyStatus } from './api';
import '../../app/i18n';
import { handleDepInstall } from '../../services/globalEvents';
import { useWindowData } from '../../services/windowData';

const entry = (id: string, over: Partial<CatalogEntry> = {}): CatalogEntry => ({
  id,
  name: id.toUpperCase(),
  tier: ['uv', 'pnpm', 'bun'].includes(id) ? 'optional' : 'required',
  versionManager: null,
  installable: id !== 'git' && id !== 'kimi',
  // git as on a system whose own installer can be started for it; kimi with no way at all.
  systemInstall: id === 'git',
  installHint: id === 'kimi' ? 'kimi hint' : null,
  proxy: { mode: 'system', url: null },
  installSource: ['claude', 'codex', 'opencode'].includes(id) ? { mode: 'official', mirrorPrefix: null } : null,
  ...over,
});
const CATALOG = ['git', 'claude', 'codex', 'opencode', 'kimi', 'qoder', 'hermes', 'pi', 'dsh', 'uv', 'pnpm', 'bun'].map((id) => entry(id));
const status = (e: CatalogEntry, installed: boolean, version: string | null = null): DependencyStatus => ({
  ...e,
  installed,
  version,
  resolvedPath: installed ? `/usr/bin/${e.id}` : null,
  source: installed ? 'system' : 'notFound',
});

let bridge: FakeBridge;
beforeEach(() => {
  bridge = new FakeBridge().install();
  useDeps.setState(initialDepsState());
  useToasts.setState({ toasts: [] });
  useApp.setState({ locale: 'zh', hermesBeta: false, piBeta: false, dshBeta: false });
  useWindowData.setState({ depInstallEntries: {}, depInstallLogs: {}, depRestartPrompt: null });
});

describe('dependencies model', () => {
  it('puts cards in their sections and hides the beta CLIs', () => {
    expect(['git', 'claude', 'dsh', 'uv'].map((id) => sectionOf(entry(id)))).toEqual(['required', 'agents', 'agents', 'optional']);
    const shown = shownEntries(CATALOG, { hermesBeta: false, piBeta: true, dshBeta: false }).map((e) => e.id);
    expect(shown).toEqual(['git', 'claude', 'codex', 'opencode', 'kimi', 'qoder', 'pi', 'uv', 'pnpm', 'bun']);
    expect(sections(shownEntries(CATALOG, { hermesBeta: true, piBeta: true, dshBeta: true })).map((s) => [s.id, s.entries.length])).toEqual([
      ['required', 1],
      ['agents', 8],
      ['optional', 3],
    ]);
    expect(sourceModes('git')).toEqual(['githubDirect', 'githubMirror']);
    expect(trimmedOrNull('  ')).toBeNull();
    expect(trimmedOrNull(' http://x:1 ')).toBe('http://x:1');
  });

  it('asks for at least one CLI only once every shown card has an answer', () => {
    const agents = [entry('claude'), entry('codex')];
    const missing = { installed: false, version: null, resolvedPath: null, source: 'notFound' as const };
    expect(noneInstalled(agents, { claude: missing })).toBe(false);
    expect(noneInstalled(agents, { claude: missing, codex: missing })).toBe(true);
    expect(noneInstalled(agents, { claude: missing, codex: { ...missing, installed: true, source: 'system' } })).toBe(false);
  });
});

describe('dependencies page', () => {
  it('loads the catalogue, rechecks every row and shows what was found', async () => {
    bridge.answer('dep_catalog', CATALOG);
    bridge.answer('dep_recheck', ({ id }: Record<string, unknown>) => {
      const e = CATALOG.find((x) => x.id === id)!;
      return status(e, id === 'claude' || id === 'uv', id === 'claude' ? '2.1.351' : null);
    });
    render(<DepsPage />);
    await act(flush);
    expect(bridge.called('dep_recheck').map((c) => c.args.id)).toEqual(CATALOG.map((e) => e.id));
    expect(screen.getByTestId('dep-version-claude').textContent).toBe('v2.1.351');
    expect(screen.getByTestId('dep-source-text-claude').textContent).toBe('系统安装');
    expect(screen.getByTestId('dep-source-text-codex').textContent).toBe('未安装');
    expect(screen.getByTestId('dep-install-git').textContent).toBe('触发系统安装');
    // No button that can only fail: the hint says how to install it instead.
    expect(screen.queryByTestId('dep-install-kimi')).toBeNull();
    expect(screen.getByTestId('dep-manual-kimi').textContent).toBe('需自行安装');
    expect(screen.getByTestId('dep-hint-kimi').textContent).toBe('kimi hint');
    expect(screen.queryByTestId('dep-card-pi')).toBeNull();
    expect(screen.queryByTestId('deps-none-installed')).toBeNull();
    expect(screen.getByTestId('deps-section-agents').textContent).toContain('AI CLI · 至少安装一个');
  });

  it('in the English window an install with no one-click path says how to install, in English', async () => {
    const kimi = entry('kimi', { installHint: 'Kimi Code CLI 暂不支持应用内一键安装,请访问官网安装' });
    bridge.answer('dep_catalog', [kimi]);
    bridge.answer('dep_recheck', () => status(kimi, false));
    useApp.setState({ locale: 'en' });
    try {
      render(<DepsPage />);
      await act(flush);
      const card = screen.getByTestId('dep-card-kimi');
      expect(screen.queryByTestId('dep-install-kimi')).toBeNull();
      expect(screen.getByTestId('dep-manual-kimi').textContent).toBe('Install it yourself');
      expect(screen.getByTestId('dep-hint-kimi').textContent).toBe('Kimi Code CLI cannot be installed from the app yet: install it as its official website describes');
      expect(card.textContent).not.toMatch(/[\u3400-\u9fff\uff00-\uffef]/);
    } finally {
      useApp.setState({ locale: 'zh' });
    }
  });

  it('shows 检测中… until the first answer, and the at-least-one line when no CLI is installed', async () => {
    bridge.answer('dep_catalog', CATALOG);
    const pending: Array<() => void> = [];
    bridge.answer('dep_recheck', ({ id }: Record<string, unknown>) => new Promise((resolve) => pending.push(() => resolve(status(CATALOG.find((x) => x.id === id)!, false)))));
    render(<DepsPage />);
    await act(flush);
    expect(screen.getByTestId('dep-checking-claude').textContent).toBe('检测中…');
    pending.forEach((r) => r());
    await act(flush);
    expect(screen.queryByTestId('dep-checking-claude')).toBeNull();
    expect(screen.getByTestId('deps-none-installed').textContent).toBe('请至少安装一个:Claude / Codex / OpenCode / Kimi / Qoder / Hermes');
  });

  it('drops answers of an older batch', async () => {
    useDeps.setState({ entries: [entry('claude')] });
    const resolvers: Array<(v: unknown) => void> = [];
    bridge.answer('dep_recheck', () => new Promise((resolve) => resolvers.push(resolve)));
    const first = recheck();
    const second = recheck();
    resolvers[1]!(status(entry('claude'), true, '2.0.0'));
    resolvers[0]!(status(entry('claude'), false));
    await Promise.all([first, second]);
    expect(useDeps.getState().detected.claude!.installed).toBe(true);
    expect(useDeps.getState().detected.claude!.version).toBe('2.0.0');
  });

  it('saves a custom proxy on blur and reports a refused one', async () => {
    bridge.answer('dep_catalog', [entry('codex')]);
    bridge.answer('dep_recheck', status(entry('codex'), true, '0.177.3'));
    bridge.answer('dep_proxy_set', ({ proxy }: Record<string, unknown>) => {
      const url = (proxy as { url: string | null }).url;
      if (url && url.startsWith('socks')) throw 'invalid input: 代理地址无效';
      return null;
    });
    render(<DepsPage />);
    await act(flush);
    fireEvent.click(screen.getByTestId('dep-proxy-codex-custom'));
    await act(flush);
    expect(bridge.called('dep_proxy_set').at(-1)!.args).toEqual({ id: 'codex', proxy: { mode: 'custom', url: null } });
    const field = screen.getByLabelText('自定义代理地址');
    fireEvent.change(field, { target: { value: '  http://127.0.0.1:7890  ' } });
    fireEvent.blur(field);
    await act(flush);
    expect(bridge.called('dep_proxy_set').at(-1)!.args).toEqual({ id: 'codex', proxy: { mode: 'custom', url: 'http://127.0.0.1:7890' } });
    fireEvent.change(field, { target: { value: 'socks5://x:1' } });
    fireEvent.blur(field);
    await act(flush);
    expect(useToasts.getState().toasts.at(-1)!.title).toBe('保存代理失败：invalid input: 代理地址无效');
    expect(bridge.called('dep_catalog').length).toBe(2);
  });

  it('offers the mirror prefix field in mode githubMirror', async () => {
    bridge.answer('dep_catalog', [entry('claude')]);
    bridge.answer('dep_recheck', status(entry('claude'), false));
    bridge.answer('dep_install_source_set', null);
    render(<DepsPage />);
    await act(flush);
    fireEvent.click(screen.getByTestId('dep-source-claude-githubMirror'));
    await act(flush);
    expect(bridge.called('dep_install_source_set').at(-1)!.args).toEqual({ id: 'claude', source: { mode: 'githubMirror', mirrorPrefix: null } });
    const field = screen.getByLabelText('自定义镜像前缀');
    fireEvent.change(field, { target: { value: 'https://m.example/' } });
    fireEvent.blur(field);
    await act(flush);
    expect(bridge.called('dep_install_source_set').at(-1)!.args).toEqual({ id: 'claude', source: { mode: 'githubMirror', mirrorPrefix: 'https://m.example/' } });
  });

  it('shows a load failure with a retry, and a failed recheck on its card only', async () => {
    render(<DepsPage />);
    await act(flush);
    expect(screen.getByTestId('deps-load-error').textContent).toContain('读取依赖失败：');
    bridge.answer('dep_catalog', [entry('git'), entry('bun')]);
    bridge.answer('dep_recheck', ({ id }: Record<string, unknown>) => {
      if (id === 'bun') throw 'internal: boom';
      return status(entry('git'), true, '2.39.5');
    });
    fireEvent.click(screen.getByText('重试'));
    await act(flush);
    expect(screen.getByTestId('dep-card-bun').textContent).toContain('检测失败');
    expect(screen.getByTestId('dep-version-git').textContent).toBe('v2.39.5');
    bridge.answer('dep_recheck', status(entry('bun'), true, '1.2.0'));
    fireEvent.click(screen.getByTestId('dep-retry-bun'));
    await act(flush);
    expect(screen.getByTestId('dep-version-bun').textContent).toBe('v1.2.0');
  });

  it('shows an install log whose percent lines overwrite each other, with retry and close after a failure', async () => {
    bridge.answer('dep_catalog', [entry('codex')]);
    bridge.answer('dep_recheck', status(entry('codex'), false));
    let release: () => void = () => {};
    bridge.answer('dep_install', () => new Promise<null>((r) => (release = () => r(null))));
    render(<DepsPage />);
    await act(flush);
    fireEvent.click(screen.getByTestId('dep-install-codex'));
    await act(flush);
    expect(screen.getByTestId('dep-install-codex').textContent).toBe('安装中…');
    act(() => {
      handleDepInstall('codex', { phase: 'downloading', line: '从 GitHub Releases 下载 Codex…' });
      handleDepInstall('codex', { phase: 'downloading' });
      handleDepInstall('codex', { phase: 'downloading', percent: 10 });
      handleDepInstall('codex', { phase: 'downloading', percent: 57 });
      handleDepInstall('codex', { phase: 'extracting' });
      handleDepInstall('codex', { phase: 'failed', error: 'SHA256 校验失败' });
    });
    const lines = () => [...screen.getByTestId('dep-log-codex').querySelectorAll(':scope > div:not(.deps-log-actions)')].map((d) => d.textContent);
    expect(lines()).toEqual(['从 GitHub Releases 下载 Codex…', '下载中 57%', '解压中…', '失败：SHA256 校验失败']);
    release();
    await act(flush);
    expect(screen.getByTestId('dep-install-codex').textContent).toBe('安装');
    fireEvent.click(screen.getByTestId('dep-log-retry-codex'));
    await act(flush);
    expect(bridge.called('dep_install').length).toBe(2);
    expect(screen.queryByTestId('dep-log-codex')).toBeNull();
    // A script's failure: curl's reason, and under it the last lines the script wrote.
    act(() => handleDepInstall('codex', { phase: 'failed', error: 'curl: (22) The requested URL returned error: 404', line: 'fetching\nstep 2' }));
    expect(screen.getByTestId('dep-log-codex').textContent).toContain('失败：curl: (22) The requested URL returned error: 404');
    expect(screen.getByTestId('dep-log-tail-codex').textContent).toBe('fetching\nstep 2');
    expect(useWindowData.getState().depRestartPrompt).toBeFalsy();
    fireEvent.click(screen.getByText('关闭'));
    expect(screen.queryByTestId('dep-log-codex')).toBeNull();
    act(() => handleDepInstall('codex', { phase: 'done' }));
    expect(useWindowData.getState().depRestartPrompt).toBe('codex');
    release();
    await act(flush);
  });

  it('a refused install shows its toast', async () => {
    bridge.answer('dep_catalog', [entry('claude')]);
    bridge.answer('dep_recheck', status(entry('claude'), false));
    bridge.answer('dep_install', () => {
      throw 'invalid input: 依赖 claude 正在安装或更新';
    });
    render(<DepsPage />);
    await act(flush);
    fireEvent.click(screen.getByTestId('dep-install-claude'));
    await act(flush);
    expect(useToasts.getState().toasts.at(-1)!.title).toBe('安装失败：invalid input: 依赖 claude 正在安装或更新');
  });
});
