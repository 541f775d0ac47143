import { describe, it, expect, beforeEach } from 'vitest';
import { useToasts } from '../services/toasts';
import { useApp } from '../services/store';
import { showWebSandboxNotice } from './windowNotices';

const w = window as unknown as { tarnwheelWebSandboxOff?: unknown };

beforeEach(() => {
  useToasts.setState({ toasts: [] });
  sessionStorage.clear();
  delete w.tarnwheelWebSandboxOff;
});

describe('web sandbox notice', () => {
  it('says nothing while the window runs its pages in the sandbox', () => {
    showWebSandboxNotice();
    expect(useToasts.getState().toasts).toEqual([]);
  });

  it('shows the reason once a launch, in the window language', () => {
    useApp.setState({ locale: 'en' });
    w.tarnwheelWebSandboxOff = 'bwrap: No permissions to create new namespace';
    showWebSandboxNotice();
    showWebSandboxNotice();
    expect(useToasts.getState().toasts.map((x) => [x.kind, x.title, x.description])).toEqual([
      ['warning', "WebKit's sandbox cannot start: web content runs without it", 'bwrap: No permissions to create new namespace'],
    ]);
    // A reload of the page in the same window keeps quiet.
    useToasts.setState({ toasts: [] });
    showWebSandboxNotice();
    expect(useToasts.getState().toasts).toEqual([]);
  });

  it('has its text in Chinese', () => {
    useApp.setState({ locale: 'zh' });
    w.tarnwheelWebSandboxOff = 'spawn /usr/bin/bwrap: No such file or directory';
    showWebSandboxNotice();
    expect(useToasts.getState().toasts[0]?.title).toBe('WebKit 沙箱无法启动，网页内容在沙箱外运行');
  });
});
