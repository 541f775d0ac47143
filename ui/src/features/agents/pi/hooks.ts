// Pi's hooks belong to its hooks package and have a panel of their own behind the package's
// gate; its events, action type and command fields are those that package knows.
import type { HookRules } from '../../../services/families';
import { hookField, TIMEOUT_FIELD } from '../../hooks/model';
import { PiHooksPanel } from './PiHooksPanel';

export const piHooks: HookRules = {
  description: 'settings.hooks.descriptionPi',
  events: ['SessionStart', 'SessionEnd', 'UserPromptSubmit', 'PreToolUse', 'PostToolUse', 'PostToolUseFailure', 'PreCompact', 'PostCompact', 'Stop'],
  actionTypes: ['command'],
  commandFields: [hookField('command', 'Command', 'text'), TIMEOUT_FIELD, hookField('async', 'Async', 'switch'), hookField('if', 'If', 'text')],
  pluginHooks: false,
  Panel: PiHooksPanel,
};
