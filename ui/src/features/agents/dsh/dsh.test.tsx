import { describe, it, expect, beforeEach, vi } from 'vitest';
import { render, screen, fireEvent, act, within } from '@testing-library/react';
import { FakeBridge, flush } from '../../../test/fakeBridge';
import { useApp } from '../../../services/store';
import { useToasts } from '../../../services/toasts';
import { ConfirmProvider } from '../../../app/ConfirmDialog';
import * as P from '../../../services/panes';
import type { Task } from '../../../services/types';
import { DshFeaturePanel, DshPage } from './DshPage';
import { DraftSettings, SettingsBar } from '../../chat/SettingsBar';

let bridge: FakeBridge;
const STATUS = { installed: true, version: '0.4.2', resolvedPath: '/bin/dsh', dshHome: '/h/.dsh', profileDir: '/h/.dsh/profiles/web' };
const PRESETS = [
  { id: 'standard', name: 'Standard', description: 'The default agent', order: 1, trust: 'system' },
  { id: 'mine', name: null, description: null, order: null, trust: 'user' },
];

beforeEach(() => {
  bridge = new FakeBridge().install();
  vi.spyOn(console, 'error').mockImplementation(() => {});
  useToasts.setState({ toasts: [] });
  useApp.setState({ locale: 'en', dshBeta: true, view: 'settings', activeSettingsCategory: 'dependenciesDsh' });
});

const toasts = () => useToasts.getState().toasts.map((t) => t.title);

describe('DeepSeek Harness settings page', () => {
  it('shows loading, then the version, the plugins and, on its tab, the presets', async () => {
    let plugins = [{ name: 'b-plugin', version: '^1.0.0', isBundle: true }];
    bridge.answer('dsh_page_status', STATUS).answer('dsh_presets_list', PRESETS).answer('dsh_plugins_list', () => plugins);
    render(<DshPage />);
    expect(screen.getByText('Loading DeepSeek Harness status…')).toBeTruthy();
    await act(flush);
    expect(screen.getByTestId('dsh-title').textContent).toBe('DeepSeek Harness v0.4.2');
    const row = screen.getByTestId('dsh-plugin-row');
    expect(row.textContent).toContain('b-plugin@^1.0.0');
    expect(within(row).getByText('bundle')).toBeTruthy();

    // Install: the name is trimmed, the field cleared, and all three lists read again.
    bridge.answer('dsh_plugin_install', () => {
      plugins = [...plugins, { name: 'a-plugin', version: '2.0.0', isBundle: false }];
      return null;
    });
    const install = screen.getByTestId('dsh-install') as HTMLButtonElement;
    expect(install.disabled).toBe(true);
    fireEvent.change(screen.getByTestId('dsh-package-input'), { target: { value: '   ' } });
    expect(install.disabled).toBe(true);
    fireEvent.change(screen.getByTestId('dsh-package-input'), { target: { value: '  a-plugin ' } });
    expect(install.disabled).toBe(false);
    fireEvent.click(install);
    await act(flush);
    expect(bridge.called('dsh_plugin_install').map((c) => c.args)).toEqual([{ package: 'a-plugin' }]);
    expect((screen.getByTestId('dsh-package-input') as HTMLInputElement).value).toBe('');
    expect(bridge.called('dsh_page_status').length).toBe(2);
    expect(bridge.called('dsh_presets_list').length).toBe(2);
    expect(screen.getAllByTestId('dsh-plugin-row').length).toBe(2);

    fireEvent.click(screen.getByTestId('dsh-tab-presets'));
    const cards = screen.getAllByTestId('dsh-preset-card');
    expect(cards.map((c) => c.textContent)).toEqual(['StandardSystemThe default agent', 'mineUser']);
  });

  it('a failed install shows the toast and keeps the typed name', async () => {
    bridge.answer('dsh_page_status', STATUS).answer('dsh_presets_list', []).answer('dsh_plugins_list', []);
    bridge.answer('dsh_plugin_install', () => {
      throw 'invalid input: 非法插件包名: -g';
    });
    render(<DshPage />);
    await act(flush);
    expect(screen.getByTestId('dsh-plugins-empty').textContent).toBe('No plugins installed yet.');
    fireEvent.change(screen.getByTestId('dsh-package-input'), { target: { value: '-g' } });
    fireEvent.click(screen.getByTestId('dsh-install'));
    await act(flush);
    expect(toasts()).toEqual(['Plugin operation failed: invalid input: Not a valid plugin package name: -g']);
    expect((screen.getByTestId('dsh-package-input') as HTMLInputElement).value).toBe('-g');
    fireEvent.click(screen.getByTestId('dsh-tab-presets'));
    expect(screen.getByTestId('dsh-presets-empty').textContent).toBe('No presets found.');
  });

  it('remove asks first; a declined confirmation runs nothing', async () => {
    bridge.answer('dsh_page_status', STATUS).answer('dsh_presets_list', []).answer('dsh_plugins_list', [{ name: 'x', version: '1', isBundle: false }]);
    bridge.answer('dsh_plugin_remove', null);
    render(
      <ConfirmProvider>
        <DshPage />
      </ConfirmProvider>,
    );
    await act(flush);
    fireEvent.click(screen.getByTestId('dsh-remove'));
    fireEvent.click(within(screen.getByRole('alertdialog')).getByText('Cancel'));
    await act(flush);
    expect(bridge.called('dsh_plugin_remove')).toEqual([]);
    fireEvent.click(screen.getByTestId('dsh-remove'));
    expect(screen.getByRole('alertdialog').textContent).toContain('Remove this plugin?');
    fireEvent.click(within(screen.getByRole('alertdialog')).getByText('Remove'));
    await act(flush);
    expect(bridge.called('dsh_plugin_remove').map((c) => c.args)).toEqual([{ package: 'x' }]);
  });

  it('without dsh only the missing-CLI card shows, and its button opens Dependencies', async () => {
    bridge.answer('dsh_page_status', { ...STATUS, installed: false, version: null, resolvedPath: null }).answer('dsh_presets_list', []).answer('dsh_plugins_list', []);
    render(<DshPage />);
    await act(flush);
    expect(screen.getByTestId('dsh-cli-missing').textContent).toContain('Install DeepSeek Harness in Dependencies first.');
    expect(screen.queryByTestId('dsh-tab-plugins')).toBeNull();
    fireEvent.click(screen.getByTestId('dsh-go-dependencies'));
    expect(useApp.getState().activeSettingsCategory).toBe('dependencies');
  });

  it('a status that fails before any answer shows the load error', async () => {
    bridge.answer('dsh_page_status', () => {
      throw 'internal: home_dir unavailable';
    });
    render(<DshPage />);
    await act(flush);
    expect(screen.getByTestId('dsh-load-failed').textContent).toBe('Failed to load DeepSeek Harness status: internal: home_dir unavailable');
  });
});

describe('dsh feature panel', () => {
  const features = (mcp: string) => [
    { featureId: 'mcp', package: '@deepseek-ai/dsh-mcp-client', builtin: false, state: mcp, settingsCategory: 'mcpServers' },
    { featureId: 'skills', package: null, builtin: true, state: 'builtin', settingsCategory: 'skills' },
    { featureId: 'memory', package: null, builtin: true, state: 'builtin', settingsCategory: 'memory' },
  ];

  it('a missing MCP client offers its install, after which the panel shows it managed', async () => {
    let state = 'missing';
    bridge.answer('dsh_page_status', STATUS).answer('dsh_features', () => features(state));
    bridge.answer('dsh_plugin_install', () => {
      state = 'installed';
      return null;
    });
    render(<DshFeaturePanel feature="mcp" />);
    await act(flush);
    const panel = screen.getByTestId('dsh-feature-mcp');
    expect(panel.textContent).toContain("MCP servers are configured in dsh's cordis.patch.yml");
    fireEvent.click(screen.getByTestId('dsh-install-mcp'));
    await act(flush);
    expect(bridge.called('dsh_plugin_install').map((c) => c.args)).toEqual([{ package: '@deepseek-ai/dsh-mcp-client' }]);
    expect(screen.getByTestId('dsh-feature-mcp').dataset.state).toBe('installed');
    expect(screen.getByTestId('dsh-feature-mcp').textContent).toContain('Managed by DeepSeek Harness');
    expect(screen.queryByTestId('dsh-install-mcp')).toBeNull();
  });

  it('a built-in feature is managed and has no install button; without dsh the missing card shows', async () => {
    bridge.answer('dsh_page_status', STATUS).answer('dsh_features', features('missing'));
    const { unmount } = render(<DshFeaturePanel feature="memory" />);
    await act(flush);
    expect(screen.getByTestId('dsh-feature-memory').textContent).toContain('Managed by DeepSeek Harness');
    expect(screen.queryByTestId('dsh-install-mcp')).toBeNull();
    unmount();
    bridge.answer('dsh_page_status', { ...STATUS, installed: false });
    render(<DshFeaturePanel feature="mcp" />);
    await act(flush);
    expect(screen.getByTestId('dsh-cli-missing')).toBeTruthy();
  });

  it('nothing shows and nothing is asked while the dsh beta is off', async () => {
    useApp.setState({ dshBeta: false });
    bridge.answer('dsh_page_status', STATUS).answer('dsh_features', features('installed'));
    const { container } = render(<DshFeaturePanel feature="skills" />);
    await act(flush);
    expect(container.textContent).toBe('');
    expect(bridge.calls).toEqual([]);
  });
});

describe('dsh task selectors', () => {
  const task = (over: Partial<Task> = {}) =>
    ({ id: 7, workspace_id: 1, title: 't', status: 'idle', cli_kind: 'dsh', model: 'opus', effort: 'max', permission_mode: 'default', dsh_preset: 'standard', dsh_model: 'prov/deepseek-chat', dsh_permission: null, ...over }) as unknown as Task;
  const providers = [
    { id: 'prov', kind: 'custom', name: 'Prov', enabled: true, apiKey: 'k', openaiBaseUrl: 'http://127.0.0.1:9/v1', models: ['deepseek-chat', 'deepseek-reasoner'] },
    { id: 'login', kind: 'oauth', name: 'Login', enabled: true, apiKey: 'k', anthropicBaseUrl: 'http://127.0.0.1:9', models: ['x'] },
  ];

  beforeEach(() => {
    bridge.answer('dsh_presets_list', PRESETS).answer('list_model_providers', providers);
    bridge.answer('set_task_dsh_config', (a: Record<string, unknown>) => task({ dsh_preset: a.preset as string, dsh_model: a.model as string | null, dsh_permission: a.permission as string | null }));
  });

  it('each selector sends its choice with the other two values unchanged and takes the answered task', async () => {
    render(<SettingsBar task={task()} usage={null} />);
    await act(flush);
    expect(screen.getByTestId('setting-dsh-preset').textContent).toBe('Standard');
    expect(screen.getByTestId('setting-dsh-model').textContent).toBe('deepseek-chat');
    expect((screen.getByTestId('setting-dsh-permission') as HTMLSelectElement).value).toBe('danger-full-access');

    fireEvent.click(screen.getByTestId('setting-dsh-preset'));
    const panel = screen.getByTestId('setting-dsh-preset-panel');
    expect(panel.textContent).toBe('System presetsStandardThe default agentUser presetsmine');
    fireEvent.click(screen.getByTestId('dsh-preset-option-mine'));
    await act(flush);

    fireEvent.click(screen.getByTestId('setting-dsh-model'));
    await act(flush);
    // The login row is never offered.
    expect(screen.getByTestId('setting-dsh-model-panel').textContent).not.toContain('Login');
    fireEvent.change(screen.getByTestId('dsh-model-search'), { target: { value: 'REASON' } });
    expect(screen.queryByTestId('dsh-model-option-prov/deepseek-chat')).toBeNull();
    fireEvent.click(screen.getByTestId('dsh-model-option-prov/deepseek-reasoner'));
    await act(flush);

    fireEvent.change(screen.getByTestId('setting-dsh-permission'), { target: { value: 'read-only' } });
    await act(flush);
    expect(bridge.called('set_task_dsh_config').map((c) => c.args)).toEqual([
      { taskId: 7, preset: 'mine', model: 'prov/deepseek-chat', permission: null },
      { taskId: 7, preset: 'standard', model: 'prov/deepseek-reasoner', permission: null },
      { taskId: 7, preset: 'standard', model: 'prov/deepseek-chat', permission: 'read-only' },
    ]);
  });

  it('with only login rows and keyless providers the model list offers just "follow the preset"', async () => {
    bridge.answer('list_model_providers', [providers[1], { ...providers[0], apiKey: '' }]);
    render(<SettingsBar task={task({ dsh_model: null })} usage={null} />);
    await act(flush);
    expect(screen.getByTestId('setting-dsh-model').textContent).toBe('Follow preset');
    fireEvent.click(screen.getByTestId('setting-dsh-model'));
    await act(flush);
    expect(screen.getByTestId('dsh-model-follow')).toBeTruthy();
    expect(screen.getByTestId('dsh-model-none').textContent).toContain('No providers available');
  });

  it('no presets: one disabled item; a failed list is the same', async () => {
    bridge.answer('dsh_presets_list', () => {
      throw 'io error: x';
    });
    render(<SettingsBar task={task({ dsh_preset: null })} usage={null} />);
    await act(flush);
    expect(screen.getByTestId('setting-dsh-preset').textContent).toBe('Choose an agent preset');
    fireEvent.click(screen.getByTestId('setting-dsh-preset'));
    const only = screen.getByTestId('setting-dsh-preset-panel').querySelectorAll('button');
    expect([...only].map((b) => [b.textContent, b.disabled])).toEqual([['No presets available', true]]);
  });

  it('a failed save is logged and the task stays as it was', async () => {
    bridge.answer('set_task_dsh_config', () => {
      throw 'internal: db';
    });
    const t = task();
    useApp.getState().upsertTask(t);
    render(<SettingsBar task={t} usage={null} />);
    await act(flush);
    fireEvent.change(screen.getByTestId('setting-dsh-permission'), { target: { value: 'workspace-write' } });
    await act(flush);
    expect(console.error).toHaveBeenCalledWith('set_task_dsh_config failed:', 'internal: db');
    expect(useApp.getState().findTask(7)?.dsh_permission).toBe(null);
    expect(toasts()).toEqual([]);
  });

  it('on a draft the selectors change only the draft', async () => {
    useApp.setState({ paneDrafts: { p1: P.emptyDraft(1, { ...P.DEFAULT_TASK_CONFIG, cli_kind: 'dsh' }) } });
    render(<DraftSettings paneId="p1" />);
    await act(flush);
    expect((screen.getByTestId('draft-dsh-permission') as HTMLSelectElement).value).toBe('danger-full-access');
    fireEvent.click(screen.getByTestId('draft-dsh-preset'));
    fireEvent.click(screen.getByTestId('dsh-preset-option-standard'));
    fireEvent.change(screen.getByTestId('draft-dsh-permission'), { target: { value: 'workspace-write' } });
    await act(flush);
    const cfg = useApp.getState().paneDrafts.p1!.config;
    expect([cfg.dsh_preset, cfg.dsh_model, cfg.dsh_permission]).toEqual(['standard', null, 'workspace-write']);
    expect(bridge.called('set_task_dsh_config')).toEqual([]);
  });
});
