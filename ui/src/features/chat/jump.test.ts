import { describe, expect, it } from 'vitest';
import type { Row } from './model';
import * as R from './reducer';
import { jumpRowIndex } from './jump';

const t: R.Translate = (k) => k;

// Chat indexes count every top-level history line; a sub-agent's lines (a non-empty parent
// tool-use id on assistant, tool_call, thinking and injected lines) are not counted, as deep
// search counts them.
const history = [
  { role: 'user', text: 'q0' }, // 0
  { role: 'assistant', text: 'a1' }, // 1
  { role: 'tool_call', tool_use_id: 'T', name: 'Task', input: {} }, // 2
  { role: 'assistant', text: 'sub', parentToolUseId: 'T' }, // not counted
  { role: 'thinking', text: 'sub thinking', parentToolUseId: 'T' }, // not counted
  { role: 'tool_call', tool_use_id: 'S', name: 'Bash', input: {}, parentToolUseId: 'T' }, // not counted
  { role: 'sub_agent_prompt_injected', text: 'p', parentToolUseId: 'T' }, // not counted
  { role: 'system_note', text: 'note' }, // 3
  { role: 'thinking', text: 'hmm', parentToolUseId: '' }, // 4: an empty parent counts as none
  { role: 'user', text: 'q5', parentToolUseId: 'T' }, // 5: a user line is never a sub-agent's
  { role: 'assistant', text: 'zebra' }, // 6
];

describe('chat indexes of loaded history', () => {
  const rows = R.fromHistory(history, t).rows;
  const indexed = rows.flatMap((r) => ('chatIndex' in r && r.chatIndex !== undefined ? [[r.kind, r.chatIndex, 'text' in r ? r.text : '']] : []));

  it('top-level user, assistant and thinking rows carry their line position', () => {
    expect(indexed).toEqual([
      ['user', 0, 'q0'],
      ['assistant', 1, 'a1'],
      ['thinking', 4, 'hmm'],
      ['user', 5, 'q5'],
      ['assistant', 6, 'zebra'],
    ]);
  });

  const cases: Array<[string, number, string, string | null]> = [
    ['a matching assistant line', 6, 'assistant', 'zebra'],
    ['a user line', 5, 'user', 'q5'],
    ['a role that disagrees still lands on the line', 1, 'thinking', 'a1'],
    ['a line without a row (a note)', 3, 'assistant', null],
    ['past the end', 40, 'user', null],
  ];
  it.each(cases)('%s', (_n, chatIndex, role, want) => {
    const i = jumpRowIndex(rows, chatIndex, role);
    expect(i < 0 ? null : (rows[i] as Extract<Row, { text: string }>).text).toBe(want);
  });
});
