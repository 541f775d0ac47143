// Opening, loading and saving editor tabs. The tabs live in the frame's store (app/fileTabs);
// this module decides how a file opens by its name and which command loads it.
import { convertFileSrc, errorText } from '../../services/api';
import { useFileTabs, tabId, updateTab, type FileTab } from '../../services/fileTabs';
import { useApp } from '../../services/store';
import { t } from '../../i18n';
import { toast } from '../../services/toasts';
import { filesApi, type WsRef } from './api';
import { baseName, imageMimeOf, languageOf, mediaKindOf, viewModeOf, workspaceFullPath, type MediaKind } from './classify';

export type OpenTarget =
  | { kind: 'file'; wsId: number; relPath: string; worktreePath: string | null; wsFolder: string }
  | { kind: 'extfile'; absPath: string };

const wsRef = (tab: FileTab): WsRef => ({ wsId: tab.wsId!, relPath: tab.relPath!, worktreePath: tab.worktreePath ?? null });

/** Opens the file in a tab (or focuses the tab it already has) and loads it. Returns the tab id. */
export async function openFileTab(target: OpenTarget): Promise<string> {
  const absPath =
    target.kind === 'file' ? workspaceFullPath(target.worktreePath || target.wsFolder, target.relPath) : target.absPath;
  const id = tabId(absPath);
  useApp.getState().set('filePanelOpen', true);
  if (useFileTabs.getState().tabs.some((x) => x.id === id)) {
    useFileTabs.setState({ activeTabId: id });
    return id;
  }
  const name = baseName(target.kind === 'file' ? target.relPath : target.absPath);
  const kind = mediaKindOf(name);
  const media: MediaKind = kind === 'unsupported' ? 'text' : kind;
  const tab: FileTab = {
    id,
    wsId: target.kind === 'file' ? target.wsId : null,
    relPath: target.kind === 'file' ? target.relPath : null,
    worktreePath: target.kind === 'file' ? target.worktreePath : null,
    absPath,
    status: kind === 'unsupported' ? 'error' : 'loading',
    error: kind === 'unsupported' ? t('files.docUnsupported', { name }) : null,
    baseline: '',
    text: '',
    pendingDisk: null,
    deletedOnDisk: false,
    media,
    view: viewModeOf(name, media),
    language: languageOf(name, media),
  };
  useFileTabs.setState((s) => ({ tabs: [...s.tabs, tab], activeTabId: id }));
  if (kind !== 'unsupported') await loadTab(tab);
  return id;
}

async function loadContent(tab: FileTab): Promise<string> {
  const isWs = tab.wsId !== null && tab.relPath !== null;
  switch (tab.media ?? 'text') {
    case 'text':
      return (isWs ? await filesApi.readText(wsRef(tab)) : await filesApi.readTextAbs(tab.absPath)).text;
    case 'image': {
      const abs = isWs ? await filesApi.workspaceAbsPath(wsRef(tab)) : tab.absPath;
      const r = await filesApi.readFileBase64(abs);
      return `data:${r.mime || imageMimeOf(baseName(abs))};base64,${r.dataBase64}`;
    }
    default:
      return convertFileSrc(isWs ? await filesApi.previewSrc(wsRef(tab)) : await filesApi.previewSrcAbs(tab.absPath));
  }
}

export async function loadTab(tab: FileTab): Promise<void> {
  try {
    const content = await loadContent(tab);
    updateTab(tab.id, (x) => ({ ...x, status: 'ready', text: content, baseline: content, error: null }));
  } catch (e) {
    updateTab(tab.id, (x) => ({ ...x, status: 'error', error: errorText(e) }));
  }
}

/** Whether Ctrl+S has something to write for this tab. */
export const needsSave = (tab: FileTab): boolean =>
  tab.status === 'ready' && (tab.media ?? 'text') === 'text' && (tab.text !== tab.baseline || tab.deletedOnDisk);

/** Writes a loaded text tab that changed (or whose file was deleted); a failure shows a toast. */
export async function saveTab(id: string): Promise<boolean> {
  const tab = useFileTabs.getState().tabs.find((x) => x.id === id);
  if (!tab || !needsSave(tab)) return false;
  const content = tab.text;
  try {
    if (tab.wsId !== null && tab.relPath !== null) await filesApi.writeText(wsRef(tab), content);
    else await filesApi.writeTextAbs(tab.absPath, content);
  } catch (e) {
    toast.error(t('shell.saveFailed'), errorText(e));
    return false;
  }
  updateTab(id, (x) => ({ ...x, baseline: content, deletedOnDisk: false, pendingDisk: x.pendingDisk === content ? null : x.pendingDisk }));
  useApp.setState((s) => ({ tourSaveTick: s.tourSaveTick + 1 }));
  return true;
}

export function setTabView(id: string, view: 'edit' | 'preview'): void {
  updateTab(id, (x) => ({ ...x, view }));
}

export function editTabText(id: string, text: string): void {
  updateTab(id, (x) => ({ ...x, text }));
}

/** Takes the disk's text that arrived while the tab had edits, dropping the edits. */
export function takeDiskText(id: string): void {
  updateTab(id, (x) => (x.pendingDisk === null ? x : { ...x, text: x.pendingDisk, baseline: x.pendingDisk, pendingDisk: null }));
}
