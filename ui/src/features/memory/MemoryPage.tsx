// The memory settings page: one family at a time, its primary instruction files of the user
// and the project, and for a family that keeps them the workspace's auto-memory topics; a file
// opens in a dialog that shows it as Markdown or edits it as text.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { errorText } from '../../services/api';
import { configLabel, pageFoot, pagePart } from '../../services/families';
import { useActiveWorkspaceId, usePageFamily } from '../../services/configPages';
import { toast } from '../../services/toasts';
import { useConfirm } from '../../services/confirm';
import { openerPlugin } from '../../services/shellPlugins';
import { useT } from '../../i18n/useT';
import { memoryApi } from './api';
import { MemoryMarkdown } from './MemoryMarkdown';
import { descriptionKey, hasTopics, memorySize, queryOf, sectionOf, type MemoryFamily, type MemoryFileEntry, type MemoryLocation, type MemoryScope } from './model';
import './memory.css';

const shown = (e: unknown) => errorText(e).replace(/^(not found|invalid input|io error|internal): /, '');

export function MemoryPage(): ReactNode {
  const { families, family, choose } = usePageFamily('memory');
  const workspaceId = useActiveWorkspaceId();
  const After = pagePart(family, 'memory')?.After;
  return (
    <div className="settings-page" data-testid="settings-page-memory" data-family={family}>
      <div className="memory-family-tabs" role="tablist" data-testid="family-tabs">
        {families.map((f) => (
          <button key={f} role="tab" aria-selected={f === family} className={`memory-family-tab${f === family ? ' on' : ''}`} data-testid={`family-tab-${f}`} onClick={() => choose(f)}>
            {configLabel(f)}
          </button>
        ))}
      </div>
      <Memory key={`${family}-${workspaceId}`} family={family} workspaceId={workspaceId} />
      {After ? <After /> : null}
      {pageFoot('memory').map((Foot, i) => (
        <Foot key={i} />
      ))}
    </div>
  );
}

function Memory({ family, workspaceId }: { family: MemoryFamily; workspaceId: number | null }): ReactNode {
  const t = useT();
  const [files, setFiles] = useState<MemoryFileEntry[]>([]);
  const [slots, setSlots] = useState<MemoryLocation[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [search, setSearch] = useState('');
  const [query, setQuery] = useState<string | null>(null);
  const [open, setOpen] = useState<MemoryFileEntry | null>(null);
  const [newTopic, setNewTopic] = useState(false);

  useEffect(() => {
    const timer = setTimeout(() => setQuery(queryOf(search)), 250);
    return () => clearTimeout(timer);
  }, [search]);

  const load = useCallback(async () => {
    try {
      const [f, sl] = await Promise.all([memoryApi.files(workspaceId, family, query), memoryApi.slots(workspaceId, family)]);
      setFiles(f);
      setSlots(sl);
    } catch (e) {
      toast.error(t('settings.memory.loadError', { e: shown(e) }));
    }
    setLoaded(true);
  }, [workspaceId, family, query, t]);
  useEffect(() => {
    void load();
  }, [load]);

  const createPrimary = async (scope: MemoryScope) => {
    try {
      await memoryApi.createPrimary(workspaceId, family, scope);
      toast.success(t('settings.memory.created'));
    } catch (e) {
      toast.error(t('settings.memory.createError', { e: shown(e) }));
    }
    await load();
  };

  const section = (scope: MemoryScope) => {
    const { primary, slot, topics } = sectionOf(files, slots, scope);
    const title = t(scope === 'user' ? 'settings.memory.globalSection' : 'settings.memory.projectSection');
    if (scope === 'project' && workspaceId === null) {
      return (
        <section className="memory-section" data-testid="memory-section-project">
          <h2>{title}</h2>
          <p className="set-desc">{t('settings.memory.needWorkspace')}</p>
        </section>
      );
    }
    return (
      <section className="memory-section" data-testid={`memory-section-${scope}`}>
        <h2>{title}</h2>
        {primary ? (
          <FileCard entry={primary} onOpen={() => setOpen(primary)} />
        ) : slot && !slot.exists ? (
          <div className="memory-slot" data-testid={`memory-slot-${scope}`}>
            <span>{t('settings.memory.notCreated')}</span>
            <code className="path">{slot.path}</code>
            <button className="btn" data-testid={`memory-create-${scope}`} onClick={() => void createPrimary(scope)}>
              {t('settings.memory.create')}
            </button>
          </div>
        ) : null}
        {scope === 'project' && hasTopics(family) ? (
          <>
            <div className="memory-auto-head">
              <span data-testid="memory-topic-count">
                {t('settings.memory.autoMemory')} · {topics.length}
              </span>
              <button className="btn" data-testid="memory-new-topic" onClick={() => setNewTopic(true)}>
                {t('settings.memory.newTopic')}
              </button>
            </div>
            <ul className="memory-topics" data-testid="memory-topics">
              {topics.map((f) => (
                <li key={f.id}>
                  <FileCard entry={f} compact onOpen={() => setOpen(f)} />
                </li>
              ))}
            </ul>
          </>
        ) : null}
      </section>
    );
  };

  return (
    <div className="memory" data-testid="memory">
      <div className="memory-head">
        <div>
          <h1>{t('settings.memory.title')}</h1>
          <p className="set-desc">{t(descriptionKey(family))}</p>
        </div>
        <button className="btn" data-testid="memory-refresh" onClick={() => void load()}>
          {t('settings.memory.refresh')}
        </button>
      </div>
      <input className="memory-search" type="search" value={search} placeholder={t('settings.memory.searchPlaceholder')} data-testid="memory-search" onChange={(e) => setSearch(e.target.value)} />
      {!loaded ? (
        <div className="memory-empty">
          <span className="spinner" /> {t('settings.memory.loading')}
        </div>
      ) : query !== null && files.length === 0 ? (
        <div className="memory-empty" data-testid="memory-no-match">
          {t('settings.memory.noMatch')}
        </div>
      ) : (
        <>
          {section('user')}
          {section('project')}
        </>
      )}
      {newTopic && workspaceId !== null ? (
        <NewTopicDialog
          family={family}
          workspaceId={workspaceId}
          onClose={() => setNewTopic(false)}
          onCreated={async () => {
            setNewTopic(false);
            await load();
          }}
        />
      ) : null}
      {open ? (
        <FileDialog
          entry={open}
          family={family}
          workspaceId={workspaceId}
          onClose={() => setOpen(null)}
          onChanged={load}
        />
      ) : null}
    </div>
  );
}

function FileCard({ entry, compact, onOpen }: { entry: MemoryFileEntry; compact?: boolean; onOpen: () => void }): ReactNode {
  const t = useT();
  return (
    <button className={`memory-card${compact ? ' compact' : ''}`} data-testid="memory-card" data-label={entry.label} data-kind={entry.kind} onClick={onOpen}>
      <span className="memory-card-label">
        {entry.label}
        {entry.kind === 'autoMemory' && entry.label === 'MEMORY.md' ? <span className="memory-badge">{t('settings.memory.indexBadge')}</span> : null}
      </span>
      {!compact ? <code className="path">{entry.path}</code> : null}
      <span className="memory-size">{memorySize(entry.sizeBytes)}</span>
    </button>
  );
}

function NewTopicDialog({
  family,
  workspaceId,
  onClose,
  onCreated,
}: {
  family: MemoryFamily;
  workspaceId: number;
  onClose: () => void;
  onCreated: () => Promise<void>;
}): ReactNode {
  const t = useT();
  const [name, setName] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const submit = async () => {
    if (name.trim() === '') {
      setError(t('settings.memory.topicNameRequired'));
      return;
    }
    setBusy(true);
    setError(null);
    try {
      await memoryApi.createTopic(workspaceId, name, family);
      toast.success(t('settings.memory.created'));
      await onCreated();
    } catch (e) {
      setError(shown(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="modal-backdrop">
      <div className="modal memory-dialog" role="dialog" aria-label={t('settings.memory.newTopic')} data-testid="memory-topic-dialog">
        <h2>{t('settings.memory.newTopic')}</h2>
        <input
          autoFocus
          data-testid="memory-topic-name"
          value={name}
          placeholder={t('settings.memory.topicPlaceholder')}
          onChange={(e) => setName(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') void submit();
          }}
        />
        {error ? (
          <div className="memory-error" role="alert" data-testid="memory-topic-error">
            {error}
          </div>
        ) : null}
        <div className="memory-dialog-actions">
          <button className="btn" data-dismiss onClick={onClose}>
            {t('settings.memory.cancel')}
          </button>
          <button className="btn primary" data-testid="memory-topic-submit" disabled={busy} onClick={() => void submit()}>
            {t('settings.memory.create')}
          </button>
        </div>
      </div>
    </div>
  );
}

function FileDialog({
  entry,
  family,
  workspaceId,
  onClose,
  onChanged,
}: {
  entry: MemoryFileEntry;
  family: MemoryFamily;
  workspaceId: number | null;
  onClose: () => void;
  onChanged: () => Promise<void>;
}): ReactNode {
  const t = useT();
  const confirm = useConfirm();
  const [loadedText, setLoadedText] = useState<string | null>(null);
  const [text, setText] = useState('');
  const [editing, setEditing] = useState(false);
  const [saving, setSaving] = useState(false);
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    memoryApi.read(entry.path).then(
      (r) => {
        if (!live.current) return;
        setLoadedText(r.text);
        setText(r.text);
      },
      (e) => live.current && toast.error(t('settings.memory.readError', { e: shown(e) })),
    );
    return () => {
      live.current = false;
    };
  }, [entry.path, t]);

  const dirty = loadedText !== null && text !== loadedText;
  const close = async () => {
    if (dirty) {
      const ok = await confirm({ title: t('settings.memory.discardTitle'), description: t('settings.memory.discardText'), confirmText: t('settings.memory.discardConfirm'), tone: 'danger' });
      if (!ok) return;
    }
    onClose();
  };
  const save = async () => {
    setSaving(true);
    try {
      await memoryApi.write(entry.path, text);
      setLoadedText(text);
      toast.success(t('settings.memory.saved'));
      await onChanged();
    } catch (e) {
      toast.error(t('settings.memory.saveError', { e: shown(e) }));
    } finally {
      setSaving(false);
    }
  };
  const remove = async () => {
    const ok = await confirm({
      title: t('settings.memory.deleteTitle'),
      description: t('settings.memory.deleteConfirm', { name: entry.label }),
      confirmText: t('settings.memory.delete'),
      tone: 'danger',
    });
    if (!ok || workspaceId === null) return;
    try {
      await memoryApi.deleteTopic(workspaceId, entry.path, family);
      toast.success(t('settings.memory.deleted', { name: entry.label }));
      onClose();
      await onChanged();
    } catch (e) {
      toast.error(t('settings.memory.deleteError', { e: shown(e) }));
    }
  };
  const reveal = () => openerPlugin.revealItemInDir(entry.path).catch((e) => toast.error(t('settings.memory.revealError', { e: shown(e) })));

  return (
    <div className="modal-backdrop">
      <div className="modal memory-file-dialog" role="dialog" aria-label={entry.label} data-testid="memory-file-dialog">
        <div className="memory-file-head">
          <div>
            <h2>{entry.label}</h2>
            <code className="path">{entry.path}</code>
          </div>
          <button className="icon-btn" aria-label={t('settings.memory.close')} title={t('settings.memory.close')} data-testid="memory-file-close" data-dismiss onClick={() => void close()}>
            ✕
          </button>
        </div>
        <div className="memory-file-actions">
          <button className="btn" data-testid="memory-toggle-edit" onClick={() => setEditing((v) => !v)}>
            {t(editing ? 'settings.memory.toPreview' : 'settings.memory.toEdit')}
          </button>
          {dirty ? (
            <button className="btn primary" data-testid="memory-save" disabled={saving} onClick={() => void save()}>
              {t('settings.memory.save')}
            </button>
          ) : null}
          <button className="btn" data-testid="memory-reveal" onClick={() => void reveal()}>
            {t('settings.memory.reveal')}
          </button>
          {entry.kind === 'autoMemory' ? (
            <button className="btn danger" data-testid="memory-delete" onClick={() => void remove()}>
              {t('settings.memory.delete')}
            </button>
          ) : null}
        </div>
        <div className="memory-file-body">
          {loadedText === null ? null : editing ? (
            <textarea className="mono memory-editor" data-testid="memory-editor" value={text} onChange={(e) => setText(e.target.value)} />
          ) : (
            <MemoryMarkdown text={text} />
          )}
        </div>
      </div>
    </div>
  );
}
