// Codex's hooks: its own events and action types, a command that may name a Windows variant and
// a shell, and raw text in TOML.
import type { HookRules } from '../../../services/families';
import { COMMAND_FIELDS, hookField } from '../../hooks/model';

export const codexHooks: HookRules = {
  description: 'settings.hooks.descriptionCodex',
  events: ['PreToolUse', 'PermissionRequest', 'PostToolUse', 'PreCompact', 'PostCompact', 'SessionStart', 'UserPromptSubmit', 'SubagentStart', 'SubagentStop', 'Stop'],
  actionTypes: ['command', 'prompt', 'agent'],
  commandFields: [...COMMAND_FIELDS, hookField('commandWindows', 'Command (Windows)', 'text'), hookField('shell', 'Shell', 'text')],
  raw: { name: 'TOML', language: 'ini' },
};
