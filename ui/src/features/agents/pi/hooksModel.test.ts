import { describe, expect, it } from 'vitest';
import { draftFromGroup, emptyAction, inputFromDraft, newDraft, piGroups, type ActionDraft, type GroupDraft, type HookGroup } from './hooksModel';

const group = (over: Partial<HookGroup>): HookGroup => ({
  id: 'user::PreToolUse::0',
  event: 'PreToolUse',
  actions: [{ type: 'command', command: 'echo hi' }],
  scope: 'user',
  source: { kind: 'user' },
  editable: true,
  ...over,
});

describe('inputFromDraft', () => {
  const cases: { name: string; draft: GroupDraft; want: unknown }[] = [
    {
      name: 'blank optional fields are left out, the matcher trimmed',
      draft: { ...newDraft('user'), event: 'Stop', matcher: '   ', actions: [{ ...emptyAction(), command: 'echo x', timeout: ' ', if: '  ' }] },
      want: { event: 'Stop', actions: [{ type: 'command', command: 'echo x' }] },
    },
    {
      name: 'every field set',
      draft: { ...newDraft('user'), matcher: ' bash ', actions: [{ command: 'make lint', timeout: '30', async: true, if: 'Bash(git *)', rest: {} }] },
      want: { event: 'SessionStart', matcher: 'bash', actions: [{ type: 'command', command: 'make lint', timeout: 30, async: true, if: 'Bash(git *)' }] },
    },
    {
      // The backend refuses it with a text that names the field; a silent drop would lose it.
      name: 'a timeout that is not a whole number goes as typed',
      draft: { ...newDraft('user'), actions: [{ ...emptyAction(), command: 'x', timeout: '1.5' }] },
      want: { event: 'SessionStart', actions: [{ type: 'command', command: 'x', timeout: '1.5' }] },
    },
    {
      name: 'a blank command is submitted for the backend to refuse',
      draft: { ...newDraft('user'), actions: [emptyAction()] },
      want: { event: 'SessionStart', actions: [{ type: 'command', command: '' }] },
    },
  ];
  for (const c of cases) it(c.name, () => expect(inputFromDraft(c.draft)).toEqual(c.want));
});

describe('editing a listed group', () => {
  it('keeps the members the editor does not show, and clears the ones emptied', () => {
    const g = group({
      matcher: 'write',
      actions: [
        { type: 'command', command: 'a', timeout: 5, async: true, if: 'x', statusMessage: 'checking', shell: 'bash' },
        { type: 'command', command: 'b' },
      ],
    });
    const d = draftFromGroup(g);
    expect(d.actions[0]).toEqual({ command: 'a', timeout: '5', async: true, if: 'x', rest: { statusMessage: 'checking', shell: 'bash' } });
    const [first, second] = d.actions as [ActionDraft, ActionDraft];
    const edited = { ...d, actions: [{ ...first, timeout: '', async: false, if: '' }, second] };
    expect(inputFromDraft(edited)).toEqual({
      event: 'PreToolUse',
      matcher: 'write',
      actions: [
        { type: 'command', command: 'a', statusMessage: 'checking', shell: 'bash' },
        { type: 'command', command: 'b' },
      ],
    });
  });

  it('round-trips a group unchanged', () => {
    const g = group({ scope: 'projectShared', id: 'project_shared::Stop::1', event: 'Stop', actions: [{ type: 'command', command: 'c', timeout: 0, async: false }] });
    const d = draftFromGroup(g);
    expect(d.id).toBe('project_shared::Stop::1');
    expect(d.scope).toBe('projectShared');
    // An explicit "async": false carries no meaning pi-hooks reads, so it is not written back.
    expect(inputFromDraft(d)).toEqual({ event: 'Stop', actions: [{ type: 'command', command: 'c', timeout: 0 }] });
  });
});

describe('piGroups', () => {
  it('lists user groups before project groups, each in file order, and no local ones', () => {
    const list = [
      group({ id: 'project_shared::Stop::0', scope: 'projectShared' }),
      group({ id: 'user::Stop::0' }),
      group({ id: 'project_local::Stop::0', scope: 'projectLocal' }),
      group({ id: 'project_shared::Stop::1', scope: 'projectShared' }),
      group({ id: 'user::Stop::1' }),
    ];
    expect(piGroups(list).map((g) => g.id)).toEqual(['user::Stop::0', 'user::Stop::1', 'project_shared::Stop::0', 'project_shared::Stop::1']);
  });
});
