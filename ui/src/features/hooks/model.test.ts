import { describe, expect, it } from 'vitest';
import { hasKey } from '../../i18n';
import { actionFields, commandFormGroup, commandFormRules, descriptionKey, hasLocalProjectFile, hasOwnForm, listsPluginHooks, filterGroups, groupByEvent, hookFamilies, scopeOfNewGroup, textToList, textToMap, type HookGroup } from './model';

const g = (over: Partial<HookGroup>): HookGroup => ({ id: 'x', event: 'Stop', actions: [{ type: 'command' }], scope: 'user', source: { kind: 'user' }, editable: true, ...over });

describe('the hooks page model', () => {
  it('offers hermes and pi only behind their switches, never opencode or dsh', () => {
    expect(hookFamilies({ hermesBeta: false, piBeta: false })).toEqual(['claude', 'codex', 'kimi', 'qoder']);
    expect(hookFamilies({ hermesBeta: true, piBeta: true })).toEqual(['claude', 'codex', 'kimi', 'qoder', 'hermes', 'pi']);
  });

  it.each([
    ['claude', { local: true, plugins: true, ownForm: false }],
    ['qoder', { local: true, plugins: true, ownForm: false }],
    ['codex', { local: false, plugins: true, ownForm: false }],
    ['kimi', { local: false, plugins: true, ownForm: true }],
    ['hermes', { local: false, plugins: true, ownForm: true }],
    ['pi', { local: false, plugins: false, ownForm: false }],
  ])('%s: its page description in both dictionaries, and its project files, plugin hooks and form', (family, want) => {
    for (const locale of ['zh', 'en']) expect(hasKey(descriptionKey(family), locale)).toBe(true);
    expect({ local: hasLocalProjectFile(family), plugins: listsPluginHooks(family), ownForm: hasOwnForm(family) }).toEqual(want);
    expect(hasKey(commandFormRules(family).timeoutInvalid, 'en')).toBe(true);
  });

  it('filters by tab and gathers events in first-seen order', () => {
    const list = [
      g({ id: 'a', event: 'Stop' }),
      g({ id: 'b', event: 'PreToolUse', scope: 'projectLocal', source: { kind: 'projectLocal' } }),
      g({ id: 'c', event: 'PreToolUse', source: { kind: 'plugin', name: 'p' }, editable: false }),
      g({ id: 'd', event: 'Notification', source: { kind: 'managed' }, editable: false }),
      g({ id: 'e', event: 'Stop', scope: 'projectShared', source: { kind: 'projectShared' } }),
    ];
    expect(filterGroups(list, 'user', false).map((x) => x.id)).toEqual(['a', 'd']);
    expect(filterGroups(list, 'project', true).map((x) => x.id)).toEqual(['b']);
    expect(filterGroups(list, 'project', false).map((x) => x.id)).toEqual(['e']);
    expect(filterGroups(list, 'plugin', false).map((x) => x.id)).toEqual(['c']);
    expect(groupByEvent(list).map(([e, gs]) => [e, gs.length])).toEqual([['Stop', 2], ['PreToolUse', 2], ['Notification', 1]]);
    expect(scopeOfNewGroup('project', true)).toBe('projectLocal');
    expect(scopeOfNewGroup('plugin', true)).toBe('user');
  });

  it('fields per family and type; lists and maps from text', () => {
    expect(actionFields('codex', 'command')?.map((f) => f.key)).toEqual(['command', 'args', 'timeout', 'statusMessage', 'async', 'if', 'commandWindows', 'shell']);
    expect(actionFields('pi', 'command')?.map((f) => f.key)).toEqual(['command', 'timeout', 'async', 'if']);
    expect(actionFields('codex', 'http')).toBeNull();
    expect(actionFields('claude', 'HTTP')).toBeNull();
    expect(textToList(' a \n\n b\r\n')).toEqual(['a', 'b']);
    expect(textToMap('A = 1\n=x\nnone\nB=c=d')).toEqual({ A: '1', B: 'c=d' });
  });

  it('checks the one-command forms', () => {
    const base = { event: 'Stop', matcher: '', command: 'echo', timeout: '' };
    expect(commandFormGroup('kimi', { ...base, event: '' })).toEqual({ ok: false, key: 'settings.hooks.eventRequired' });
    expect(commandFormGroup('kimi', { ...base, command: '  ' })).toEqual({ ok: false, key: 'settings.hooks.commandRequired' });
    for (const t of ['0', '601', '1.5', 'x']) expect(commandFormGroup('kimi', { ...base, timeout: t })).toEqual({ ok: false, key: 'settings.hooks.timeoutInvalid' });
    expect(commandFormGroup('hermes', { ...base, event: 'pre_tool_call', timeout: '301' })).toEqual({ ok: false, key: 'settings.hooks.timeoutInvalidHermes' });
    expect(commandFormGroup('kimi', { ...base, matcher: 'Bash', timeout: '600', command: ' ls ' })).toEqual({
      ok: true,
      group: { event: 'Stop', matcher: 'Bash', actions: [{ type: 'command', command: 'ls', timeout: 600 }] },
    });
    expect(commandFormGroup('hermes', { ...base, event: 'on_session_start', matcher: 'terminal' })).toEqual({
      ok: true,
      group: { event: 'on_session_start', actions: [{ type: 'command', command: 'echo' }] },
    });
  });
});
