// Assistant text as Markdown: GitHub flavour (tables, task lists, strike-through), fenced code
// highlighted by language, links opened outside the window. Memoised on the text, so a row
// re-parses only when its own text grew. Parsing is the dearest part of mounting a row, and a
// long conversation mounts and unmounts rows as its window slides, so the rendered elements of
// recent texts are kept, and a one-line text without Markdown syntax skips the parser.
import { memo, useState, type ReactElement, type ReactNode } from 'react';
import ReactMarkdown, { type Components } from 'react-markdown';
import remarkGfm from 'remark-gfm';
import rehypeHighlight from 'rehype-highlight';
import { openLinkOutside } from '../../services/openLink';
import { useT } from '../../i18n/useT';

function textOfNode(n: ReactNode): string {
  if (typeof n === 'string' || typeof n === 'number') return String(n);
  if (Array.isArray(n)) return n.map(textOfNode).join('');
  if (n && typeof n === 'object' && 'props' in n) return textOfNode((n as { props: { children?: ReactNode } }).props.children);
  return '';
}

function CodeBlock({ children }: { children?: ReactNode }): ReactNode {
  const t = useT();
  const [copied, setCopied] = useState(false);
  const child = Array.isArray(children) ? children[0] : children;
  const cls = child && typeof child === 'object' && 'props' in child ? String((child as { props: { className?: string } }).props.className ?? '') : '';
  const lang = /language-([\w+-]+)/.exec(cls)?.[1] ?? '';
  const copy = () => {
    void navigator.clipboard?.writeText(textOfNode(children).replace(/\n$/, '')).then(() => {
      setCopied(true);
      setTimeout(() => setCopied(false), 1200);
    });
  };
  return (
    <div className="md-code">
      <div className="md-code-head">
        <span>{lang}</span>
        <button className="btn link small" onClick={copy}>
          {copied ? t('common.copied') : t('common.copy')}
        </button>
      </div>
      <pre>{children}</pre>
    </div>
  );
}

const components: Components = {
  pre: ({ children }) => <CodeBlock>{children}</CodeBlock>,
  a: ({ href, children }) => (
    <a
      href={href}
      onClick={(e) => {
        if (!href || href.startsWith('#')) return;
        e.preventDefault();
        void openLinkOutside(href);
      }}
    >
      {children}
    </a>
  ),
};

const remarkPlugins = [remarkGfm];
const rehypePlugins: NonNullable<Parameters<typeof ReactMarkdown>[0]['rehypePlugins']> = [[rehypeHighlight, { detect: false, ignoreMissing: true }]];

/**
 * True when a text renders as one plain paragraph: one line, no character that opens Markdown
 * or GitHub syntax anywhere (emphasis, code, links, HTML, entities, tables, strike-through,
 * autolinks), and no block marker at its start (headings, quotes, lists, rules, indented code).
 */
export function isPlainParagraph(text: string): boolean {
  if (text.length > 500 || /[\n\r\\`*_[\]<>&|~!@]/.test(text)) return false;
  if (/https?:|www\./i.test(text)) return false;
  if (/^\s/.test(text) || /^(#|[-+=]|\d+[.)])/.test(text)) return false;
  return true;
}

const CACHE_MAX = 600;
const rendered = new Map<string, ReactElement>();

/** The elements of a text, from the cache or parsed now; the cache forgets its oldest entries. */
export function renderMarkdown(text: string): ReactElement {
  const hit = rendered.get(text);
  if (hit) {
    rendered.delete(text);
    rendered.set(text, hit);
    return hit;
  }
  const trimmed = text.trim();
  const out =
    trimmed === '' ? <></> : isPlainParagraph(trimmed) ? <p>{trimmed}</p> : ReactMarkdown({ children: text, remarkPlugins, rehypePlugins, components });
  rendered.set(text, out);
  if (rendered.size > CACHE_MAX) rendered.delete(rendered.keys().next().value as string);
  return out;
}

export const Markdown = memo(function Markdown({ text }: { text: string }): ReactNode {
  return <div className="md">{renderMarkdown(text)}</div>;
});
