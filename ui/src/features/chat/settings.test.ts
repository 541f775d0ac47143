import { describe, it, expect, beforeEach, vi } from 'vitest';
import { claudeProviders, modelChange, modelOptions, modelValue } from '../agents/claude/ChatSelectors';
import { piThinkingOptions, PI_THINKING_LEVELS } from '../agents/pi/ChatSelectors';
import { qoderModels, QODER_MODELS } from '../agents/qoder/ChatSelectors';
import { draftProviderPair, inheritDraftSettings, saveTaskSettings } from './actions';
import { FakeBridge } from '../../test/fakeBridge';
import type { Task } from '../../services/types';

const task = (o: Record<string, unknown>): Task => ({ id: 1, workspace_id: 1, title: 't', cli_kind: 'claude', model: 'sonnet', ...o }) as unknown as Task;

describe('Claude Code model picker', () => {
  const listed = [
    { id: 'glm', name: 'GLM', enabled: true, anthropicBaseUrl: 'https://glm.example/anthropic', models: ['glm-5.1', ' ', 'glm:odd "name"'] },
    { id: 'off', name: 'Off', enabled: false, anthropicBaseUrl: 'https://x', models: ['m'] },
    { id: 'openai-only', name: 'O', enabled: true, anthropicBaseUrl: '  ', openaiBaseUrl: 'https://o', models: ['gpt'] },
    { id: 'empty', name: 'E', enabled: true, anthropicBaseUrl: 'https://e', models: [] },
    'junk',
  ];

  it('offers only enabled providers with an Anthropic address and models', () => {
    expect(claudeProviders(listed)).toEqual([{ id: 'glm', name: 'GLM', models: ['glm-5.1', 'glm:odd "name"'] }]);
    expect(claudeProviders(null)).toEqual([]);
  });

  it('a provider model keeps the task’s tier; a tier drops the provider; odd names survive the round trip', () => {
    const t = task({ model: 'opus' });
    const opts = modelOptions(t, claudeProviders(listed));
    expect(opts.slice(0, 4).map(([v]) => v)).toEqual(['fable', 'opus', 'sonnet', 'haiku']);
    const odd = opts.find(([, label]) => label === 'GLM · glm:odd "name"')!;
    expect(modelChange(odd[0], t)).toEqual({ model: 'opus', providerId: 'glm', providerModel: 'glm:odd "name"' });
    expect(modelChange('haiku', task({ provider_id: 'glm', provider_model: 'glm-5.1' }))).toEqual({ model: 'haiku', providerId: null, providerModel: null });
  });

  it('the task’s current provider pair is selected, and listed even when its provider is gone', () => {
    const t = task({ provider_id: 'gone', provider_model: 'old-model' });
    const opts = modelOptions(t, []);
    expect(opts.map(([v]) => v)).toContain(modelValue(t));
    expect(opts[opts.length - 1]![1]).toBe('old-model');
    expect(modelValue(task({ model: '' }))).toBe('opus');
  });
});

describe('Qoder model picker', () => {
  it('offers the models of the Qoder login row, else its seeded list', () => {
    expect(qoderModels([{ id: 'claude-oauth', models: ['opus'] }, { id: 'qoder-oauth', models: ['auto', ' ', 'turbo'] }])).toEqual(['auto', 'turbo']);
    expect(qoderModels([{ id: 'qoder-oauth', models: [] }])).toEqual(QODER_MODELS);
    expect(qoderModels(null)).toEqual(QODER_MODELS);
  });
});

describe('a task made from a draft takes the draft’s family settings', () => {
  const created = task({ id: 7, cli_kind: 'qoder' });
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = new FakeBridge().install();
    for (const cmd of ['update_task_kimi_model', 'update_task_kimi_mode', 'update_task_kimi_thinking', 'set_task_pi_config', 'update_task_codex_config', 'update_task_codex_model', 'update_task_opencode_model', 'update_task_opencode_effort', 'set_task_qoder_model', 'set_task_qoder_effort', 'set_task_qoder_permission', 'set_task_qoder_context_window', 'set_task_dsh_config']) {
      bridge.answer(cmd, (a: Record<string, unknown>) => ({ ...created, last: cmd, ...a }));
    }
  });
  const defaults = { codex_effort: 'medium', codex_approval: 'auto', opencode_effort: 'default', qoder_effort: 'default', qoder_permission: 'default' };
  const cases = [
    { name: 'defaults send nothing', family: 'qoder', cfg: defaults, want: [] },
    {
      name: 'changed Codex and OpenCode settings are copied whatever the family',
      family: 'claude',
      cfg: { ...defaults, codex_effort: 'high', codex_provider_id: 'p', opencode_model: 'p/m', opencode_effort: 'low', qoder_model: 'lite' },
      want: [
        ['update_task_codex_config', { effort: 'high', approval: 'auto' }],
        ['update_task_codex_model', { model: null, providerId: 'p', providerModel: null }],
        ['update_task_opencode_model', { model: 'p/m', providerId: null, providerModel: null }],
        ['update_task_opencode_effort', { effort: 'low' }],
      ],
    },
    {
      name: 'a Qoder task takes its model, effort, permission and window in that order',
      family: 'qoder',
      cfg: { ...defaults, qoder_model: 'performance', qoder_effort: 'high', qoder_permission: 'acceptEdits', qoder_context_window: 409600 },
      want: [
        ['set_task_qoder_model', { model: 'performance' }],
        ['set_task_qoder_effort', { effort: 'high' }],
        ['set_task_qoder_permission', { permission: 'acceptEdits' }],
        ['set_task_qoder_context_window', { contextWindow: 409600 }],
      ],
    },
    {
      name: 'a new dsh task gets the standard preset and full access unless the draft chose them',
      family: 'dsh',
      cfg: { ...defaults, dsh_preset: null, dsh_model: null, dsh_permission: null },
      want: [['set_task_dsh_config', { preset: 'standard', model: null, permission: 'danger-full-access' }]],
    },
    {
      name: 'a dsh draft keeps its own preset, model and permission',
      family: 'dsh',
      cfg: { ...defaults, dsh_preset: 'mine', dsh_model: 'prov/m', dsh_permission: 'read-only' },
      want: [['set_task_dsh_config', { preset: 'mine', model: 'prov/m', permission: 'read-only' }]],
    },
    { name: 'dsh settings of another family are not sent', family: 'claude', cfg: { ...defaults, dsh_preset: 'mine' }, want: [] },
    {
      name: 'a Pi task takes its provider, model and level in one call; a missing one goes as null',
      family: 'pi',
      cfg: { ...defaults, pi_provider: 'p', pi_model: null, pi_thinking: 'high' },
      want: [['set_task_pi_config', { provider: 'p', model: null, thinking: 'high' }]],
    },
    {
      name: 'a Kimi Code task takes its model, mode and thinking in that order, each only when set',
      family: 'kimi',
      cfg: { ...defaults, kimi_model: 'provider:p:m', kimi_mode: null, kimi_thinking: 'low' },
      want: [
        ['update_task_kimi_model', { model: 'provider:p:m' }],
        ['update_task_kimi_thinking', { thinking: 'low' }],
      ],
    },
    { name: 'Pi settings of a draft whose family is not Pi stay behind', family: 'claude', cfg: { ...defaults, pi_thinking: 'high' }, want: [] },
  ];
  it.each(cases)('$name', async ({ family, cfg, want }) => {
    const out = await inheritDraftSettings({ ...created, cli_kind: family }, cfg);
    expect(bridge.calls.map((c) => [c.cmd, Object.fromEntries(Object.entries(c.args).filter(([k]) => k !== 'taskId'))])).toEqual(want);
    expect(bridge.calls.every((c) => c.args.taskId === 7)).toBe(true);
    // The window keeps the task as the last call answered it.
    expect((out as Record<string, unknown>).last ?? null).toBe(want.length ? want[want.length - 1]![0] : null);
  });

  it('the first Qoder failure skips the remaining Qoder calls and the task stays created', async () => {
    bridge.answer('set_task_qoder_effort', () => {
      throw 'invalid input: effort';
    });
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    const out = await inheritDraftSettings(created, { ...defaults, qoder_model: 'lite', qoder_effort: 'max', qoder_permission: 'auto', qoder_context_window: 204800 });
    expect(bridge.calls.map((c) => c.cmd)).toEqual(['set_task_qoder_model', 'set_task_qoder_effort']);
    expect(err).toHaveBeenCalledWith('inherit qoder config failed:', 'invalid input: effort');
    expect((out as Record<string, unknown>).model).toBe('lite');
    err.mockRestore();
  });
});

it('the first Kimi Code failure skips the rest', async () => {
  new FakeBridge().install().answer('update_task_kimi_model', () => {
    throw 'io error: disk';
  });
  const err = vi.spyOn(console, 'error').mockImplementation(() => {});
  const bridgeCalls = await inheritDraftSettings(task({ id: 7, cli_kind: 'kimi' }), { kimi_model: 'k3', kimi_mode: 'plan', kimi_thinking: 'high' });
  expect(bridgeCalls.id).toBe(7);
  expect(err).toHaveBeenCalledWith('inherit kimi config failed:', 'io error: disk');
  expect(err).toHaveBeenCalledTimes(1);
  err.mockRestore();
});

describe('a picker’s change of a task goes through its family’s setter', () => {
  const current = task({ id: 3, cli_kind: 'codex', codex_model: 'old', codex_provider_id: 'p', codex_provider_model: 'old', kimi_model: 'k', pi_provider: 'a', pi_model: 'm', pi_thinking: 'low' });
  it.each<[string, Record<string, unknown>, Array<[string, Record<string, unknown>]>]>([
    ['a Codex model keeps the task’s other columns', { codex_model: 'new' }, [['update_task_codex_model', { model: 'new', providerId: 'p', providerModel: 'old' }]]],
    ['an OpenCode model', { opencode_model: 'p/m', opencode_provider_id: 'p', opencode_provider_model: 'm' }, [['update_task_opencode_model', { model: 'p/m', providerId: 'p', providerModel: 'm' }]]],
    ['a Kimi Code mode alone', { kimi_mode: 'plan' }, [['update_task_kimi_mode', { mode: 'plan' }]]],
    ['a Pi provider with the task’s model and level', { pi_provider: 'b' }, [['set_task_pi_config', { provider: 'b', model: 'm', thinking: 'low' }]]],
    ['a Hermes model', { hermes_model: 'h', hermes_provider_id: null, hermes_provider_model: null }, [['set_task_hermes_model', { model: 'h', providerId: null, providerModel: null }]]],
    ['a key no setter takes sends nothing', { qoder_model: 'lite' }, []],
  ])('%s', async (_n, patch, want) => {
    const bridge = new FakeBridge().install();
    for (const [cmd] of want) bridge.answer(cmd, { ...current });
    await saveTaskSettings(current, patch);
    expect(bridge.calls.map((c) => [c.cmd, Object.fromEntries(Object.entries(c.args).filter(([k]) => k !== 'taskId'))])).toEqual(want);
    expect(bridge.calls.every((c) => c.args.taskId === 3)).toBe(true);
  });

  it('a Hermes draft creates its task with its own provider pair, any other with the plain one', () => {
    const cfg = { provider_id: 'plain', provider_model: 'pm', hermes_provider_id: 'h', hermes_provider_model: 'hm' };
    expect(draftProviderPair({ ...cfg, cli_kind: 'hermes' })).toEqual({ providerId: 'h', providerModel: 'hm' });
    expect(draftProviderPair({ ...cfg, cli_kind: 'claude' })).toEqual({ providerId: 'plain', providerModel: 'pm' });
    expect(draftProviderPair({ cli_kind: 'hermes', hermes_provider_id: '' })).toEqual({ providerId: null, providerModel: null });
  });
});

describe('Pi thinking selector', () => {
  it.each<[string, string[], string | null, string[]]>([
    ['no level: default first', ['off', 'high'], null, ['default', 'off', 'high']],
    ['a level among the offered', ['off', 'high'], 'high', ['off', 'high']],
    ['a level the process no longer offers stays shown', ['off', 'high'], 'max', ['off', 'high', 'max']],
    ['built-in list', PI_THINKING_LEVELS, 'low', PI_THINKING_LEVELS],
  ])('%s', (_n, levels, current, want) => {
    expect(piThinkingOptions(levels, current)).toEqual(want);
  });
});
