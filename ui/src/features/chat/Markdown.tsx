// Assistant text as Markdown: GitHub flavour (tables, task lists, strike-through), fenced code
// highlighted by language, links opened outside the window. Memoised on the text, so a row
// re-parses only when its own text grew.
import { memo, useState, type ReactNode } from 'react';
import ReactMarkdown, { type Components } from 'react-markdown';
import remarkGfm from 'remark-gfm';
import rehypeHighlight from 'rehype-highlight';
import { openerPlugin } from '../../app/shellPlugins';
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
        openerPlugin.openUrl(href).catch(() => window.open(href, '_blank', 'noopener'));
      }}
    >
      {children}
    </a>
  ),
};

const remarkPlugins = [remarkGfm];
const rehypePlugins: NonNullable<Parameters<typeof ReactMarkdown>[0]['rehypePlugins']> = [[rehypeHighlight, { detect: false, ignoreMissing: true }]];

export const Markdown = memo(function Markdown({ text }: { text: string }): ReactNode {
  return (
    <div className="md">
      <ReactMarkdown remarkPlugins={remarkPlugins} rehypePlugins={rehypePlugins} components={components}>
        {text}
      </ReactMarkdown>
    </div>
  );
});
