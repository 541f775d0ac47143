import { describe, expect, it } from 'vitest';
import { allFamilies, chosenFamily, familyCommand, familyOf, firstFamily, gateOpen, isFamily, pageFamilies, registerFamily, sharedFamily, subAgentFamily, usageFamilies, usageLogins, type ConfigPageId } from './families';

describe('family registry', () => {
  it('holds every family once, in the order and with the names every list shows', () => {
    expect(allFamilies().map((f) => [f.id, f.configLabel, f.importLabel ?? null, f.dependencyId, f.beta ?? null])).toEqual([
      ['claude', 'Claude CLI', 'Claude Code', 'claude', null],
      ['codex', 'Codex CLI', 'Codex', 'codex', null],
      ['opencode', 'OpenCode CLI', 'OpenCode', 'opencode', null],
      ['kimi', 'Kimi Code', 'Kimi Code', 'kimi', null],
      ['qoder', 'Qoder CLI', 'Qoder', 'qoder', null],
      ['hermes', 'Hermes', null, 'hermes', 'hermesBeta'],
      ['pi', 'Pi', null, 'pi', 'piBeta'],
      ['dsh', 'DeepSeek Harness', null, 'dsh', 'dshBeta'],
    ]);
    expect(firstFamily()).toBe('claude');
    expect(allFamilies().filter((f) => f.tui).map((f) => f.id)).toEqual(['claude', 'qoder']);
    expect(allFamilies().filter((f) => f.updatable).map((f) => f.id)).toEqual(['qoder', 'hermes', 'pi', 'dsh']);
    expect([familyCommand('qoder'), familyCommand('codex')]).toEqual(['qodercli', 'codex']);
  });

  it('builds the usage logins and the turn and folder rules from the entries', () => {
    expect(usageLogins()).toEqual([
      { provider: 'claude-oauth', label: 'Claude' },
      { provider: 'codex-oauth', label: 'Codex' },
      { provider: 'kimi-oauth', label: 'Kimi' },
    ]);
    expect(allFamilies().filter((f) => !f.rewritesTurns).map((f) => f.id)).toEqual(['kimi', 'hermes']);
    expect(allFamilies().filter((f) => f.moveSession).map((f) => f.id)).toEqual(['opencode']);
  });

  it('names the families of the sub-agent events, of the settings every new task takes, and of the usage page', () => {
    expect(['pi_sub_agent_lifecycle', 'dsh_sub_agent_lifecycle', 'sub_agent_prompt_injected', 'claude_sub_agent_lifecycle', ''].map(subAgentFamily)).toEqual(['pi', 'dsh', undefined, undefined, undefined]);
    expect(allFamilies().filter((f) => f.chatTask?.SubAgentCard).map((f) => f.id)).toEqual(['pi']);
    expect(allFamilies().filter((f) => f.chatTask?.inheritsAnyFamily).map((f) => f.id)).toEqual(['codex', 'opencode']);
    expect(allFamilies().filter((f) => f.chatTask?.draftProviderPair).map((f) => f.id)).toEqual(['hermes']);
    expect(usageFamilies().map((f) => [f.id, f.usage!.filterLabel, f.usage!.requestFlag ?? null])).toEqual([
      ['claude', 'settings.usage.cliClaude', null],
      ['codex', 'settings.usage.cliCodex', null],
      ['kimi', 'settings.usage.cliKimi', null],
      ['pi', 'settings.usage.cliPi', 'includePi'],
    ]);
  });

  it('refuses a second entry of one id', () => {
    const claude = familyOf('claude');
    expect(claude).toBeDefined();
    expect(() => registerFamily({ ...claude!, order: 99 })).toThrow(/twice/);
    expect(allFamilies().filter((f) => f.id === 'claude')).toHaveLength(1);
  });

  it('tells a family id from any other text', () => {
    expect([isFamily('pi'), isFamily('Pi'), isFamily(''), isFamily(undefined), isFamily('git')]).toEqual([true, false, false, false, false]);
  });

  it('keeps a stored shared choice only for a family chosen across pages', () => {
    const cases: Array<[string, string]> = [
      ['pi', 'pi'],
      ['codex', 'codex'],
      // dsh is chosen per page, so a stored dsh stands for the first family
      ['dsh', 'claude'],
      ['', 'claude'],
      ['nonsense', 'claude'],
    ];
    for (const [stored, want] of cases) expect(sharedFamily(stored), stored).toBe(want);
    expect(chosenFamily(['claude', 'codex'], 'pi')).toBe('claude');
    expect(chosenFamily(['codex', 'pi'], 'pi')).toBe('pi');
  });

  // Each configuration page's tabs with every gate shut and every gate open.
  it.each<[ConfigPageId, string[], string[]]>([
    ['mcp', ['claude', 'codex', 'opencode', 'kimi', 'qoder'], ['claude', 'codex', 'opencode', 'kimi', 'qoder', 'hermes', 'pi', 'dsh']],
    ['memory', ['claude', 'codex', 'opencode', 'kimi', 'qoder'], ['claude', 'codex', 'opencode', 'kimi', 'qoder', 'hermes', 'pi', 'dsh']],
    ['skills', ['claude', 'codex', 'opencode', 'kimi', 'qoder'], ['claude', 'codex', 'opencode', 'kimi', 'qoder', 'hermes', 'pi', 'dsh']],
    ['plugins', ['claude', 'codex', 'opencode', 'kimi', 'qoder'], ['claude', 'codex', 'opencode', 'kimi', 'qoder', 'hermes']],
    ['subagents', ['claude', 'codex', 'opencode', 'kimi', 'qoder'], ['claude', 'codex', 'opencode', 'kimi', 'qoder', 'pi']],
    ['hooks', ['claude', 'codex', 'kimi', 'qoder'], ['claude', 'codex', 'kimi', 'qoder', 'hermes', 'pi']],
  ])('%s offers its families', (page, shut, open) => {
    expect(pageFamilies(page, () => false)).toEqual(shut);
    expect(pageFamilies(page, () => true)).toEqual(open);
  });

  it('opens a feature-gated family by its feature check alone, the others by their beta switch', () => {
    const dsh = familyOf('dsh')!;
    const pi = familyOf('pi')!;
    expect([gateOpen(dsh, { dshBeta: true }), gateOpen(dsh, { dshBeta: false }, () => true)]).toEqual([false, true]);
    expect([gateOpen(pi, { piBeta: true }, () => false), gateOpen(pi, {}, () => true)]).toEqual([true, false]);
  });
});
