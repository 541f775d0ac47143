// Line diffs: an edit's old and new text, or a unified diff as git prints it.
import { memo, type ReactNode } from 'react';
import { diffLines } from 'diff';

export interface DiffLine {
  sign: '+' | '-' | ' ' | '@';
  text: string;
}

/** The lines of a change from `before` to `after`; unchanged runs longer than 2×context are cut. */
export function lineDiff(before: string, after: string, context = 3): DiffLine[] {
  const out: DiffLine[] = [];
  for (const part of diffLines(before, after)) {
    const lines = part.value.replace(/\n$/, '').split('\n');
    if (part.added) for (const l of lines) out.push({ sign: '+', text: l });
    else if (part.removed) for (const l of lines) out.push({ sign: '-', text: l });
    else if (lines.length > context * 2 + 1) {
      for (const l of lines.slice(0, context)) out.push({ sign: ' ', text: l });
      out.push({ sign: '@', text: `… ${lines.length - context * 2} …` });
      for (const l of lines.slice(-context)) out.push({ sign: ' ', text: l });
    } else for (const l of lines) out.push({ sign: ' ', text: l });
  }
  return out;
}

/** A unified diff's lines, headers marked as hunk lines. */
export function parseUnified(text: string): DiffLine[] {
  const out: DiffLine[] = [];
  for (const l of text.replace(/\n$/, '').split('\n')) {
    if (l.startsWith('+++') || l.startsWith('---') || l.startsWith('diff ') || l.startsWith('index ')) continue;
    if (l.startsWith('@@')) out.push({ sign: '@', text: l });
    else if (l.startsWith('+')) out.push({ sign: '+', text: l.slice(1) });
    else if (l.startsWith('-')) out.push({ sign: '-', text: l.slice(1) });
    else out.push({ sign: ' ', text: l.startsWith(' ') ? l.slice(1) : l });
  }
  return out;
}

export const DiffLines = memo(function DiffLines({ lines }: { lines: DiffLine[] }): ReactNode {
  return (
    <pre className="diff">
      {lines.map((l, i) => (
        <div key={i} className={l.sign === '+' ? 'diff-add' : l.sign === '-' ? 'diff-del' : l.sign === '@' ? 'diff-hunk' : 'diff-ctx'}>
          <span className="diff-sign">{l.sign === '@' ? ' ' : l.sign}</span>
          {l.text}
        </div>
      ))}
    </pre>
  );
});
