import { describe, expect, it } from 'vitest';
import { uriListPaths } from './uriList';

describe('pasted uri lists', () => {
  const cases: Array<[string, string, string[]]> = [
    ['file URLs with escapes', 'file:///home/u/a%20b.txt\r\nfile:///home/u/%E4%BB%8E.md\r\n', ['/home/u/a b.txt', '/home/u/从.md']],
    ['quoted lines and plain paths', '"file:///tmp/x.png"\n\'/tmp/y.txt\'\n', ['/tmp/x.png', '/tmp/y.txt']],
    ['localhost host', 'file://localhost/etc/hosts', ['/etc/hosts']],
    ['another host is not local', 'file://server/share/x', []],
    ['web addresses and comments left out', '# copied\nhttps://example.invalid/a\nrelative.txt\n', []],
    ['nothing', '', []],
  ];
  it.each(cases)('%s', (_n, text, want) => expect(uriListPaths(text)).toEqual(want));
});
