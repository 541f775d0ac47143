// A memory file shown as Markdown. Its text comes from outside (the agents and the user
// write it), so raw HTML in it shows as the text it is, links open only through the
// opener (which takes web and mail addresses), and images are not fetched: each shows as
// a link to its address.
import type { ReactNode } from 'react';
import ReactMarkdown, { type Components } from 'react-markdown';
import remarkGfm from 'remark-gfm';
import { openerPlugin } from '../../services/shellPlugins';
import { errorText } from '../../services/api';
import { toast } from '../../services/toasts';
import { useT } from '../../i18n/useT';
import { splitFrontMatter } from './model';

interface MdNode {
  type: string;
  value?: string;
  children?: MdNode[];
}

/** Raw HTML nodes become plain text nodes with the same characters. */
function htmlAsText() {
  return (tree: MdNode) => {
    const walk = (n: MdNode) => {
      if (n.type === 'html') n.type = 'text';
      n.children?.forEach(walk);
    };
    walk(tree);
  };
}

const remarkPlugins = [remarkGfm, htmlAsText];

export function MemoryMarkdown({ text }: { text: string }): ReactNode {
  const t = useT();
  const open = (href: string | undefined) => {
    if (!href || href.startsWith('#')) return;
    openerPlugin.openUrl(href).catch((e) => toast.error(t('settings.memory.openLinkError', { e: errorText(e) })));
  };
  const components: Components = {
    a: ({ href, children }) => (
      <a
        href={href}
        onClick={(e) => {
          e.preventDefault();
          open(href);
        }}
      >
        {children}
      </a>
    ),
    img: ({ src, alt }) => (
      <a
        href={typeof src === 'string' ? src : undefined}
        className="memory-image-link"
        onClick={(e) => {
          e.preventDefault();
          open(typeof src === 'string' ? src : undefined);
        }}
      >
        {alt || (typeof src === 'string' ? src : '')}
      </a>
    ),
  };
  const { frontMatter, body } = splitFrontMatter(text);
  return (
    <div className="md memory-md" data-testid="memory-preview">
      {frontMatter !== null ? (
        <pre className="memory-front-matter" data-testid="memory-front-matter">
          <code className="language-yaml">{frontMatter}</code>
        </pre>
      ) : null}
      <ReactMarkdown remarkPlugins={remarkPlugins} components={components}>
        {body}
      </ReactMarkdown>
    </div>
  );
}
