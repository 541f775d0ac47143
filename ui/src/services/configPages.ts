// What the configuration pages that list families side by side share: the families a page
// offers, gated ones by their switches and feature checks, and the family it shows.
import { useState } from 'react';
import { allFamilies, chosenFamily, familyOf, gateOpen, pageFamilies, sharedFamily, type ConfigPageId, type FamilyEntry } from './families';
import { useApp } from './store';

/** The workspace the settings apply to: the active task's, else the selected draft's. */
export function useActiveWorkspaceId(): number | null {
  return useApp((s) => {
    const task = s.activeTaskId !== null ? s.findTask(s.activeTaskId) : undefined;
    const wsId = task?.workspace_id ?? s.paneDrafts[s.selectedPaneId]?.workspaceId ?? null;
    return s.workspaces.some((w) => w.id === wsId) ? wsId : null;
  });
}

/**
 * The feature checks of the feature-gated families for a page, as a lookup by family. The
 * registry is filled once at the frame's start, so the hooks it calls are the same on every render.
 */
export function useFeatureGates(page: ConfigPageId): (f: FamilyEntry) => boolean {
  const open = new Map<string, boolean>();
  for (const f of allFamilies()) if (f.useFeatureGate) open.set(f.id, f.useFeatureGate(page));
  return (f) => open.get(f.id) === true;
}

/**
 * A page's families and the one it shows. A family kept as the pages' shared choice is stored
 * as that choice; one chosen per page stays this page's own while its tab is offered.
 */
export function usePageFamily(page: ConfigPageId): { families: string[]; family: string; choose: (f: string) => void } {
  const s = useApp();
  const gates = useFeatureGates(page);
  const [own, setOwn] = useState<string | null>(null);
  const families = pageFamilies(page, (f) => gateOpen(f, s, gates));
  const family = own !== null && families.includes(own) ? own : chosenFamily(families, sharedFamily(s.settingsCliFamily));
  const choose = (f: string) => {
    if (familyOf(f)?.sharedChoice === false) {
      setOwn(f);
      return;
    }
    setOwn(null);
    s.set('settingsCliFamily', f);
  };
  return { families, family, choose };
}
