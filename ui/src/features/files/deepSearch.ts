// deep_search's answer as the dialog reads it, and the rows it shows: each hit's task row
// followed by one row per snippet.

export interface DeepSearchSnippet {
  chat_index: number;
  role: string;
  text: string;
}

export interface DeepSearchHit {
  task_id: number;
  title: string;
  title_matched: boolean;
  cli_kind: string;
  archived: boolean;
  snippets: DeepSearchSnippet[];
}

export interface DeepSearchResult {
  hits: DeepSearchHit[];
  truncated: boolean;
}

export type DeepSearchRow =
  | { kind: 'task'; key: string; hit: DeepSearchHit }
  | { kind: 'snippet'; key: string; hit: DeepSearchHit; snippet: DeepSearchSnippet };

const obj = (v: unknown): Record<string, unknown> | null => (typeof v === 'object' && v !== null && !Array.isArray(v) ? (v as Record<string, unknown>) : null);

export function readDeepSearch(raw: unknown): DeepSearchResult {
  const o = obj(raw);
  const hits: DeepSearchHit[] = [];
  for (const h of Array.isArray(o?.hits) ? o!.hits : []) {
    const x = obj(h);
    if (!x || typeof x.task_id !== 'number') continue;
    const snippets: DeepSearchSnippet[] = [];
    for (const s of Array.isArray(x.snippets) ? x.snippets : []) {
      const y = obj(s);
      if (!y || typeof y.chat_index !== 'number' || typeof y.text !== 'string') continue;
      snippets.push({ chat_index: y.chat_index, role: typeof y.role === 'string' ? y.role : 'user', text: y.text });
    }
    hits.push({
      task_id: x.task_id,
      title: typeof x.title === 'string' ? x.title : '',
      title_matched: x.title_matched === true,
      cli_kind: typeof x.cli_kind === 'string' ? x.cli_kind : '',
      archived: x.archived === true,
      snippets,
    });
  }
  return { hits, truncated: o?.truncated === true };
}

export function deepSearchRows(hits: readonly DeepSearchHit[]): DeepSearchRow[] {
  const out: DeepSearchRow[] = [];
  for (const hit of hits) {
    out.push({ kind: 'task', key: `t${hit.task_id}`, hit });
    hit.snippets.forEach((snippet, i) => out.push({ kind: 'snippet', key: `t${hit.task_id}s${i}`, hit, snippet }));
  }
  return out;
}
