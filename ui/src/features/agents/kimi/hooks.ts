// Kimi Code's hooks: its own events, each hook one command edited in a form of its own.
import type { HookRules } from '../../../services/families';

export const kimiHooks: HookRules = {
  description: 'settings.hooks.descriptionKimi',
  events: [
    'UserPromptSubmit', 'PreToolUse', 'Stop', 'PostToolUse', 'PostToolUseFailure', 'PermissionRequest', 'PermissionResult', 'SessionStart',
    'SessionEnd', 'SubagentStart', 'SubagentStop', 'StopFailure', 'Interrupt', 'PreCompact', 'PostCompact', 'Notification',
  ],
  commandForm: { maxTimeout: 600, timeoutInvalid: 'settings.hooks.timeoutInvalid', takesMatcher: () => true },
};
