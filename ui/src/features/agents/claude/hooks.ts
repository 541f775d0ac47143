// Claude Code's hooks: the common format, a shared and a local project file, and managed
// settings that can turn every hook off.
import type { HookRules } from '../../../services/families';

export const claudeHooks: HookRules = {
  description: 'settings.hooks.descriptionClaude',
  localProjectFile: true,
  managedDisableAll: true,
};
