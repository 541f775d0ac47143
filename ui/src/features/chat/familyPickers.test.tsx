import { describe, it, expect, beforeEach } from 'vitest';
import { render, fireEvent, waitFor, within, screen, cleanup } from '@testing-library/react';
import { afterEach } from 'vitest';
import { FakeBridge } from '../../test/fakeBridge';
import { invoke } from '../../services/api';
import { resetProviders } from '../../services/providers';
import { useApp } from '../../services/store';
import type { Task } from '../../services/types';
import { providerGroups } from '../providers/modelChoices';
import { CODEX_NEEDS } from '../agents/codex/providers';
import { HERMES_NEEDS } from '../agents/hermes/providers';
import { KIMI_NEEDS } from '../agents/kimi/providers';
import { OPENCODE_NEEDS } from '../agents/opencode/providers';
import { PI_NEEDS } from '../agents/pi/providers';
import { kimiAccountChoices, kimiThinkingChoices, parseKimiModel } from '../agents/kimi/selectors';
import { SettingsBar } from './SettingsBar';
import { currentLocale, setLocale } from '../../i18n';

const row = (o: Record<string, unknown>) => ({ kind: 'custom', enabled: true, apiKey: 'k', anthropicBaseUrl: '', openaiBaseUrl: '', responsesBaseUrl: '', models: ['m'], modelContextWindows: {}, ...o });
const PROVIDERS = [
  { id: 'codex-oauth', kind: 'oauth', name: 'Codex', enabled: true, models: ['gpt-5.5', 'gpt-5.4'] },
  { id: 'kimi-oauth', kind: 'oauth', name: 'Kimi', enabled: true, models: ['k3', 'moonshot/x'] },
  row({ id: 'chat', name: 'Chat', openaiBaseUrl: 'http://c/v1', models: ['c1', 'c2'], modelContextWindows: { c1: 1048576 } }),
  row({ id: 'resp', name: 'Resp', responsesBaseUrl: 'http://r', models: ['r1'] }),
  row({ id: 'anth', name: 'Anth', anthropicBaseUrl: 'http://a', models: ['a1'] }),
  row({ id: 'nokey', name: 'NoKey', apiKey: '  ', openaiBaseUrl: 'http://n/v1' }),
  row({ id: 'off', name: 'Off', enabled: false, openaiBaseUrl: 'http://o/v1' }),
  row({ id: 'nourl', name: 'NoUrl' }),
];

describe('which providers each family’s model picker offers', () => {
  const ids = (needs: typeof CODEX_NEEDS, search = '') => providerGroups(PROVIDERS, needs, search).map((g) => `${g.id}:${g.choices.map((c) => c.model).join(',')}`);
  it.each([
    ['Codex: Responses or Chat Completions (through the relay)', CODEX_NEEDS, ['chat:c1,c2', 'resp:r1']],
    ['OpenCode: Chat Completions only', OPENCODE_NEEDS, ['chat:c1,c2']],
    ['Kimi Code: Anthropic or Chat Completions', KIMI_NEEDS, ['chat:c1,c2', 'anth:a1']],
    ['Pi: any of the three addresses', PI_NEEDS, ['chat:c1,c2', 'resp:r1', 'anth:a1']],
    ['Hermes: an OpenAI-style address', HERMES_NEEDS, ['chat:c1,c2']],
  ])('%s; logins, disabled providers and those without a key or address never', (_n, needs, want) => {
    expect(ids(needs)).toEqual(want);
  });

  it('searches the provider’s name, id and model together, ignoring case; Pi shows context windows', () => {
    expect(ids(PI_NEEDS, 'CHAT c2')).toEqual(['chat:c2']);
    expect(ids(PI_NEEDS, 'resp')).toEqual(['resp:r1']);
    expect(ids(PI_NEEDS, 'nothing')).toEqual([]);
    expect(providerGroups(PROVIDERS, PI_NEEDS)[0]!.choices.map((c) => c.detail)).toEqual(['1M', null]);
    expect(providerGroups(PROVIDERS, CODEX_NEEDS)[0]!.choices[0]!.detail).toBeNull();
  });
});

describe('Kimi Code selectors', () => {
  it('the account group: the session’s options, else the login row’s models, else the built-in four', () => {
    const options = [{ id: 'mode' }, { id: 'model', options: [{ value: 'kimi-code/k3', name: 'K3' }, { value: '__kimi_env_model__', name: 'env' }, { value: 'x', name: '' }, { value: '' }] }];
    expect(kimiAccountChoices(options, PROVIDERS).map((c) => [c.model, c.label])).toEqual([['kimi-code/k3', 'K3'], ['x', 'x']]);
    expect(kimiAccountChoices([{ id: 'model', options: [{ value: '__kimi_env_model__' }] }], PROVIDERS).map((c) => c.model)).toEqual(['kimi-code/k3', 'moonshot/x']);
    expect(kimiAccountChoices(null, []).map((c) => c.label)).toEqual(['K2.7 Coding', 'K2.7 Coding Highspeed', 'K3', 'K3-256k']);
  });

  it('thinking: seven levels with "default" for a provider’s model, three for K3, none otherwise', () => {
    expect(kimiThinkingChoices('provider:p:m')).toEqual({ options: ['default', 'off', 'minimal', 'low', 'medium', 'high', 'max'], unset: 'default', defaultIsNull: true });
    expect(kimiThinkingChoices('kimi-code/k3-256k')).toMatchObject({ options: ['low', 'high', 'max'], unset: 'high' });
    expect(kimiThinkingChoices('kimi-code/kimi-for-coding')).toBeNull();
    expect(kimiThinkingChoices(null)).toBeNull();
  });

  it('a provider reference splits at its first colon after the id; the name may hold colons', () => {
    expect(parseKimiModel('provider:p:m:x')).toEqual({ providerId: 'p', model: 'm:x' });
    expect(parseKimiModel('provider::m')).toEqual({ providerId: null, model: 'provider::m' });
    expect(parseKimiModel('')).toBeNull();
  });
});

const task = (o: Record<string, unknown>): Task => ({ id: 5, workspace_id: 1, title: 't', status: 'idle', ...o }) as unknown as Task;

describe('the task bar of each family sends its setter with the chosen model', () => {
  let bridge: FakeBridge;
  let providers: unknown[];
  beforeEach(() => {
    resetProviders();
    providers = PROVIDERS;
    bridge = new FakeBridge().install();
    bridge.answer('list_model_providers', () => providers);
    bridge.answer('get_kimi_config_options', null);
    for (const cmd of ['update_task_codex_model', 'update_task_opencode_model', 'update_task_kimi_model', 'update_task_kimi_mode', 'update_task_kimi_thinking', 'set_task_pi_config', 'set_task_hermes_model', 'update_model_provider', 'pi_thinking_levels']) {
      bridge.answer(cmd, (a: Record<string, unknown>) => (cmd === 'pi_thinking_levels' ? [] : cmd === 'update_model_provider' ? {} : task({ cli_kind: 'x', ...a })));
    }
    useApp.setState({ tasksByWorkspace: {} } as never);
  });
  afterEach(cleanup);

  async function choose(testId: string, group: string, label: string) {
    fireEvent.click(screen.getByTestId(testId));
    const panel = await screen.findByTestId(`${testId}-panel`);
    const g = await waitFor(() => {
      const found = within(panel).getAllByTestId('model-picker-group').find((el) => el.getAttribute('data-group') === group);
      expect(found).toBeTruthy();
      return found!;
    });
    fireEvent.click(within(g).getByText(label));
  }
  const sent = (cmd: string) => bridge.called(cmd).map((c) => c.args);

  it.each([
    ['codex', 'setting-codex-model', 'codex-oauth', 'gpt-5.4', 'update_task_codex_model', { taskId: 5, model: 'gpt-5.4', providerId: null, providerModel: null }],
    ['codex', 'setting-codex-model', 'resp', 'r1', 'update_task_codex_model', { taskId: 5, model: 'r1', providerId: 'resp', providerModel: 'r1' }],
    ['opencode', 'setting-opencode-model', 'chat', 'c2', 'update_task_opencode_model', { taskId: 5, model: 'chat/c2', providerId: 'chat', providerModel: 'c2' }],
    ['kimi', 'setting-kimi-model', 'kimi-account', 'kimi-code/k3', 'update_task_kimi_model', { taskId: 5, model: 'kimi-code/k3' }],
    ['kimi', 'setting-kimi-model', 'anth', 'a1', 'update_task_kimi_model', { taskId: 5, model: 'provider:anth:a1' }],
    ['pi', 'setting-pi-model', 'anth', 'a1', 'set_task_pi_config', { taskId: 5, provider: 'anth', model: 'a1', thinking: 'low' }],
    ['hermes', 'setting-hermes-model', 'chat', 'c1', 'set_task_hermes_model', { taskId: 5, model: 'chat/c1', providerId: 'chat', providerModel: 'c1' }],
  ])('%s: %s → %s %s', async (family, testId, group, label, cmd, args) => {
    render(<SettingsBar task={task({ cli_kind: family, pi_thinking: 'low' })} usage={null} />);
    await choose(testId, group, label);
    await waitFor(() => expect(sent(cmd)).toEqual([args]));
  });

  it('Kimi Code: the picker asks the live session for its models; mode and thinking have their own setters', async () => {
    bridge.answer('get_kimi_config_options', [{ id: 'model', options: [{ value: 'kimi-code/k3', name: 'Session K3' }] }]);
    const { rerender } = render(<SettingsBar task={task({ cli_kind: 'kimi', kimi_model: 'kimi-code/kimi-for-coding' })} usage={null} />);
    expect(screen.queryByTestId('setting-kimi-thinking')).toBeNull();
    expect((screen.getByTestId('setting-kimi-mode') as HTMLSelectElement).value).toBe('auto');
    await choose('setting-kimi-model', 'kimi-account', 'Session K3');
    expect(sent('get_kimi_config_options')).toEqual([{ taskId: 5 }]);
    await waitFor(() => expect(sent('update_task_kimi_model')).toEqual([{ taskId: 5, model: 'kimi-code/k3' }]));
    fireEvent.change(screen.getByTestId('setting-kimi-mode'), { target: { value: 'yolo' } });
    await waitFor(() => expect(sent('update_task_kimi_mode')).toEqual([{ taskId: 5, mode: 'yolo' }]));

    rerender(<SettingsBar task={task({ cli_kind: 'kimi', kimi_model: 'provider:anth:a1' })} usage={null} />);
    expect((screen.getByTestId('setting-kimi-thinking') as HTMLSelectElement).value).toBe('default');
    fireEvent.change(screen.getByTestId('setting-kimi-thinking'), { target: { value: 'max' } });
    fireEvent.change(screen.getByTestId('setting-kimi-thinking'), { target: { value: 'default' } });
    await waitFor(() => expect(sent('update_task_kimi_thinking')).toEqual([{ taskId: 5, thinking: 'max' }, { taskId: 5, thinking: null }]));
    expect(screen.getByTestId('setting-kimi-model').textContent).toBe('Anth · a1');
  });

  it('a Pi task without a provider says so; an empty provider list says what to do', async () => {
    providers = [];
    const was = currentLocale();
    setLocale('zh');
    render(<SettingsBar task={task({ cli_kind: 'pi' })} usage={null} />);
    expect(screen.getByTestId('setting-pi-model').textContent).toBe('选择 TarnWheel 供应商');
    fireEvent.click(screen.getByTestId('setting-pi-model'));
    expect(await screen.findByTestId('model-picker-none')).toHaveProperty('textContent', '没有可用供应商，请先在设置中启用供应商并配置 API Key、接口地址和模型');
    setLocale(was);
  });

  it('a task whose provider was deleted says so in its bar, in either language, and not before the list has loaded', async () => {
    const gone = 'custom-1f2e3d';
    const cases: Array<[string, Record<string, unknown>]> = [
      ['setting-codex-model', { cli_kind: 'codex', codex_model: 'fake-model', codex_provider_id: gone, codex_provider_model: 'fake-model' }],
      ['setting-opencode-model', { cli_kind: 'opencode', opencode_model: `${gone}/fake-model`, opencode_provider_id: gone, opencode_provider_model: 'fake-model' }],
      ['setting-kimi-model', { cli_kind: 'kimi', kimi_model: `provider:${gone}:fake-model` }],
      ['setting-pi-model', { cli_kind: 'pi', pi_provider: gone, pi_model: 'fake-model' }],
      ['setting-hermes-model', { cli_kind: 'hermes', hermes_model: `${gone}/fake-model`, hermes_provider_id: gone, hermes_provider_model: 'fake-model' }],
    ];
    const was = currentLocale();
    for (const [locale, word] of [['en', 'deleted provider'], ['zh', '已删除的供应商']] as const) {
      setLocale(locale);
      for (const [testId, cols] of cases) {
        resetProviders();
        let answer: (v: unknown) => void = () => {};
        bridge.answer('list_model_providers', () => new Promise((done) => (answer = done)));
        const view = render(<SettingsBar task={task(cols)} usage={null} />);
        const label = () => screen.getByTestId(testId).textContent;
        expect(label(), `${testId} while loading`).not.toContain(word);
        answer(PROVIDERS);
        await waitFor(() => expect(label(), testId).toBe(`${word} · fake-model`));
        view.unmount();
      }
      resetProviders();
      bridge.answer('list_model_providers', () => PROVIDERS);
      const claude = render(<SettingsBar task={task({ cli_kind: 'claude', provider_id: gone, provider_model: 'fake-model' })} usage={null} />);
      const select = screen.getByTestId('setting-model') as HTMLSelectElement;
      await waitFor(() => expect(select.selectedOptions[0]?.textContent).toBe(`${word} · fake-model`));
      claude.unmount();
    }
    setLocale(was);
  });

  it('every picker follows a provider change made anywhere in the page, without a reload', async () => {
    render(
      <>
        <SettingsBar task={task({ id: 5, cli_kind: 'claude' })} usage={null} />
        <SettingsBar task={task({ id: 6, cli_kind: 'opencode' })} usage={null} />
      </>,
    );
    const claudeOptions = () => [...(screen.getByTestId('setting-model') as HTMLSelectElement).options].map((o) => o.textContent);
    await waitFor(() => expect(claudeOptions()).toContain('Anth · a1'));
    const loads = bridge.called('list_model_providers').length;
    expect(loads).toBe(1);

    providers = [...PROVIDERS.slice(0, 4), row({ id: 'anth', name: 'Anth', anthropicBaseUrl: 'http://a', openaiBaseUrl: 'http://a/v1', models: ['a1', 'a2'] })];
    await invoke('update_model_provider', { id: 'anth' });
    await waitFor(() => expect(claudeOptions()).toContain('Anth · a2'));
    expect(bridge.called('list_model_providers').length).toBe(loads + 1);
    fireEvent.click(screen.getByTestId('setting-opencode-model'));
    const panel = await screen.findByTestId('setting-opencode-model-panel');
    await waitFor(() => expect(within(panel).getAllByTestId('model-picker-group').map((g) => g.getAttribute('data-group'))).toEqual(['chat', 'anth']));
  });
});
