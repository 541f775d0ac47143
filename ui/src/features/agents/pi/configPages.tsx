// Pi's parts of the configuration pages: its sub-agents and MCP servers sit behind its
// feature gate, its servers can be probed, and its memory settings follow its files.
import type { ReactNode } from 'react';
import type { ConfigPageParts } from '../../../services/families';
import { PiGatedSection } from './PiFeatureGate';
import { PiMemoryPanel } from './PiMemoryPanel';

export const PI_TOOL_GROUPS: [string, string[]][] = [
  ['file', ['read', 'write', 'edit']],
  ['search', ['grep', 'find', 'ls']],
  ['exec', ['bash']],
  ['agent', ['subagent']],
  ['mcp', ['mcp']],
];

function SubagentsGate({ children }: { children: ReactNode }): ReactNode {
  return (
    <PiGatedSection featureId="subagents" returnTo="subagents" titleKey="pi.section.subagents">
      {children}
    </PiGatedSection>
  );
}

function McpGate({ children }: { children: ReactNode }): ReactNode {
  return (
    <PiGatedSection featureId="mcp" returnTo="mcpServers" titleKey="pi.section.mcp">
      {children}
    </PiGatedSection>
  );
}

export const piConfigPages: ConfigPageParts = {
  subagents: { descriptionKey: 'settings.subagents.descriptionPi', Gate: SubagentsGate, toolGroups: PI_TOOL_GROUPS, modelPlaceholder: 'inherit / provider/model' },
  memory: { descriptionKey: 'settings.memory.description.pi', After: PiMemoryPanel },
  mcp: { descriptionKey: 'settings.mcp.descriptionPi', workspaceScopes: ['workspace'], probes: true, Gate: McpGate },
};
