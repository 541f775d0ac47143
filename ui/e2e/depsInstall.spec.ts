// Installing Claude Code from its release on a loopback code host through the real backend:
// the card's log with percent progress, a tampered asset refused with retry, the retry that
// succeeds, the restart prompt, and the new CLI detected; screenshots of the failure and the
// prompt go to test-results/screenshots.
import { test, expect, ready, callFromPage, noAgentCliEnv } from './fixtures';
import { execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { createServer, type Server } from 'node:http';
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { arch, tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const work = mkdtempSync(path.join(tmpdir(), 'tw-deps-rel-'));
const asset = `claude-linux-${arch() === 'arm64' ? 'arm64' : 'x64'}.tar.gz`;

// The release: an executable "claude" that answers its version, padded with random bytes
// so the download arrives in many pieces.
mkdirSync(path.join(work, 'pkg'));
writeFileSync(path.join(work, 'pkg', 'claude'), `#!/bin/sh\necho "9.9.9 (Claude Code)"\nexit 0\n# ${randomBytes(1).toString('hex')}\n`);
chmodSync(path.join(work, 'pkg', 'claude'), 0o755);
writeFileSync(path.join(work, 'pkg', 'padding.bin'), randomBytes(3 << 20));
execFileSync('tar', ['-czf', path.join(work, asset), '-C', path.join(work, 'pkg'), 'claude', 'padding.bin']);
const body = readFileSync(path.join(work, asset));
const goodSum = createHash('sha256').update(body).digest('hex');
let sums = `${'0'.repeat(64)}  ${asset}\n`;

function serve(): Promise<Server> {
  const server = createServer((req, res) => {
    const base = '/anthropics/claude-code/releases/latest/download/';
    if (req.url === `${base}SHASUMS256.txt`) {
      res.writeHead(200, { 'Content-Type': 'text/plain' });
      res.end(sums);
    } else if (req.url === `${base}${asset}`) {
      res.writeHead(200, { 'Content-Length': String(body.length) });
      let off = 0;
      const next = () => {
        if (off >= body.length) return res.end();
        const piece = body.subarray(off, off + 65536);
        off += piece.length;
        res.write(piece, () => setTimeout(next, 2));
      };
      next();
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  return new Promise((r) => server.listen(0, '127.0.0.1', () => r(server)));
}

test.use({ backendOptions: { env: { ...noAgentCliEnv(), SHELL: '/bin/false' } } });

test('installing Claude Code from a release: log, refusal, retry, restart prompt', async ({ page, backend }) => {
  const server = await serve();
  const port = (server.address() as { port: number }).port;
  const config = path.join(backend.env.XDG_CONFIG_HOME!, 'com.tarnwheel.desktop');
  mkdirSync(config, { recursive: true });
  writeFileSync(path.join(config, 'deployment.json'), JSON.stringify({ githubDownloadBase: `http://127.0.0.1:${port}`, githubApiBase: `http://127.0.0.1:${port}/api` }));
  try {
    await ready(page);
    await page.getByTestId('settings-button').click();
    await page.getByTestId('settings-tab-dependencies').click();
    await expect(page.getByTestId('dep-source-text-claude')).toHaveText('未安装', { timeout: 20_000 });
    await page.getByTestId('dep-source-claude-githubDirect').click();
    await expect
      .poll(async () => (await callFromPage(page, 'dep_install_source_get', { id: 'claude' })).ok)
      .toEqual({ mode: 'githubDirect', mirrorPrefix: null });

    // The checksum list does not match the asset: refused, nothing placed.
    await page.getByTestId('dep-install-claude').click();
    const log = page.getByTestId('dep-log-claude');
    await expect(log).toContainText(`失败：SHA256 校验失败：期望 ${'0'.repeat(64)}，实得 ${goodSum}`, { timeout: 20_000 });
    await expect(log).toContainText('获取校验和…');
    await expect(log).toContainText('下载中 100%');
    // Percent updates overwrite each other: one download line, not a hundred.
    expect(await log.locator(':scope > div', { hasText: '下载中' }).count()).toBe(1);
    const shots = path.resolve(here, '../test-results/screenshots');
    mkdirSync(shots, { recursive: true });
    await page.setViewportSize({ width: 1280, height: 1200 });
    await page.screenshot({ path: path.join(shots, 'deps-install-failed.png') });

    // The code host now lists the right digest: retry installs it.
    sums = `${goodSum.toUpperCase()}  ${asset}\r\n`;
    await page.getByTestId('dep-log-retry-claude').click();
    const prompt = page.getByRole('dialog', { name: '依赖已安装' });
    await expect(prompt).toBeVisible({ timeout: 20_000 });
    await page.screenshot({ path: path.join(shots, 'deps-install-restart-prompt.png') });
    await prompt.getByRole('button', { name: '稍后' }).click();
    await expect(page.getByTestId('dep-log-claude')).toHaveCount(0);
    await expect(page.getByTestId('dep-version-claude')).toHaveText('v9.9.9');
    const home = backend.env.HOME!;
    expect(readFileSync(path.join(home, '.local', 'bin', 'claude'), 'utf8')).toContain('9.9.9 (Claude Code)');
    expect(JSON.parse(readFileSync(path.join(home, '.claude.json'), 'utf8'))).toEqual({ hasCompletedOnboarding: true });
  } finally {
    server.close();
  }
});
