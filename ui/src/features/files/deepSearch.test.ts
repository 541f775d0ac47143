import { describe, expect, it } from 'vitest';
import { deepSearchRows, readDeepSearch } from './deepSearch';

describe('deep search answers', () => {
  const answer = {
    query: 'zebra',
    hits: [
      { task_id: 4, title: 'Fish', title_matched: false, cli_kind: 'claude', archived: false, last_activity_at: 1, snippets: [{ chat_index: 6, role: 'assistant', text: '…the zebra…' }, { chat_index: 9, role: 'user', text: 'zebra?' }] },
      { task_id: 2, title: 'Zebra notes', title_matched: true, cli_kind: 'opencode', archived: true, last_activity_at: null, snippets: [] },
      { task_id: 'x', title: 'bad id' },
      { task_id: 7, title: '<b>t</b>', snippets: [{ chat_index: 'one', role: 'user', text: 'bad index' }, { chat_index: 0, text: 'no role' }] },
    ],
    truncated: true,
  };

  it('each hit is a task row followed by its snippet rows, in the order sent', () => {
    const rows = deepSearchRows(readDeepSearch(answer).hits);
    expect(rows.map((r) => (r.kind === 'task' ? `task ${r.hit.task_id}` : `  ${r.snippet.chat_index} ${r.snippet.role}`))).toEqual([
      'task 4',
      '  6 assistant',
      '  9 user',
      'task 2',
      'task 7',
      '  0 user',
    ]);
    expect(new Set(rows.map((r) => r.key)).size).toBe(rows.length);
  });

  const flags: Array<[string, unknown, boolean]> = [
    ['truncated', answer, true],
    ['not truncated', { hits: [] }, false],
    ['not an object', 'oops', false],
  ];
  it.each(flags)('%s', (_n, raw, want) => expect(readDeepSearch(raw).truncated).toBe(want));
});
