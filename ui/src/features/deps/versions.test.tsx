import { describe, it, expect, beforeEach } from 'vitest';
import { render, screen, fireEvent, act } from '@testing-library/react';
import { FakeBridge, flush } from '../../test/fakeBridge';
import { useApp } from '../../services/store';
import { useToasts } from '../../services/toasts';
import { useWindowData } from '../../services/windowData';
import { handleDepVersion } from '../../services/globalEvents';
import { VersionsPanel } from './VersionsPanel';
import { formatSizeMb } from './model';
import '../../app/i18n';

let bridge: FakeBridge;
beforeEach(() => {
  bridge = new FakeBridge().install();
  useToasts.setState({ toasts: [] });
  useWindowData.setState({ depVersions: {} });
  useApp.setState({ locale: 'zh' });
});

const v = (version: string, installed: boolean, over: Record<string, unknown> = {}) => ({ version, installed, isDefault: false, path: null, sizeBytes: null, ...over });

describe('versions panel', () => {
  it('sizes in MB and GB', () => {
    expect(formatSizeMb(52_428_800)).toBe('50.0 MB');
    expect(formatSizeMb(1024 * 1048576 * 1.5)).toBe('1.5 GB');
  });

  it('lists Python versions, opens the remote list and installs with progress', async () => {
    bridge.answer('dep_versions_installed', [v('3.12.7', true, { path: '/py/cpython-3.12.7/bin/python', sizeBytes: 52_428_800 })]);
    bridge.answer('dep_versions_remote', [v('3.13.1', false)]);
    let release: () => void = () => {};
    bridge.answer('dep_version_install', () => new Promise<null>((r) => (release = () => r(null))));
    render(<VersionsPanel id="uv" manager="python" />);
    fireEvent.click(screen.getByTestId('dep-versions-toggle-uv'));
    await act(flush);
    expect(screen.getByText('Python 版本')).toBeTruthy();
    expect(screen.getByTestId('dep-version-row-uv-3.12.7').textContent).toContain('50.0 MB');
    expect(screen.getByTestId('dep-version-row-uv-3.12.7').textContent).toContain('卸载');
    fireEvent.click(screen.getByTestId('dep-versions-remote-uv'));
    await act(flush);
    fireEvent.click(screen.getByTestId('dep-version-install-uv-3.13.1'));
    await act(flush);
    expect(bridge.called('dep_version_install')[0]!.args).toEqual({ id: 'uv', version: '3.13.1', setDefault: false });
    expect(screen.getByTestId('dep-version-busy-uv-3.13.1').textContent).toContain('处理中…');
    act(() => handleDepVersion('uv', { phase: 'running', version: '3.13.1', line: '下载 cpython-3.13.1 · 20.1MiB', percent: 42 }));
    expect(screen.getByTestId('dep-version-busy-uv-3.13.1').textContent).toContain('42% ');
    expect(screen.getByTestId('dep-version-busy-uv-3.13.1').textContent).toContain('下载 cpython-3.13.1 · 20.1MiB');
    bridge.answer('dep_versions_installed', [v('3.13.1', true), v('3.12.7', true)]);
    act(() => handleDepVersion('uv', { phase: 'done', version: '3.13.1' }));
    release();
    await act(flush);
    expect(bridge.called('dep_versions_installed').length).toBe(2);
    expect(bridge.called('dep_versions_remote').length).toBe(2);
  });

  it('shows the pnpm clean-up instead of the Node.js list when a copy is not standalone', async () => {
    bridge.answer('dep_pnpm_inspect', {
      entries: [
        { path: '/usr/bin/pnpm', dir: '/usr/bin', kind: 'corepack', autoRemovable: true, manualHint: 'corepack disable pnpm' },
        { path: '/opt/x/pnpm', dir: '/opt/x', kind: 'unknown', autoRemovable: false, manualHint: '无法识别来源,请手动检查并删除该文件' },
      ],
      hasStandalone: false,
      hasNonStandalone: true,
    });
    bridge.answer('dep_pnpm_cleanup', { cleaned: ['/usr/bin/pnpm'], remaining: [{ path: '/opt/x/pnpm', dir: '/opt/x', kind: 'unknown', autoRemovable: false, manualHint: 'h' }], fullyClean: false });
    render(<VersionsPanel id="pnpm" manager="node" />);
    fireEvent.click(screen.getByTestId('dep-versions-toggle-pnpm'));
    await act(flush);
    expect(screen.getByTestId('dep-pnpm-cleanup').textContent).toContain('检测到非独立版 pnpm');
    expect(screen.getAllByTestId('dep-pnpm-entry').map((e) => e.textContent)).toEqual([
      'corepack/usr/bin/pnpm可自动清',
      '未知/opt/x/pnpm需手动无法识别来源,请手动检查并删除该文件 复制',
    ]);
    expect(bridge.called('dep_versions_installed').length).toBe(0);
    fireEvent.click(screen.getByTestId('dep-pnpm-clean'));
    await act(flush);
    expect(screen.getByTestId('dep-pnpm-result').textContent).toContain('部分未能自动清除');
    expect(screen.getByTestId('dep-pnpm-result').textContent).toContain('✓ 已清除 1 处:');
    expect(useToasts.getState().toasts.at(-1)!.title).toBe('部分 pnpm 未能自动清除,请按提示手动处理。');
  });

  it('lists the Node.js version node reports, applies remote ones and keeps a failure on its row', async () => {
    bridge.answer('dep_pnpm_inspect', { entries: [], hasStandalone: true, hasNonStandalone: false });
    bridge.answer('dep_versions_installed', []);
    bridge.answer('dep_versions_remote', [v('22.11.0', false)]);
    bridge.answer('dep_version_install', null);
    render(<VersionsPanel id="pnpm" manager="node" />);
    fireEvent.click(screen.getByTestId('dep-versions-toggle-pnpm'));
    await act(flush);
    expect(screen.getByText('未检测到 Node')).toBeTruthy();
    fireEvent.click(screen.getByTestId('dep-versions-remote-pnpm'));
    await act(flush);
    expect(screen.getByTestId('dep-version-install-pnpm-22.11.0').textContent).toBe('应用');
    fireEvent.click(screen.getByTestId('dep-version-install-pnpm-22.11.0'));
    await act(flush);
    expect(bridge.called('dep_version_install')[0]!.args).toEqual({ id: 'pnpm', version: '22.11.0', setDefault: true });
    act(() => handleDepVersion('pnpm', { phase: 'failed', version: '22.11.0', error: '退出码 3' }));
    expect(screen.getByTestId('dep-version-row-pnpm-22.11.0').textContent).toContain('失败：退出码 3');
    fireEvent.click(screen.getByText('关闭'));
    expect(screen.getByTestId('dep-version-row-pnpm-22.11.0').textContent).not.toContain('失败');
  });
});
