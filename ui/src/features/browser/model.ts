// Pure pieces of the browser tabs: which addresses a tab opens, and what a page's channel
// message may contain. Messages come from arbitrary pages: every field is checked for its
// type and used as text only.

/** The front end's first look at an address; the backend checks it again and decides. */
export function navigableUrl(url: string): boolean {
  if (url.length > 64 * 1024) return false;
  if (url.toLowerCase() === 'about:blank') return true;
  let u: URL;
  try {
    u = new URL(url);
  } catch {
    return false;
  }
  if (u.protocol !== 'http:' && u.protocol !== 'https:') return false;
  if (u.username !== '' || u.password !== '') return false;
  return u.hostname !== '';
}

export interface PickedPayload {
  url: string;
  title: string;
  tag: string;
  text: string;
  block: string;
}

export type ChannelMessage =
  | { t: 'nav'; url: string; title: string | null; histLen: number | null }
  | { t: 'el'; payload: PickedPayload }
  | { t: 'open'; url: string };

const isStr = (v: unknown): v is string => typeof v === 'string';

/** A browser_pull answer as a message, or null when it is none of the three kinds. */
export function parseChannelMessage(text: unknown): ChannelMessage | null {
  if (!isStr(text)) return null;
  let o: unknown;
  try {
    o = JSON.parse(text);
  } catch {
    return null;
  }
  if (!o || typeof o !== 'object' || Array.isArray(o)) return null;
  const m = o as Record<string, unknown>;
  if (m.t === 'nav' && isStr(m.url)) {
    return { t: 'nav', url: m.url, title: isStr(m.title) ? m.title : null, histLen: typeof m.histLen === 'number' ? m.histLen : null };
  }
  if (m.t === 'open' && isStr(m.url)) return { t: 'open', url: m.url };
  if (m.t === 'el' && m.payload && typeof m.payload === 'object') {
    const p = m.payload as Record<string, unknown>;
    if ([p.url, p.title, p.tag, p.text, p.block].every(isStr)) {
      return { t: 'el', payload: { url: p.url as string, title: p.title as string, tag: p.tag as string, text: p.text as string, block: p.block as string } };
    }
  }
  return null;
}

/** The tab's name in the strip: the page title, else the address without its scheme. */
export function tabName(title: string, url: string, fallback: string): string {
  if (title.trim()) return title.trim();
  if (!url || url === 'about:blank') return fallback;
  return url.replace(/^https?:\/\//i, '');
}
