import { describe, expect, it } from 'vitest';
import { agentFamilies, canCreate, canEdit, canToggle, chosenAgentFamily, detailColor, filterAgents, formColor, scopeToSend, selectAllTools, toolChips, type AgentEntry } from './model';

const entry = (over: Partial<AgentEntry>): AgentEntry => ({
  id: 'user|/h/.claude/agents/a.md',
  name: 'a',
  description: '',
  scope: 'user',
  plugin: null,
  pluginScope: null,
  originPath: '/h/.claude/agents/a.md',
  enabled: true,
  ...over,
});

describe('sub-agents page model', () => {
  it('offers Pi only behind its beta', () => {
    expect(agentFamilies({ piBeta: false })).toEqual(['claude', 'codex', 'opencode', 'kimi', 'qoder']);
    expect(chosenAgentFamily(agentFamilies({ piBeta: false }), 'pi')).toBe('claude');
    expect(chosenAgentFamily(agentFamilies({ piBeta: true }), 'pi')).toBe('pi');
  });

  it('gives each family and scope its actions', () => {
    const plugin = entry({ scope: 'plugin', plugin: 'lint' });
    expect([canEdit('claude', entry({})), canEdit('claude', plugin), canToggle('claude', plugin)]).toEqual([true, false, true]);
    expect([canEdit('opencode', entry({})), canToggle('opencode', entry({}))]).toEqual([false, true]);
    expect([canEdit('codex', entry({})), canToggle('codex', entry({}))]).toEqual([false, false]);
    const builtin = entry({ id: 'builtin|coder' });
    expect([canEdit('kimi', builtin), canToggle('kimi', builtin)]).toEqual([false, false]);
    expect([canCreate('claude'), canCreate('pi'), canCreate('kimi'), canCreate('codex'), canCreate('opencode')]).toEqual([true, true, false, false, false]);
  });

  it('searches names and descriptions', () => {
    const list = [entry({ name: 'Reviewer' }), entry({ name: 'x', description: 'Writes TESTS' })];
    expect(filterAgents(list, ' review ').map((e) => e.name)).toEqual(['Reviewer']);
    expect(filterAgents(list, 'tests').map((e) => e.name)).toEqual(['x']);
    expect(filterAgents(list, '').length).toBe(2);
  });

  it('keeps tools no group knows through select all and deselect all', () => {
    expect(selectAllTools('claude', ['Read', 'mcp__x'], false)).toEqual(['mcp__x']);
    const all = selectAllTools('pi', ['custom'], true);
    expect(all).toContain('subagent');
    expect(all.at(-1)).toBe('custom');
  });

  it('sends the scope the rules say and draws unknown colours blue', () => {
    expect(scopeToSend(null, 'project', null)).toBe('user');
    expect(scopeToSend(null, 'project', 4)).toBe('project');
    expect(scopeToSend('project', 'user', null)).toBe('project');
    expect(formColor('magenta')).toBe('blue');
    expect(formColor('red')).toBe('red');
    expect(formColor(null)).toBe('blue');
  });

  it('shows five tool chips at most, and a colour outside the list as it is', () => {
    expect(toolChips(['a', 'b', 'c', 'd', 'e', 'f', 'g'])).toEqual({ shown: ['a', 'b', 'c', 'd', 'e'], more: 2 });
    expect(toolChips(['a', 'b', 'c', 'd', 'e'])).toEqual({ shown: ['a', 'b', 'c', 'd', 'e'], more: 0 });
    expect(toolChips(null)).toEqual({ shown: [], more: 0 });
    expect(detailColor('red')).toBe('var(--color-cat-4, #e15759)');
    expect(detailColor('#123456')).toBe('#123456');
    expect(formColor('#123456')).toBe('blue');
  });
});
