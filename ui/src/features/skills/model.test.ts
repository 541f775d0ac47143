import { describe, expect, it } from 'vitest';
import { canCreateSkill, canToggleSkill, chosenSkillFamily, filterSkills, findSkillCreator, skillFamilies, type SkillEntry } from './model';

const entry = (name: string, description = ''): SkillEntry => ({
  id: `user|/h/${name}/SKILL.md`,
  name,
  description,
  scope: 'user',
  plugin: null,
  pluginScope: null,
  originPath: `/h/${name}/SKILL.md`,
  enabled: true,
});

describe('skills page rules', () => {
  it('offers the beta families only behind their gates, dsh last', () => {
    expect(skillFamilies({ hermesBeta: false, piBeta: false })).toEqual(['claude', 'codex', 'opencode', 'kimi', 'qoder']);
    expect(skillFamilies({ hermesBeta: true, piBeta: true }, () => true)).toEqual(['claude', 'codex', 'opencode', 'kimi', 'qoder', 'hermes', 'pi', 'dsh']);
    // A family chosen on another page that this page does not offer falls back to the first.
    expect(chosenSkillFamily(skillFamilies({ hermesBeta: false, piBeta: false }), 'pi')).toBe('claude');
    expect(chosenSkillFamily(['claude', 'qoder'], 'qoder')).toBe('qoder');
  });

  it('switches and create buttons by family', () => {
    const all = ['claude', 'codex', 'opencode', 'kimi', 'qoder', 'hermes', 'pi', 'dsh'] as const;
    expect(all.filter(canToggleSkill)).toEqual(['claude', 'opencode', 'qoder']);
    expect(all.filter(canCreateSkill)).toEqual(['claude', 'codex', 'kimi', 'qoder']);
  });

  it('searches name and description case-insensitively, trimmed', () => {
    const list = [entry('pdf-tools', 'Reads PDF files'), entry('notes', 'Release NOTES'), entry('other')];
    expect(filterSkills(list, '  PDF ').map((e) => e.name)).toEqual(['pdf-tools']);
    expect(filterSkills(list, 'notes').map((e) => e.name)).toEqual(['notes']);
    expect(filterSkills(list, '   ')).toBe(list);
    expect(filterSkills(list, 'zzz')).toEqual([]);
  });

  it('finds the skill-creator skill, an exact name before a plugin one', () => {
    const plugin = { name: 'example-skills:skill-creator', source: 'skill' };
    const own = { name: 'skill-creator', source: 'skill' };
    expect(findSkillCreator([plugin, own])).toBe('skill-creator');
    expect(findSkillCreator([plugin])).toBe('example-skills:skill-creator');
    // A command of that name is no skill; junk entries are skipped.
    expect(findSkillCreator([{ name: 'skill-creator', source: 'user' }, null, 3, { source: 'skill' }])).toBeNull();
    expect(findSkillCreator([{ name: 'my-skill-creator', source: 'skill' }])).toBeNull();
  });
});
