import { describe, expect, it } from 'vitest';
import { createStatusProbes, type OAuthStatus } from './statusProbes';

// A probe that answers only when the test says so.
function controlled() {
  const calls: string[] = [];
  const pending: Array<{ id: string; resolve: (s: OAuthStatus) => void; reject: (e: unknown) => void }> = [];
  const ask = (id: string) =>
    new Promise<OAuthStatus>((resolve, reject) => {
      calls.push(id);
      pending.push({ id, resolve, reject });
    });
  return { calls, pending, ask };
}
const flush = () => new Promise((r) => setTimeout(r, 0));

describe('login status probes', () => {
  it('run one at a time, in the order they were asked', async () => {
    const c = controlled();
    const probes = createStatusProbes(c.ask);
    const qoder = probes.get('qoder-oauth');
    const claude = probes.get('claude-oauth');
    await flush();
    expect(c.calls).toEqual(['qoder-oauth']);
    c.pending[0]!.resolve({ loggedIn: false, detail: null });
    await expect(qoder).resolves.toEqual({ loggedIn: false, detail: null });
    await flush();
    expect(c.calls).toEqual(['qoder-oauth', 'claude-oauth']);
    c.pending[1]!.resolve({ loggedIn: true, detail: 'me@example.com' });
    await expect(claude).resolves.toEqual({ loggedIn: true, detail: 'me@example.com' });
  });

  it('keep each answer until asked afresh; a failure is asked again', async () => {
    const c = controlled();
    const probes = createStatusProbes(c.ask);
    const first = probes.get('codex-oauth');
    expect(probes.get('codex-oauth')).toBe(first);
    await flush();
    c.pending[0]!.resolve({ loggedIn: true, detail: null });
    await first;
    await expect(probes.get('codex-oauth')).resolves.toEqual({ loggedIn: true, detail: null });
    expect(c.calls).toEqual(['codex-oauth']);

    const again = probes.get('codex-oauth', true);
    await flush();
    expect(c.calls).toEqual(['codex-oauth', 'codex-oauth']);
    c.pending[1]!.reject(new Error('查询登录状态超时'));
    await expect(again).rejects.toThrow('查询登录状态超时');
    const retried = probes.get('codex-oauth');
    await flush();
    expect(c.calls).toHaveLength(3);
    c.pending[2]!.resolve({ loggedIn: false, detail: null });
    await expect(retried).resolves.toEqual({ loggedIn: false, detail: null });
  });

  it('a failed probe does not hold up the next one', async () => {
    const c = controlled();
    const probes = createStatusProbes(c.ask);
    const failing = probes.get('kimi-oauth');
    const next = probes.get('claude-oauth');
    await flush();
    c.pending[0]!.reject(new Error('boom'));
    await expect(failing).rejects.toThrow('boom');
    await flush();
    expect(c.calls).toEqual(['kimi-oauth', 'claude-oauth']);
    c.pending[1]!.resolve({ loggedIn: true, detail: null });
    await expect(next).resolves.toEqual({ loggedIn: true, detail: null });
  });
});
