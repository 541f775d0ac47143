import { describe, it, expect } from 'vitest';
import { claudeProviders, modelChange, modelOptions, modelValue } from './SettingsBar';
import type { Task } from '../../app/types';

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
