import { describe, it, expect } from 'vitest';
import { formatSize } from './format';

describe('sizes', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048575, '1024.0 KB'],
    [1048576, '1.0 MB'],
    [5.25 * 1048576, '5.3 MB'],
    [1073741823, '1024.0 MB'],
    [1073741824, '1.00 GB'],
    [3.456 * 1073741824, '3.46 GB'],
  ])('%d bytes → %s', (bytes, want) => expect(formatSize(bytes)).toBe(want));
});
