// The dependency graph's layout: left to right in layers, an arrow from each prerequisite
// to the card that waits for it, only between cards that are shown.
import dagre from '@dagrejs/dagre';
import type { BoardCard } from './api';

export const NODE_W = 168;
export const NODE_H = 34;

export interface GraphLayout {
  nodes: Array<{ card: BoardCard; x: number; y: number }>;
  edges: Array<{ from: number; to: number; points: Array<{ x: number; y: number }> }>;
  width: number;
  height: number;
}

export function layoutGraph(cards: readonly BoardCard[]): GraphLayout {
  const g = new dagre.graphlib.Graph();
  g.setGraph({ rankdir: 'LR', nodesep: 20, ranksep: 56, marginx: 24, marginy: 24 });
  g.setDefaultEdgeLabel(() => ({}));
  const shown = new Set(cards.map((c) => c.id));
  for (const c of cards) g.setNode(String(c.id), { width: NODE_W, height: NODE_H });
  for (const c of cards) {
    for (const dep of c.dependsOn) if (shown.has(dep)) g.setEdge(String(dep), String(c.id));
  }
  dagre.layout(g);
  const nodes = cards.map((card) => {
    const n = g.node(String(card.id));
    return { card, x: n.x - NODE_W / 2, y: n.y - NODE_H / 2 };
  });
  const edges = g.edges().map((e) => ({ from: Number(e.v), to: Number(e.w), points: g.edge(e).points ?? [] }));
  const label = g.graph();
  return { nodes, edges, width: label.width ?? 0, height: label.height ?? 0 };
}

/** A node's title: at most 14 characters, then "…". */
export const shortTitle = (title: string): string => ([...title].length > 14 ? [...title].slice(0, 14).join('') + '…' : title);

/** The cards linked to `id` by an arrow either way, itself included. */
export function neighbours(layout: GraphLayout, id: number): Set<number> {
  const out = new Set([id]);
  for (const e of layout.edges) {
    if (e.from === id) out.add(e.to);
    if (e.to === id) out.add(e.from);
  }
  return out;
}
