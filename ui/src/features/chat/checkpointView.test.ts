// The checkpoint comparisons arrive in a restore's direction; under a message they read as what
// changed since it. Cases from git's own output of a tree-to-tree diff.
import {describe, expect, it} from 'vitest';

import {changeSinceMessage, diffSinceMessage, undoWordKey} from './checkpointView';
import {parseUnified} from './DiffView';

const change = (path: string, status: string, insertions: number, deletions: number) =>
    ({path, status, insertions, deletions, isUntracked: false});

describe('a checkpoint comparison read as changed since the message', () => {
  it.each([
    ['a file made since', change('new.txt', 'D', 0, 3), change('new.txt', 'A', 3, 0)],
    ['a file deleted since', change('gone.txt', 'A', 1, 0), change('gone.txt', 'D', 0, 1)],
    ['a file edited since', change('a.txt', 'M', 1, 2), change('a.txt', 'M', 2, 1)],
    ['a type change', change('link', 'T', 0, 0), change('link', 'T', 0, 0)],
  ])('%s', (_, wire, shown) => {
    expect(changeSinceMessage(wire)).toEqual(shown);
    // Read back, it is what the wire said.
    expect(changeSinceMessage(shown)).toEqual(wire);
  });

  it('a file made since reads as added, its lines as added lines', () => {
    const wire = [
      'diff --git a/new.txt b/new.txt', 'deleted file mode 100644', 'index 01e79c3..0000000',
      '--- a/new.txt', '+++ /dev/null', '@@ -1,3 +0,0 @@', '-1', '-2', '-3', ''
    ].join('\n');
    expect(diffSinceMessage(wire)).toBe([
      'diff --git a/new.txt b/new.txt', 'new file mode 100644', 'index 0000000..01e79c3',
      '--- /dev/null', '+++ b/new.txt', '@@ -0,0 +1,3 @@', '+1', '+2', '+3', ''
    ].join('\n'));
    expect(parseUnified(diffSinceMessage(wire)).map((l) => l.sign + l.text)).toEqual([
      ' new file mode 100644', '@@@ -0,0 +1,3 @@', '+1', '+2', '+3'
    ]);
  });

  it('an edit keeps its removals before its additions, hunk by hunk, with the no-newline marks',
     () => {
       const wire = [
         '--- a/mod.txt',
         '+++ b/mod.txt',
         '@@ -1,3 +1,2 @@ fn head',
         ' a',
         '-B',
         '-c',
         '+b',
         '@@ -9 +8 @@',
         '-last',
         '\\ No newline at end of file',
         '+LAST',
       ].join('\n');
       expect(diffSinceMessage(wire))
           .toBe(
               [
                 '--- a/mod.txt', '+++ b/mod.txt', '@@ -1,2 +1,3 @@ fn head', ' a', '-b', '+B',
                 '+c', '@@ -8 +9 @@', '-LAST', '+last', '\\ No newline at end of file'
               ].join('\n'),
           );
     });

  it('an empty diff stays empty', () => {
    expect(diffSinceMessage('')).toBe('');
  });

  it('the edit box names what the restore does, in the wire direction', () => {
    expect(['D', 'A', 'M', 'T'].map(undoWordKey)).toEqual([
      'chat.edit.undo.delete', 'chat.edit.undo.bringBack', 'chat.edit.undo.revert',
      'chat.edit.undo.revert'
    ]);
  });
});
