// A loopback fake of a model API from tests/peers for browser tests that run a real agent
// CLI, the per-test fixtures that start it before the backend (whose proxy points at it, so
// nothing leaves the machine), and a provider record of the program that uses it.
import { expect, callFromPage, startBackend, stopBackend, type Backend } from './fixtures';
import type { Page } from '@playwright/test';
import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const PEERS = path.resolve(here, '../../tests/peers');

export interface Fake {
  url: string;
  proc: ChildProcess;
  calls(): Array<Record<string, unknown>>;
}

export async function startFake(script: string, log: string, env: Record<string, string>): Promise<Fake> {
  const proc = spawn('python3', [path.join(PEERS, script), log], { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, ...env } });
  const port = await new Promise<number>((resolve, reject) => {
    let out = '';
    proc.stdout!.on('data', (d: Buffer) => {
      out += d.toString();
      const m = /PORT (\d+)/.exec(out);
      if (m) resolve(Number(m[1]));
    });
    proc.on('exit', (code) => reject(new Error(`fake model exited with ${code}`)));
  });
  const calls = () => (existsSync(log) ? readFileSync(log, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l) as Record<string, unknown>) : []);
  return { url: `http://127.0.0.1:${port}`, proc, calls };
}

/**
 * The `fake` fixture (the family's fake, started with `env`) and a `backend` fixture whose
 * proxy is that fake, for `test.extend` with a `family` option naming the fake's script.
 */
export function loopbackFixtures(env: Record<string, string>) {
  return {
    fake: async ({ family }: { family: { fake: string } }, use: (f: Fake) => Promise<void>) => {
      const dir = mkdtempSync(path.join(tmpdir(), 'tw-model-api-'));
      const f = await startFake(family.fake, path.join(dir, 'api.log'), env);
      try {
        await use(f);
      } finally {
        f.proc.stdin!.end();
        f.proc.kill();
        rmSync(dir, { recursive: true, force: true });
      }
    },
    backend: async ({ fake }: { fake: Fake }, use: (b: Backend) => Promise<void>) => {
      const b = await startBackend({
        env: { HTTP_PROXY: fake.url, HTTPS_PROXY: fake.url, NO_PROXY: '127.0.0.1,localhost', OPENCODE_DISABLE_MODELS_FETCH: '1', OPENCODE_DISABLE_AUTOUPDATE: '1', IS_SANDBOX: '1', PI_OFFLINE: '1' },
      });
      try {
        await use(b);
      } finally {
        await stopBackend(b);
      }
    },
  };
}

/** An enabled provider "Loopback" with the one model fake-model at `baseUrl`; answers its id. */
export async function loopbackProvider(page: Page, urlKey: 'openaiBaseUrl' | 'responsesBaseUrl' | 'anthropicBaseUrl', baseUrl: string, key: string): Promise<string> {
  const created = (await callFromPage(page, 'create_model_provider', { name: 'Loopback' })).ok as Record<string, unknown>;
  const edit: Record<string, unknown> = {
    id: created.id,
    name: 'Loopback',
    anthropicBaseUrl: '',
    openaiBaseUrl: '',
    responsesBaseUrl: '',
    apiKey: key,
    models: ['fake-model'],
    modelMap: {},
    modelContextWindows: { 'fake-model': 131072 },
    proxyMode: 'direct',
    proxyUrl: '',
    proxyNoProxy: '',
  };
  edit[urlKey] = baseUrl;
  expect((await callFromPage(page, 'update_model_provider', edit)).err).toBeUndefined();
  expect((await callFromPage(page, 'set_model_provider_enabled', { id: created.id, enabled: true })).err).toBeUndefined();
  return created.id as string;
}
