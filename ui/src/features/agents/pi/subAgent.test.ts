import { describe, expect, it } from 'vitest';
import type { SubAgentChange } from '../../../services/types';
import { formatSubAgentDuration } from '../../chat/Rows';
import { piSubAgentCard } from './chat';

const rec = (r: Partial<SubAgentChange>): SubAgentChange => ({ family: 'pi', agentId: 'a1', status: 'started', ...r });

describe('Pi sub-agent card', () => {
  it.each([
    [0, '0s'],
    [44_600, '45s'],
    [59_499, '59s'],
    [59_500, '1m 0s'],
    [125_000, '2m 5s'],
  ])('duration %i ms reads %s', (ms, want) => {
    expect(formatSubAgentDuration(ms)).toBe(want);
  });

  it.each<[string, SubAgentChange[], ReturnType<typeof piSubAgentCard>]>([
    ['running, no title', [rec({})], { title: null, state: 'running', result: undefined, error: undefined, duration: undefined, toolUses: undefined }],
    ['type when no description', [rec({ agentType: 'worker' })], { title: 'worker', state: 'running', result: undefined, error: undefined, duration: undefined, toolUses: undefined }],
    [
      'completed after steering: result of the completed record, latest duration and calls',
      [rec({ description: 'scan' }), rec({ status: 'steered' }), rec({ status: 'completed', result: 'r1', durationMs: 1500, toolUses: 3, description: 'scan' })],
      { title: 'scan', state: 'completed', result: 'r1', error: undefined, duration: '2s', toolUses: 3 },
    ],
    [
      'any failure wins over a completion; zero calls hidden',
      [rec({ status: 'failed', error: 'boom' }), rec({ status: 'completed', result: 'late', toolUses: 0 })],
      { title: null, state: 'failed', result: 'late', error: undefined, duration: undefined, toolUses: undefined },
    ],
    ['steered only', [rec({ status: 'steered' })], { title: null, state: 'steered', result: undefined, error: undefined, duration: undefined, toolUses: undefined }],
  ])('%s', (_name, changes, want) => {
    expect(piSubAgentCard(changes)).toEqual(want);
  });
});
