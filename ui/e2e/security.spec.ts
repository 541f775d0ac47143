// The launch secret and the page's policy, as a real browser meets them.
import { test, expect, ready } from './fixtures';
import { createServer, type IncomingHttpHeaders, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';

interface Seen {
  url: string;
  headers: IncomingHttpHeaders;
}

// Another local service on its own port, as a user might run one beside TarnWheel.
async function otherLocalService(): Promise<{ server: Server; origin: string; seen: Seen[] }> {
  const seen: Seen[] = [];
  const server = createServer((req, res) => {
    seen.push({ url: req.url ?? '', headers: req.headers });
    if (req.url === '/pixel.png') {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end('<!doctype html><title>other</title><img src="/pixel.png"><script>fetch("/api/x")</script>');
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  return { server, origin: `http://127.0.0.1:${(server.address() as AddressInfo).port}`, seen };
}

test('the secret leaves the address bar, survives a reload of the tab, and no other local service receives it', async ({ page, context, backend }) => {
  const secret = new URL(backend.url).searchParams.get('token')!;
  expect(secret).toHaveLength(64);
  const other = await otherLocalService();
  try {
    await ready(page);
    // Soft, so that a failure here still lets the leak below be seen.
    expect.soft(page.url()).toBe(new URL(backend.url).origin + '/');

    // A reload of the tab finds the secret again without it in the URL.
    await page.reload();
    await expect(page.getByTestId('connection-status')).toHaveAttribute('data-state', 'open');
    expect.soft(page.url()).not.toContain(secret);

    // The other service, opened in a new tab, in the app's own tab, and reached from the page.
    const tab = await context.newPage();
    await tab.goto(other.origin + '/');
    await expect.poll(() => other.seen.some((s) => s.url === '/api/x')).toBe(true);
    await page.evaluate((o) => {
      const img = document.createElement('img');
      img.src = `${o}/from-app.png`;
      document.body.appendChild(img);
    }, other.origin);
    await page.goto(other.origin + '/after-app');
    await expect.poll(() => other.seen.some((s) => s.url === '/after-app')).toBe(true);

    expect(other.seen.length).toBeGreaterThan(2);
    for (const s of other.seen) {
      expect(s.url).not.toContain(secret);
      for (const [name, value] of Object.entries(s.headers)) {
        expect(`${name}: ${String(value)}`).not.toContain(secret);
      }
    }
    const cookies = await context.cookies();
    expect(cookies.filter((c) => c.value.includes(secret))).toEqual([]);
  } finally {
    other.server.close();
  }
});

test('the page runs only its own scripts and talks only to its backend', async ({ page, backend }) => {
  const violations: string[] = [];
  page.on('console', (m) => {
    if (m.text().includes('Content Security Policy')) violations.push(m.text());
  });
  const response = await page.goto(backend.url);
  const policy = response!.headers()['content-security-policy'] ?? '';
  expect(policy).toContain("script-src 'self'");
  await ready(page);
  // The app itself, its theme script and its socket work under the policy.
  expect(violations).toEqual([]);
  expect(await page.evaluate(() => document.documentElement.getAttribute('data-theme'))).toBe('dark');

  const other = await otherLocalService();
  try {
    const ran = await page.evaluate(async (o) => {
      const w = window as unknown as { __ran: string[] };
      w.__ran = [];
      // What agent output rendered as HTML could try: inline script, handler attributes,
      // a script from elsewhere, a request to another service.
      const s = document.createElement('script');
      s.textContent = 'window.__ran.push("inline")';
      document.body.appendChild(s);
      const holder = document.createElement('div');
      holder.innerHTML = '<img src="/no-such.png" onerror="window.__ran.push(\'handler\')">';
      document.body.appendChild(holder);
      const ext = document.createElement('script');
      ext.src = `${o}/evil.js`;
      document.body.appendChild(ext);
      let fetched = 'blocked';
      try {
        await fetch(`${o}/exfil`);
        fetched = 'sent';
      } catch {
        /* refused by the policy */
      }
      await new Promise((r) => setTimeout(r, 500));
      return [...w.__ran, fetched];
    }, other.origin);
    expect(ran).toEqual(['blocked']);
    expect(other.seen.map((s) => s.url)).toEqual([]);
    expect(violations.length).toBeGreaterThan(0);
  } finally {
    other.server.close();
  }
});
