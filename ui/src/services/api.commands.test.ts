// Every command the front end's api object calls is one the backend knows: a name that
// is not in the backend's command table would only ever be refused.
import { describe, it, expect } from 'vitest';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { dirname, resolve } from 'node:path';

const here = dirname(fileURLToPath(import.meta.url));

function backendCommands(): Set<string> {
  const table = readFileSync(resolve(here, '../../../src/dispatch/command_table.cpp'), 'utf8');
  return new Set([...table.matchAll(/^\s*\{"([a-z0-9_]+)",/gm)].map((m) => m[1] ?? ''));
}

function calledCommands(): string[] {
  const api = readFileSync(resolve(here, 'api.ts'), 'utf8');
  return [...api.matchAll(/invoke(?:<[^(]*>)?\(\s*'([a-z0-9_]+)'/g)].map((m) => m[1] ?? '');
}

describe('api commands', () => {
  it('calls only commands of the backend command table', () => {
    const known = backendCommands();
    expect(known.size).toBeGreaterThan(300);
    const called = calledCommands();
    expect(called.length).toBeGreaterThan(10);
    expect(called.filter((name) => !known.has(name))).toEqual([]);
  });
});
