import { describe, it, expect } from 'vitest';
import { renderToStaticMarkup } from 'react-dom/server';
import ReactMarkdown from 'react-markdown';
import remarkGfm from 'remark-gfm';
import { isPlainParagraph, Markdown } from './Markdown';

const full = (text: string) => renderToStaticMarkup(<ReactMarkdown remarkPlugins={[remarkGfm]}>{text}</ReactMarkdown>);
const ours = (text: string) => renderToStaticMarkup(<Markdown text={text} />);

describe('Markdown fast path', () => {
  // Texts with a syntax character or a block marker go through the parser.
  const syntax = [
    '**bold** word',
    'a `code` span',
    'see [link](x)',
    'visit www.example.com now',
    'visit https://example.com',
    'mail a@b.co',
    '# heading',
    '- item',
    '+ item',
    '1. first',
    '2) second',
    '> quote',
    '---',
    '    indented code',
    'a | b',
    '~~gone~~',
    'a &amp; b',
    '<b>html</b>',
    'line one\nline two',
    'snake_case_name',
    '![img](x.png)',
    'back\\slash',
  ];
  it.each(syntax)('%j is not taken for plain text', (text) => {
    expect(isPlainParagraph(text)).toBe(false);
  });

  // Plain texts give exactly what the full parser gives.
  const plain = ['Step 12: working. ', 'Hello from the fake agent.', 'well-known (really) 3.5 + 4 = 7? yes; "quoted" — 中文。', 'a#b and c-d', 'x'];
  it.each(plain)('%j renders as the parser renders it', (text) => {
    expect(isPlainParagraph(text.trim())).toBe(true);
    expect(ours(text)).toBe(`<div class="md">${full(text)}</div>`);
  });

  it('renders Markdown and highlights fenced code; the same text twice gives the same markup', () => {
    const text = 'All **done**.\n\n```ts\nconst a = 1;\n```';
    const html = ours(text);
    expect(html).toContain('<strong>done</strong>');
    expect(html).toContain('md-code');
    expect(html).toMatch(/class="hljs-keyword"[^>]*>const</);
    expect(ours(text)).toBe(html);
  });

  it('an empty or blank text renders no paragraph', () => {
    expect(ours('')).toBe('<div class="md"></div>');
    expect(ours('  \n ')).toBe('<div class="md"></div>');
  });
});
