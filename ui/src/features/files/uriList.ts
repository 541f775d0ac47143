// The local paths of a pasted text/uri-list: one entry per line, quotes trimmed, file URLs
// turned into paths, comment lines skipped. Entries that name no local file (web addresses,
// relative names) are left out, so they never become file chips.
export function uriListPaths(text: string): string[] {
  const out: string[] = [];
  for (const raw of text.split(/\r?\n/)) {
    const line = raw.trim().replace(/^["']|["']$/g, '');
    if (line === '' || line.startsWith('#')) continue;
    if (/^file:/i.test(line)) {
      try {
        const u = new URL(line);
        if (u.hostname !== '' && u.hostname !== 'localhost') continue;
        out.push(decodeURIComponent(u.pathname));
      } catch {
        continue;
      }
    } else if (line.startsWith('/')) {
      out.push(line);
    }
  }
  return out;
}
