import { describe, it, expect, vi, beforeEach } from 'vitest';
import { fireEvent, render } from '@testing-library/react';
import '../../app/i18n';

const opened: string[] = [];
vi.mock('../../services/shellPlugins', () => ({
  openerPlugin: {
    openUrl: (url: string) => {
      opened.push(url);
      return Promise.resolve(null);
    },
  },
}));

import { MemoryMarkdown } from './MemoryMarkdown';
import { dshPageOpen } from '../agents/dsh/configPages';
import type { DshFeature, DshStatus } from '../agents/dsh/model';
import { memoryFamilies, memorySize, queryOf, sectionOf, splitFrontMatter, type MemoryFileEntry } from './model';

const entry = (label: string, scope: 'user' | 'project', kind: 'primary' | 'autoMemory'): MemoryFileEntry => ({
  id: `/p/${label}`,
  cli: 'claude',
  scope,
  kind,
  label,
  path: `/p/${label}`,
  sizeBytes: 1,
  modifiedAt: 1,
});

describe('memory page rules', () => {
  it('offers Hermes, Pi and DeepSeek Harness only behind their gates', () => {
    const off = { hermesBeta: false, piBeta: false, dshBeta: false };
    expect(memoryFamilies(off, () => false)).toEqual(['claude', 'codex', 'opencode', 'kimi', 'qoder']);
    const dshStatus: DshStatus = { installed: true, version: '1', resolvedPath: '/x', dshHome: '/h', profileDir: '/p' };
    const all = { hermesBeta: true, piBeta: true, dshBeta: true };
    const dsh = (status: DshStatus, features: DshFeature[]) => () => dshPageOpen('memory', status, features);
    expect(memoryFamilies(all, dsh(dshStatus, [{ featureId: 'memory', state: 'builtin' }]))).toEqual(['claude', 'codex', 'opencode', 'kimi', 'qoder', 'hermes', 'pi', 'dsh']);
    expect(memoryFamilies(all, dsh(dshStatus, [{ featureId: 'memory', state: 'missing' }]))).not.toContain('dsh');
    expect(memoryFamilies(all, dsh({ ...dshStatus, installed: false }, [{ featureId: 'memory', state: 'builtin' }]))).not.toContain('dsh');
  });

  it('sizes, queries and sections', () => {
    expect([0, 1023, 1024, 1536, 1024 * 1024, 3 * 1024 ** 3].map(memorySize)).toEqual(['0 B', '1023 B', '1.0 KB', '1.5 KB', '1.0 MB', '3.0 GB']);
    expect([' a ', '   ', ''].map(queryOf)).toEqual(['a', null, null]);
    const files = [entry('CLAUDE.md', 'user', 'primary'), entry('a.md', 'project', 'autoMemory'), entry('MEMORY.md', 'project', 'autoMemory')];
    const slots = [
      { cli: 'claude' as const, scope: 'user' as const, path: '/h/CLAUDE.md', exists: true },
      { cli: 'claude' as const, scope: 'project' as const, path: '/w/CLAUDE.md', exists: false },
    ];
    expect(sectionOf(files, slots, 'user')).toMatchObject({ primary: { label: 'CLAUDE.md' }, topics: [] });
    const project = sectionOf(files, slots, 'project');
    expect(project.primary).toBeNull();
    expect(project.slot?.exists).toBe(false);
    expect(project.topics.map((f) => f.label)).toEqual(['a.md', 'MEMORY.md']);
  });

  it('splits a leading front matter block only', () => {
    expect(splitFrontMatter('---\nname: x\n---\n# Body\n')).toEqual({ frontMatter: 'name: x\n', body: '# Body\n' });
    expect(splitFrontMatter('---\r\nname: x\r\n---\r\nbody')).toEqual({ frontMatter: 'name: x\n', body: 'body' });
    expect(splitFrontMatter('# Title\n---\nx\n---\n').frontMatter).toBeNull();
    expect(splitFrontMatter('---\nunclosed\n').frontMatter).toBeNull();
    expect(splitFrontMatter('---\na\n----\nb').frontMatter).toBeNull();
  });
});

describe('a memory file as Markdown', () => {
  beforeEach(() => {
    opened.length = 0;
  });

  it('shows raw HTML as text and runs none of it', () => {
    const text = '# Notes\n\n<img src="http://127.0.0.1:9/track.png" onerror="alert(1)">\n\nInline <b>bold</b> and <script>alert(2)</script>\n';
    const { container } = render(<MemoryMarkdown text={text} />);
    expect(container.querySelector('img')).toBeNull();
    expect(container.querySelector('script')).toBeNull();
    expect(container.querySelector('b')).toBeNull();
    expect(container.textContent).toContain('<img src="http://127.0.0.1:9/track.png" onerror="alert(1)">');
    expect(container.textContent).toContain('<b>bold</b>');
    expect(container.querySelector('h1')?.textContent).toBe('Notes');
  });

  it('opens links and image addresses through the opener, never in the page', () => {
    const { container } = render(<MemoryMarkdown text={'See [docs](https://example.com/docs) and ![chart](https://example.com/c.png) or [bad](javascript:alert(1))'} />);
    expect(container.querySelector('img')).toBeNull();
    const links = [...container.querySelectorAll('a')];
    expect(links.map((a) => a.textContent)).toEqual(['docs', 'chart', 'bad']);
    links.forEach((a) => fireEvent.click(a));
    // The unsafe address is emptied before it is ever shown or opened.
    expect(opened).toEqual(['https://example.com/docs', 'https://example.com/c.png']);
  });

  it('shows the front matter as a YAML block before the body', () => {
    const { getByTestId, container } = render(<MemoryMarkdown text={'---\nname: x\n---\n**body**'} />);
    expect(getByTestId('memory-front-matter').textContent).toBe('name: x\n');
    expect(container.querySelector('strong')?.textContent).toBe('body');
  });
});
