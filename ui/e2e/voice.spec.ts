// The voice settings page against the real backend: the stored settings, a refused wake word
// put back, the notice that voice is unavailable and no download for the archive models this
// build refuses, the detector downloaded through the
// deployment's mirror from a loopback server, and a row's progress ring and cancel button.
// This build never downloads an archive model, so the ring is shown from `voice/model`
// events added to the real socket's stream; a screenshot goes to test-results/screenshots.
import { test, expect, ready, callFromPage } from './fixtures';
import type { WebSocketRoute } from '@playwright/test';
import { createServer, type Server } from 'node:http';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const VAD = '/https://github.com/k2-fsa/sherpa-onnx/releases/download/asr-models/silero_vad.onnx';

let server: Server;
let port = 0;
const requests: string[] = [];
test.beforeAll(async () => {
  server = createServer((req, res) => {
    requests.push(req.url ?? '');
    if (req.url !== VAD) {
      res.writeHead(404).end('no');
      return;
    }
    // 20 pieces of 10 kB, 100 ms apart.
    res.writeHead(200, { 'Content-Length': String(20 * 10_000) });
    let sent = 0;
    const tick = setInterval(() => {
      res.write(Buffer.alloc(10_000, 0x61));
      if (++sent === 20) {
        clearInterval(tick);
        res.end();
      }
    }, 100);
    req.on('close', () => clearInterval(tick));
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  port = (server.address() as { port: number }).port;
});
test.afterAll(async () => {
  await new Promise((r) => server.close(r));
});

test('voice settings page: settings, models and a download in progress', async ({ page, backend }) => {
  const config = path.join(backend.env.XDG_CONFIG_HOME!, 'com.tarnwheel.desktop');
  mkdirSync(config, { recursive: true });
  writeFileSync(path.join(config, 'deployment.json'), JSON.stringify({ downloadMirrorPrefix: `http://127.0.0.1:${port}/` }));

  let socket: WebSocketRoute | null = null;
  await page.routeWebSocket(/\/ipc/, (ws) => {
    ws.connectToServer();
    socket = ws;
  });
  await page.evaluate(() => localStorage.setItem('tarnwheel:voice-beta-enabled', '1'));
  await page.reload();
  await ready(page);
  await page.getByTestId('settings-button').click();
  await page.getByTestId('settings-tab-voice').click();
  const voice = page.getByTestId('settings-page-voice');
  await expect(voice.getByTestId('voice-wake-word')).toHaveValue('小码');
  await expect(voice.getByTestId('voice-silence-value')).toHaveText('1.5s');
  await expect(voice.getByTestId('voice-group-stt')).toContainText('识别模型（语音转文字）');
  await expect(voice.getByTestId('voice-group-tts')).toContainText('合成模型（文字转语音）');
  await expect(voice.getByTestId('voice-model-silero-vad')).toHaveCount(0);

  // A wake word is saved when it loses focus; one without a sound is refused and put back.
  const wake = voice.getByTestId('voice-wake-word');
  await wake.fill('Hey 小码');
  await wake.blur();
  await expect.poll(async () => ((await callFromPage(page, 'get_voice_settings')).ok as { wakeWord: string }).wakeWord).toBe('Hey 小码');
  await wake.fill('？！');
  await wake.blur();
  await expect(voice.getByTestId('voice-save-error')).toHaveText('invalid input: 唤醒词无效：归一化后为空');
  await expect(wake).toHaveValue('Hey 小码');

  // The page says at its top that voice is unavailable, and an archive model, which this
  // build always refuses, offers no download.
  await expect(voice.getByTestId('voice-unavailable')).toContainText('此版本未启用语音功能');
  await expect(voice.getByTestId('voice-unavailable-whisper-base-int8')).toHaveText('此版本不可安装');
  await expect(voice.locator('[data-testid^="voice-download-"]')).toHaveCount(0);

  // The detector (no row of its own) comes through the mirror with the full upstream address.
  expect((await callFromPage(page, 'voice_download_model', { id: 'silero-vad' })).ok).toBeNull();
  await expect
    .poll(async () => ((await callFromPage(page, 'voice_list_models')).ok as Array<{ installed: boolean }>)[0]!.installed, { timeout: 20_000 })
    .toBe(true);
  expect(requests).toEqual([VAD]);

  // A row in progress: the ring with its percent and the cancel button, which reaches the backend.
  const id = 'sense-voice-small-int8';
  const inject = (payload: unknown) => socket!.send(JSON.stringify({ event: 'voice/model', payload }));
  inject({ id, phase: 'downloading' });
  await expect(voice.getByTestId(`voice-model-${id}`).locator('.voice-ring.spinning')).toBeVisible();
  inject({ id, phase: 'downloading', percent: 42 });
  await expect(voice.getByTestId(`voice-model-${id}`)).toContainText('42%');
  const shots = path.resolve(here, '../test-results/screenshots');
  mkdirSync(shots, { recursive: true });
  await page.setViewportSize({ width: 1280, height: 1400 });
  await page.screenshot({ path: path.join(shots, 'voice-page.png') });
  mkdirSync('/work/notes/shots/i67', { recursive: true });
  await page.screenshot({ path: '/work/notes/shots/i67/voice-page.png' });
  await page.setViewportSize({ width: 1280, height: 800 });
  await voice.getByTestId(`voice-cancel-${id}`).click();
  inject({ id, phase: 'failed', error: '已取消' });
  // Ended, the row goes back to saying it cannot be installed here: no retry that cannot work.
  await expect(voice.getByTestId(`voice-unavailable-${id}`)).toHaveText('此版本不可安装');
  await expect(voice.getByTestId(`voice-download-${id}`)).toHaveCount(0);
});
