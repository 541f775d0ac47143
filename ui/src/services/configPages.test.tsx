import { describe, expect, it, vi, beforeEach } from 'vitest';
import { act, renderHook, waitFor } from '@testing-library/react';
import type { DshFeature, DshStatus } from '../features/agents/dsh/model';

const dsh: { status: DshStatus; features: DshFeature[] } = { status: { installed: true, version: '1', resolvedPath: '/x', dshHome: '/h', profileDir: '/p' }, features: [] };
vi.mock('../features/agents/dsh/api', () => ({
  dshApi: { pageStatus: () => Promise.resolve(dsh.status), features: () => Promise.resolve(dsh.features) },
}));

import { dshPageOpen } from '../features/agents/dsh/configPages';
import { pageFoot, type ConfigPageId } from './families';
import { usePageFamily } from './configPages';
import { useApp } from './store';

describe('configuration pages over the registry', () => {
  beforeEach(() => {
    useApp.setState({ dshBeta: true, hermesBeta: false, piBeta: false, settingsCliFamily: 'claude' });
    dsh.status = { ...dsh.status, installed: true };
    dsh.features = [{ featureId: 'skills', state: 'builtin' }];
  });

  it('keeps a family chosen per page as the page own choice, and the shared one in the store', async () => {
    const { result } = renderHook(() => usePageFamily('skills'));
    await waitFor(() => expect(result.current.families.at(-1)).toBe('dsh'));
    act(() => result.current.choose('dsh'));
    expect(result.current.family).toBe('dsh');
    expect(useApp.getState().settingsCliFamily).toBe('claude');
    act(() => result.current.choose('codex'));
    expect([result.current.family, useApp.getState().settingsCliFamily]).toEqual(['codex', 'codex']);
  });

  it('falls back to the shared choice once a per-page family loses its tab', async () => {
    const { result, rerender } = renderHook(() => usePageFamily('skills'));
    await waitFor(() => expect(result.current.families).toContain('dsh'));
    act(() => result.current.choose('dsh'));
    act(() => useApp.setState({ dshBeta: false }));
    rerender();
    await waitFor(() => expect(result.current.families).not.toContain('dsh'));
    expect(result.current.family).toBe('claude');
  });

  it('opens the feature-gated tab by each page own rule', () => {
    const cases: [ConfigPageId, DshFeature[], boolean][] = [
      ['skills', [{ featureId: 'skills', state: 'builtin' }], true],
      ['skills', [{ featureId: 'skills', state: 'missing' }], false],
      ['memory', [{ featureId: 'skills', state: 'builtin' }], false],
      // The MCP tab stays while its client is missing: its panel is where it is installed from.
      ['mcp', [{ featureId: 'mcp', state: 'missing' }], true],
      ['mcp', [], false],
      ['subagents', [{ featureId: 'skills', state: 'builtin' }], false],
    ];
    for (const [page, features, open] of cases) expect([page, dshPageOpen(page, dsh.status, features)]).toEqual([page, open]);
    expect(dshPageOpen('mcp', { ...dsh.status, installed: false }, [{ featureId: 'mcp', state: 'builtin' }])).toBe(false);
  });

  it('puts the panels shown under every tab at the foot of the pages that have them', () => {
    expect([pageFoot('skills').length, pageFoot('memory').length, pageFoot('mcp').length, pageFoot('plugins').length]).toEqual([1, 1, 0, 0]);
  });
});
