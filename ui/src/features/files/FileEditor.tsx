// The active editor tab: a text editor (or its preview), an image, audio, video or PDF view.
// Ctrl+S (Cmd+S) in the editor, or with the focus on the page itself, saves the tab.
import { useEffect, type ReactNode } from 'react';
import type { FileTab } from '../../services/fileTabs';
import { useFileTabs } from '../../services/fileTabs';
import { useT } from '../../i18n/useT';
import { Markdown } from '../chat/Markdown';
import { editTabText, needsSave, saveTab, setTabView, takeDiskText } from './editorTabs';
import { extOf, baseName } from './classify';
import './files.css';

const isSaveKey = (e: { key: string; ctrlKey: boolean; metaKey: boolean; altKey: boolean; shiftKey: boolean }) =>
  (e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey && e.key.toLowerCase() === 's';

function useSaveShortcutOnPage(): void {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!isSaveKey(e)) return;
      const el = document.activeElement;
      if (el && el !== document.body && el !== document.documentElement) return;
      const id = useFileTabs.getState().activeTabId;
      if (id === null) return;
      e.preventDefault();
      void saveTab(id);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
}

function TextView({ tab }: { tab: FileTab }): ReactNode {
  const ext = extOf(baseName(tab.absPath));
  if (tab.view === 'preview') {
    return ext === 'md' || ext === 'markdown' ? (
      <div className="file-preview markdown" data-testid="file-preview">
        <Markdown text={tab.text} />
      </div>
    ) : (
      <pre className="file-text" data-testid="file-preview">
        {tab.text}
      </pre>
    );
  }
  return (
    <textarea
      className="file-editor"
      data-testid="file-editor"
      data-tour="editor"
      data-language={tab.language}
      aria-label={baseName(tab.absPath)}
      spellCheck={false}
      value={tab.text}
      onChange={(e) => editTabText(tab.id, e.target.value)}
      onKeyDown={(e) => {
        if (isSaveKey(e)) {
          e.preventDefault();
          void saveTab(tab.id);
        }
      }}
    />
  );
}

function MediaView({ tab }: { tab: FileTab }): ReactNode {
  const t = useT();
  const name = baseName(tab.absPath);
  switch (tab.media) {
    case 'image':
      return <img className="file-image" src={tab.text} alt={name} data-testid="file-image" />;
    case 'audio':
      return <audio controls src={tab.text} data-testid="file-audio" />;
    case 'video':
      return <video className="file-video" controls src={tab.text} data-testid="file-video" />;
    case 'pdf':
      return <iframe className="file-frame" src={tab.text} title={name} sandbox="" data-testid="file-pdf" />;
    default:
      return (
        <div className="sb-empty" data-testid="file-no-preview">
          {t('files.previewUnavailable')}{' '}
          <a href={tab.text} target="_blank" rel="noreferrer">
            {t('files.openExternally')}
          </a>
        </div>
      );
  }
}

export function FileEditor({ tab }: { tab: FileTab }): ReactNode {
  const t = useT();
  useSaveShortcutOnPage();
  const isText = (tab.media ?? 'text') === 'text';
  const dirty = tab.status === 'ready' && tab.text !== tab.baseline;
  return (
    <div className="file-view" data-tour="file-view" data-testid="file-view">
      {tab.status === 'ready' && isText ? (
        <div className="file-toolbar">
          <span className="file-lang">{tab.language ?? 'plaintext'}</span>
          {dirty ? <span className="file-dirty" data-testid="file-dirty">● {t('files.unsaved')}</span> : null}
          <span className="file-toolbar-gap" />
          <button className="btn small" onClick={() => setTabView(tab.id, tab.view === 'preview' ? 'edit' : 'preview')}>
            {tab.view === 'preview' ? t('files.modeEdit') : t('files.modePreview')}
          </button>
          <button className="btn small" disabled={!needsSave(tab)} onClick={() => void saveTab(tab.id)} data-testid="file-save" data-tour="file-save">
            {t('files.save')}
          </button>
        </div>
      ) : null}
      {tab.pendingDisk !== null ? (
        <div className="file-notice" data-testid="file-conflict">
          {t('files.changedOnDisk')}{' '}
          <button className="btn small" onClick={() => takeDiskText(tab.id)}>
            {t('files.takeDiskVersion')}
          </button>
        </div>
      ) : null}
      {tab.status === 'loading' ? (
        <div className="sb-empty">{t('shell.loading')}</div>
      ) : tab.status === 'error' ? (
        <div className="field-error" data-testid="file-error">
          {tab.error}
        </div>
      ) : isText ? (
        <TextView tab={tab} />
      ) : (
        <MediaView tab={tab} />
      )}
    </div>
  );
}
