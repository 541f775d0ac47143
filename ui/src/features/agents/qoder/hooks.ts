// Qoder's hooks: the common format, with a shared and a local project file.
import type { HookRules } from '../../../services/families';

export const qoderHooks: HookRules = {
  description: 'settings.hooks.descriptionQoder',
  localProjectFile: true,
};
