// The skill commands, as the skills page calls them.
import { invoke } from '../../services/api';
import type { SkillEntry, SkillFamily, SkillScope } from './model';

export const skillsApi = {
  list: (workspaceId: number | null, cli: SkillFamily) => invoke<SkillEntry[]>('list_skills', { workspaceId, cli }),
  setEnabled: (workspaceId: number | null, name: string, scope: SkillScope, enabled: boolean, cli: SkillFamily) =>
    invoke<null>('set_skill_enabled', { workspaceId, name, scope, enabled, cli }),
  createCodex: (name: string, description: string) => invoke<string>('create_codex_skill', { name, description }),
};
