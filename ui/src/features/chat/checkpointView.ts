// The checkpoint comparisons come from the backend in a restore's direction: from the files as
// they are now to the checkpoint (a file made since is "D", lines written since are deletions).
// Under a user message they are read the other way round, as what changed since that message.
import type {GitFileChange} from './api';

const OPPOSITE: Record<string, string> = {
  A: 'D',
  D: 'A'
};

/** One file of the list, as changed since the message. */
export function changeSinceMessage(f: GitFileChange): GitFileChange {
  return {
    ...f,
    status: OPPOSITE[f.status] ?? f.status,
    insertions: f.deletions,
    deletions: f.insertions
  };
}

/** What a restore does to a file of the list, in its own terms (the list's own direction). */
export function undoWordKey(status: string): string {
  if (status === 'D') return 'chat.edit.undo.delete';
  if (status === 'A') return 'chat.edit.undo.bringBack';
  return 'chat.edit.undo.revert';
}

const HUNK = /^@@ -(\d+(?:,\d+)?) \+(\d+(?:,\d+)?) @@(.*)$/;

/** One file's unified diff, as changed since the message: old and new sides swap places. */
export function diffSinceMessage(text: string): string {
  const lines = text.split('\n');
  const out: string[] = [];
  // A run of changed lines is put out as its removals then its additions, as git writes it;
  // a "\ No newline" marker stays with the line before it.
  let removed: string[] = [];
  let added: string[] = [];
  let last: string[]|null = null;
  const flush = () => {
    out.push(...removed, ...added);
    removed = [];
    added = [];
    last = null;
  };
  for (let i = 0; i < lines.length; i++) {
    const l = lines[i]!;
    if (l.startsWith('--- ') && lines[i + 1]?.startsWith('+++ ')) {
      flush();
      out.push(
          `--- ${swapSide(lines[i + 1]!.slice(4), 'a/')}`, `+++ ${swapSide(l.slice(4), 'b/')}`);
      i++;
    } else if (l.startsWith('new file mode '))
      out.push(`deleted file mode ${l.slice(14)}`);
    else if (l.startsWith('deleted file mode '))
      out.push(`new file mode ${l.slice(18)}`);
    else if (l.startsWith('index '))
      out.push(swapIndex(l));
    else if (l.startsWith('+'))
      (last = removed).push(`-${l.slice(1)}`);
    else if (l.startsWith('-'))
      (last = added).push(`+${l.slice(1)}`);
    else if (l.startsWith('\\') && last)
      last.push(l);
    else {
      flush();
      const h = HUNK.exec(l);
      out.push(h ? `@@ -${h[2]} +${h[1]} @@${h[3]}` : l);
    }
  }
  flush();
  return out.join('\n');
}

function swapSide(name: string, prefix: string): string {
  if (name === '/dev/null') return name;
  return /^[ab]\//.test(name) ? prefix + name.slice(2) : name;
}

function swapIndex(l: string): string {
  const m = /^index ([0-9a-f]+)\.\.([0-9a-f]+)(.*)$/.exec(l);
  return m ? `index ${m[2]}..${m[1]}${m[3]}` : l;
}
