// DeepSeek Harness's parts of the configuration pages: its tab is offered only while its
// feature check finds the page's feature, and its own panel carries the feature's state.
import { useEffect, useState, type ReactNode } from 'react';
import type { ConfigPageId, ConfigPageParts } from '../../../services/families';
import { useApp } from '../../../services/store';
import { dshApi } from './api';
import { DshFeaturePanel } from './DshPage';
import { dshFeatureVisible, type DshFeature, type DshStatus } from './model';

/**
 * Whether a page offers the tab, beta on: dsh installed and the page's feature not reported
 * missing; on the MCP page also while its MCP client is missing, since the tab's panel is
 * where that client is installed from.
 */
export function dshPageOpen(page: ConfigPageId, status: DshStatus | null, features: DshFeature[] | null): boolean {
  if (page === 'mcp') return !!status?.installed && (features ?? []).some((x) => x.featureId === 'mcp');
  return (page === 'skills' || page === 'memory') && dshFeatureVisible(true, status, features, page);
}

/** Whether a page offers the tab now: beta on, and the check above once dsh has answered. */
export function useDshPageGate(page: ConfigPageId): boolean {
  const beta = useApp((s) => s.dshBeta);
  const [open, setOpen] = useState(false);
  useEffect(() => {
    let live = true;
    if (!beta || (page !== 'mcp' && page !== 'skills' && page !== 'memory')) {
      setOpen(false);
      return;
    }
    Promise.all([dshApi.pageStatus(), dshApi.features()]).then(
      ([status, features]) => {
        if (live) setOpen(dshPageOpen(page, status, Array.isArray(features) ? features : []));
      },
      (e) => console.error(`dsh status for the ${page} page failed:`, e),
    );
    return () => {
      live = false;
    };
  }, [beta, page]);
  return open;
}

const SkillsPanel = (): ReactNode => <DshFeaturePanel feature="skills" />;
const MemoryPanel = (): ReactNode => <DshFeaturePanel feature="memory" />;
const McpPanel = (): ReactNode => <DshFeaturePanel feature="mcp" />;

export const dshConfigPages: ConfigPageParts = {
  skills: { descriptionKey: 'settings.skills.descriptionDsh', Beside: SkillsPanel },
  memory: { descriptionKey: 'settings.memory.description.dsh', Beside: MemoryPanel },
  mcp: { Instead: McpPanel },
};
