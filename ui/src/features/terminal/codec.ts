// Terminal bytes on the wire: input as UTF-8 in standard Base64, output as Base64 of raw
// bytes (a UTF-8 sequence may be split between two chunks, so output stays bytes).

export function encodeInput(text: string): string {
  const bytes = new TextEncoder().encode(text);
  let bin = '';
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(bin);
}

export function decodeOutput(b64: string): Uint8Array {
  const bin = atob(b64);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

/** The size to send after a fit: none when nothing changed since the last one sent. */
export function sizeToSend(last: { cols: number; rows: number } | null, next: { cols: number; rows: number }): { cols: number; rows: number } | null {
  if (last && last.cols === next.cols && last.rows === next.rows) return null;
  return next;
}

/** A task title from the first user message of a reloaded history; null when it yields nothing. */
export function titleFromFirstMessage(text: string): string | null {
  const flat = text.replace(/\s+/g, ' ').trim();
  if (!flat) return null;
  const chars = Array.from(flat);
  return chars.length > 200 ? chars.slice(0, 200).join('') + '…' : flat;
}
