// A QR code drawn as SVG squares from the code's text, with the quiet zone scanners need.
import { useMemo, type ReactNode } from 'react';
import { create } from 'qrcode';

const QUIET = 4;

/** The dark modules as one SVG path, in module units with the quiet zone added. */
export function qrPath(text: string): { size: number; d: string } {
  const { modules } = create(text, { errorCorrectionLevel: 'M' });
  const n = modules.size;
  let d = '';
  for (let row = 0; row < n; row++) {
    for (let col = 0; col < n; col++) {
      if (modules.get(row, col)) d += `M${col + QUIET} ${row + QUIET}h1v1h-1z`;
    }
  }
  return { size: n + 2 * QUIET, d };
}

export function QrCode({ text, px, label }: { text: string; px: number; label: string }): ReactNode {
  const { size, d } = useMemo(() => qrPath(text), [text]);
  return (
    <svg
      className="bots-qr"
      role="img"
      aria-label={label}
      data-testid="bot-qr"
      width={px}
      height={px}
      viewBox={`0 0 ${size} ${size}`}
      shapeRendering="crispEdges"
    >
      <rect width={size} height={size} fill="#fff" />
      <path d={d} fill="#000" />
    </svg>
  );
}
