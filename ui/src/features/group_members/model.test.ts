import { describe, it, expect } from 'vitest';
import { translate } from '../../i18n';
import {
  AVATARS,
  avatarChoices,
  defaultPermission,
  effortChoices,
  familyChoices,
  filterMembers,
  initialFields,
  isReservedName,
  modelEntries,
  modelLabel,
  permissionChoices,
  permissionText,
  searchEntries,
  stripErrorPrefix,
  withFamily,
  type GroupMember,
} from './model';

const member = (over: Partial<GroupMember>): GroupMember => ({
  id: 'm',
  name: 'n',
  description: '',
  cliKind: 'claude',
  model: '',
  effort: '',
  providerId: '',
  permissionMode: 'default',
  avatarEmoji: '',
  createdAt: '',
  ...over,
});

describe('member rules', () => {
  it('joined avatars, and a foreign current avatar appended', () => {
    expect(AVATARS).toHaveLength(16);
    for (const a of ['👨‍💻', '👩‍💻', '🧑‍🔬']) expect(AVATARS).toContain(a);
    expect(avatarChoices('🦄')).toEqual([...AVATARS, '🦄']);
    expect(avatarChoices('🤖')).toBe(AVATARS);
    expect(avatarChoices('')).toBe(AVATARS);
  });

  it.each([
    ['claude', 'default'],
    ['qoder', 'default'],
    ['hermes', 'default'],
    ['pi', 'default'],
    ['codex', 'auto'],
    ['opencode', 'auto'],
    ['kimi', 'auto'],
    ['dsh', 'danger-full-access'],
  ])('default permission of %s is %s', (kind, perm) => expect(defaultPermission(kind)).toBe(perm));

  it('effort and permission lists keep a current value the family lacks', () => {
    expect(effortChoices('codex', '')).toEqual(['', 'minimal', 'low', 'medium', 'high', 'xhigh']);
    expect(effortChoices('codex', 'ultracode')).toEqual(['', 'ultracode', 'minimal', 'low', 'medium', 'high', 'xhigh']);
    expect(effortChoices('kimi', 'off')).toEqual(['', 'default', 'off', 'minimal', 'low', 'medium', 'high', 'max']);
    expect(effortChoices('dsh', 'max')).toEqual(['', 'low', 'medium', 'high', 'xhigh', 'max', 'ultracode']);
    expect(permissionChoices('codex', 'auto').map((p) => p.value)).toEqual(['readOnly', 'auto', 'fullAccess']);
    expect(permissionChoices('opencode', 'bypassPermissions').map((p) => p.value)).toEqual(['auto', 'ask', 'bypassPermissions']);
    expect(permissionChoices('qoder', 'plan').map((p) => p.value)).toEqual(['default', 'acceptEdits', 'auto', 'dontAsk', 'bypassPermissions', 'plan']);
    expect(permissionChoices('dsh', 'read-only')[0]).toEqual({ value: 'read-only', labelKey: 'selectorBar.dsh.perm.readOnly' });
  });

  it.each([
    ['opencode', { value: 'ask' }, '编辑和命令先询问 (ask)'],
    ['kimi', { value: 'plan' }, '只做规划 (plan)'],
    ['codex', { value: 'readOnly', labelKey: 'settings.groupMembers.perm.codex.readOnly' }, '只读 (readOnly)'],
    ['pi', { value: 'odd' }, 'odd'],
    ['nobody', { value: 'plan' }, 'plan'],
  ])('a %s permission %o shows as %s', (kind, p, shown) => {
    expect(permissionText((key) => translate('zh', key), kind, p)).toBe(shown);
  });

  it('Hermes is offered only with its preview', () => {
    expect(familyChoices({}).map(([v]) => v)).toEqual(['claude', 'codex', 'opencode', 'kimi', 'qoder']);
    expect(familyChoices({ hermesBeta: true }).map(([v]) => v)).toContain('hermes');
  });

  it('a new family empties model, provider and effort and takes its default permission', () => {
    const f = { ...initialFields(member({ model: 'opus', providerId: 'p', effort: 'max' })) };
    expect(withFamily(f, 'codex')).toMatchObject({ cliKind: 'codex', model: '', providerId: '', effort: '', permissionMode: 'auto' });
    expect(initialFields(null, 'Ann')).toEqual({ name: 'Ann', description: '', cliKind: 'claude', model: '', effort: '', providerId: '', permissionMode: 'default', avatarEmoji: '🤖' });
  });

  it('search by name, description, family value or label; trimmed and case-blind', () => {
    const list = [member({ id: 'a', name: 'Anna', description: 'Reviews code' }), member({ id: 'b', name: 'Bob', cliKind: 'codex' }), member({ id: 'c', name: 'Cy', cliKind: 'opencode' })];
    const ids = (q: string) => filterMembers(list, q).map((m) => m.id);
    expect(ids('  ')).toEqual(['a', 'b', 'c']);
    expect(ids(' ANN ')).toEqual(['a']);
    expect(ids('review')).toEqual(['a']);
    expect(ids('codex')).toEqual(['b']);
    expect(ids('opencode cli')).toEqual(['c']);
    expect(ids('claude code')).toEqual(['a']);
    expect(ids('nobody')).toEqual([]);
  });

  it('reserved name and error prefixes', () => {
    expect(isReservedName(' 所有人 ')).toBe(true);
    expect(isReservedName('所有人甲')).toBe(false);
    expect(stripErrorPrefix('invalid input: 成员名称已存在')).toBe('成员名称已存在');
    expect(stripErrorPrefix('not found: group member x')).toBe('group member x');
    expect(stripErrorPrefix('plain')).toBe('plain');
  });
});

describe('model picker entries', () => {
  const providers = [
    { id: 'codex-oauth', kind: 'oauth', name: 'Codex OAuth', enabled: true, models: ['gpt-5.5'] },
    { id: 'qoder-oauth', kind: 'oauth', name: 'Qoder OAuth', enabled: false, models: ['auto', 'lite'] },
    { id: 'ds', kind: 'custom', name: 'DeepSeek', enabled: true, anthropicBaseUrl: 'https://x/anthropic', models: ['deepseek-v4', ''] },
    { id: 'oa', kind: 'custom', name: 'OpenAI-only', enabled: true, anthropicBaseUrl: '', models: ['gpt-x'] },
    { id: 'off', kind: 'custom', name: 'Off', enabled: false, anthropicBaseUrl: 'https://y', models: ['m'] },
  ];
  it('per family', () => {
    const show = (kind: string) => modelEntries(kind, providers).map((e) => `${e.group}/${e.model}/${e.providerId}`);
    expect(show('claude')).toEqual(['Claude/fable/', 'Claude/opus/', 'Claude/sonnet/', 'Claude/haiku/', 'DeepSeek/deepseek-v4/ds']);
    expect(show('codex')).toEqual(['Codex OAuth/gpt-5.5/', 'DeepSeek/deepseek-v4/ds', 'OpenAI-only/gpt-x/oa']);
    expect(show('qoder')).toEqual(['Qoder OAuth/auto/', 'Qoder OAuth/lite/', 'DeepSeek/deepseek-v4/ds', 'OpenAI-only/gpt-x/oa']);
    expect(modelEntries('claude', [])).toHaveLength(4);
  });
  it('labels and search', () => {
    const entries = modelEntries('claude', providers);
    expect(modelLabel({ model: '', providerId: '' }, entries, 'D')).toBe('D');
    expect(modelLabel({ model: 'opus', providerId: '' }, entries, 'D')).toBe('opus');
    expect(modelLabel({ model: 'deepseek-v4', providerId: 'ds' }, entries, 'D')).toBe('DeepSeek · deepseek-v4');
    expect(modelLabel({ model: 'm', providerId: 'gone' }, entries, 'D')).toBe('gone · m');
    expect(searchEntries(entries, 'DEEP').map((e) => e.model)).toEqual(['deepseek-v4']);
    expect(searchEntries(entries, 'zzz')).toEqual([]);
  });
});
