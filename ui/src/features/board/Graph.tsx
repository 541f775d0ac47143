// The dependency graph tab: the shown cards laid out in layers, panned by dragging the
// canvas, zoomed with the wheel; hovering a card highlights its neighbours, a click opens it.
import { useMemo, useRef, useState, type ReactNode } from 'react';
import { useT } from '../../i18n/useT';
import type { BoardCard } from './api';
import { NODE_H, NODE_W, layoutGraph, neighbours, shortTitle } from './layout';

export function Graph({ cards, onOpen }: { cards: BoardCard[]; onOpen: (id: number) => void }): ReactNode {
  const t = useT();
  const layout = useMemo(() => layoutGraph(cards), [cards]);
  const [view, setView] = useState({ x: 0, y: 0, k: 1 });
  const [hover, setHover] = useState<number | null>(null);
  const drag = useRef<{ x: number; y: number; vx: number; vy: number; moved: number } | null>(null);
  if (cards.length === 0) return <div className="muted board-graph-empty" data-testid="board-graph-empty">{t('board.noGraphCards')}</div>;
  const lit = hover === null ? null : neighbours(layout, hover);
  const moved = () => (drag.current?.moved ?? 0) > 4;
  return (
    <svg
      className="board-graph"
      data-testid="board-graph"
      onPointerDown={(e) => (drag.current = { x: e.clientX, y: e.clientY, vx: view.x, vy: view.y, moved: 0 })}
      onPointerMove={(e) => {
        const d = drag.current;
        if (!d || e.buttons === 0) return;
        d.moved = Math.max(d.moved, Math.hypot(e.clientX - d.x, e.clientY - d.y));
        setView((v) => ({ ...v, x: d.vx + e.clientX - d.x, y: d.vy + e.clientY - d.y }));
      }}
      onWheel={(e) => setView((v) => ({ ...v, k: Math.min(3, Math.max(0.25, v.k * (e.deltaY < 0 ? 1.1 : 1 / 1.1))) }))}
    >
      <defs>
        <marker id="board-arrow" viewBox="0 0 10 10" refX="10" refY="5" markerWidth="6" markerHeight="6" orient="auto-start-reverse">
          <path d="M 0 0 L 10 5 L 0 10 z" fill="currentColor" />
        </marker>
      </defs>
      <g transform={`translate(${view.x} ${view.y}) scale(${view.k})`}>
        {layout.edges.map((e) => (
          <polyline
            key={`${e.from}-${e.to}`}
            className={`board-edge${lit && !(lit.has(e.from) && lit.has(e.to)) ? ' dim' : ''}`}
            data-testid="board-edge"
            points={e.points.map((p) => `${p.x},${p.y}`).join(' ')}
            markerEnd="url(#board-arrow)"
          />
        ))}
        {layout.nodes.map(({ card, x, y }) => (
          <g
            key={card.id}
            className={`board-node${lit && !lit.has(card.id) ? ' dim' : ''}`}
            data-testid="board-node"
            data-card-id={card.id}
            transform={`translate(${x} ${y})`}
            onPointerEnter={() => setHover(card.id)}
            onPointerLeave={() => setHover(null)}
            onClick={() => {
              if (!moved()) onOpen(card.id);
              drag.current = null;
            }}
          >
            <rect width={NODE_W} height={NODE_H} rx={6} />
            <circle cx={14} cy={NODE_H / 2} r={5} className={`col-${card.column}`} />
            <text x={26} y={NODE_H / 2 + 4}>
              {shortTitle(card.title)}
            </text>
          </g>
        ))}
      </g>
    </svg>
  );
}
