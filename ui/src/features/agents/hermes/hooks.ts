// Hermes's hooks: its own events, each hook one command edited in a form of its own; only the
// tool-call events take a matcher.
import type { HookRules } from '../../../services/families';

export const hermesHooks: HookRules = {
  description: 'settings.hooks.descriptionHermes',
  events: ['pre_tool_call', 'post_tool_call', 'pre_llm_call', 'post_llm_call', 'pre_verify', 'on_session_start', 'on_session_end', 'subagent_start', 'subagent_stop'],
  commandForm: {
    maxTimeout: 300,
    timeoutInvalid: 'settings.hooks.timeoutInvalidHermes',
    takesMatcher: (event) => event === 'pre_tool_call' || event === 'post_tool_call',
  },
};
