// The application state of the window: one store, read through selectors, changed through
// named actions. Preferences are read from storage when the store is created and written back
// by a subscription whenever their field changes.
import { create } from 'zustand';
import type { ConnectionState } from './ipc';
import type { Task, Workspace } from './types';
import * as prefs from './prefs';
import type { SettingsCategory, ThemeId } from './prefs';
import * as P from './panes';
import * as tour from './tour';
import { setLocale, t } from '../i18n';
import { toast } from './toasts';
import { useWindowData } from './windowData';

export type View = 'workspace' | 'files' | 'board' | 'settings';
export type UpdateStatus = 'idle' | 'checking' | 'downloading' | 'ready' | 'error';

export interface UpdateState {
  status: UpdateStatus;
  availableVersion: string | null;
  availableNotes: string | null;
  downloadProgress: number;
  dialogOpen: boolean;
  /** The last check was asked for by the user (the About page then reports "up to date"). */
  checkedManually?: boolean;
  upToDate?: boolean;
}

export interface FrameState {
  connection: ConnectionState;
  view: View;
  activeSettingsCategory: SettingsCategory | null;
  /** The provider the model providers page shows first when it next opens (a login row). */
  providerFocus: string | null;
  /** The configuration pages' shared family as stored; `sharedFamily` reads it. */
  settingsCliFamily: string;
  sidebarCollapsed: boolean;
  filePanelOpen: boolean;
  /** The file panel was opened to review uncommitted changes (the git view's review tab). */
  filePanelReview: boolean;
  terminalPanelOpen: boolean;
  terminalPanelHeight: number;
  filesWsId: number | null;
  archiveView: boolean;
  taskViewMode: 'grouped' | 'timeline';
  botsDialogOpen: boolean;
  scheduleOverviewOpen: boolean;
  shareManagerOpen: boolean;
  deepSearchOpen: boolean;
  openFilePaletteOpen: boolean;
  sidebarSearchOpen: boolean;
  update: UpdateState;
  soundEnabled: boolean;
  autoCompactEnabled: boolean;
  groupChatBeta: boolean;
  groupMembersEpoch: number;
  hermesBeta: boolean;
  piBeta: boolean;
  dshBeta: boolean;
  voiceBeta: boolean;
  theme: ThemeId;
  themeFollowSystem: boolean;
  locale: 'zh' | 'en';
  cliKind: string;
  codeCheckpointsEnabled: boolean;
  accountUsageEnabled: boolean;
  accountUsageEnabledHydrated: boolean;
  webviewOverlays: number;
  depsMenuExpanded: boolean;
  bucketCollapsed: Record<string, boolean>;
  workspaceCollapsed: Record<number, boolean>;
  pinnedCollapsed: boolean;
  workspaceSectionCollapsed: boolean;
  tasksSectionCollapsed: boolean;
  // Backend data
  appVersion: string;
  dataDir: string | null;
  workspaces: Workspace[];
  tasksByWs: Record<number, Task[]>;
  groupChatsByWs: Record<number, unknown[]>;
  shares: Array<{ expiresAt?: number | null }>;
  /** Files from open-with or drops that the file panel has yet to open as tabs. */
  openWithQueue: string[];
  layoutHydrated: boolean;
  // Panes
  paneLayout: P.PaneNode;
  selectedPaneId: string;
  paneDrafts: Record<string, P.Draft>;
  paneViewMode: Record<string, 'chat' | 'terminal'>;
  closedPaneStack: P.ClosedPane[];
  activeTaskId: number | null;
  /** Raised to make the sidebar reveal `revealTaskId` (or the active task). */
  revealTick: number;
  revealTaskId: number | null;
  // Tour
  tourOpen: boolean;
  tourPosition: tour.Position;
  tourMode: tour.TourMode;
  tourTurnTick: number;
  /** The task of the user turn that raised `tourTurnTick` last. */
  tourTurnTaskId: number | null;
  tourSaveTick: number;
  tourProgress: tour.Progress;
}

export interface FrameActions {
  setConnection(s: ConnectionState): void;
  setView(v: View): void;
  openSettings(category: SettingsCategory | null): void;
  /** Opens the model providers page on one provider. */
  showProvider(id: string): void;
  leaveSettings(): void;
  /** Raised after every change to the group member library, so its views reload. */
  bumpGroupMembersEpoch(): void;
  setFilesView(wsId: number): void;
  setTheme(id: string): void;
  cycleTheme(): void;
  setThemeFollowSystem(on: boolean): void;
  applySystemScheme(prefersDark: boolean | null): void;
  setLocale(l: 'zh' | 'en'): void;
  set<K extends keyof FrameState>(key: K, value: FrameState[K]): void;
  pushOverlay(): void;
  popOverlay(): void;
  // Workspaces and tasks
  setWorkspaces(ws: Workspace[]): void;
  setTasks(wsId: number, tasks: Task[]): void;
  upsertTask(task: Task): void;
  /** Many answers at once (an archive sweep's): one change to the store, whatever their number. */
  upsertTasks(tasks: Task[]): void;
  allTasks(): Task[];
  findTask(id: number): Task | undefined;
  // Panes
  /** False when the pane was not split (no such pane, or no room for another). */
  splitPane(paneId: string, dir: 'row'|'col', copyConfig?: boolean): boolean;
  newDraftPane(): boolean;
  closePane(paneId: string): void;
  restoreClosedPane(): void;
  selectPane(paneId: string): void;
  loadTaskIntoPane(paneId: string, taskId: number): void;
  loadGroupChatIntoPane(paneId: string, groupId: number): void;
  swapPanes(dragged: string, target: string): void;
  dockPane(dragged: string, target: string, dir: 'row' | 'col', side: 'before' | 'after'): void;
  setPaneSizes(splitId: string, sizes: number[]): void;
  setPaneViewMode(paneId: string, mode: 'chat' | 'terminal'): void;
  hydrateLayout(stored: P.StoredLayout | null, taskIds: Set<number> | null, groupIds: Set<number> | null): void;
  setDraftWorkspace(paneId: string, workspaceId: number | null): void;
  setDraftWorktree(paneId: string, worktreePath: string | null): void;
  setDraftNewWorktreeName(paneId: string, name: string | null): void;
  setDraftConfig(paneId: string, patch: Record<string, unknown>): void;
  /** The composer's text of a draft: commit a new text, undo, redo, or reset to empty. */
  commitDraftText(paneId: string, segments: P.Segment[], cursor?: number): void;
  undoDraftText(paneId: string): void;
  redoDraftText(paneId: string): void;
  resetDraftText(paneId: string): void;
  revealTask(taskId: number): void;
  /** Turns a pane into a draft in the given workspace with the given configuration. */
  paneToDraft(paneId: string, workspaceId: number | null, config: Record<string, unknown>): void;
  // Tour
  startTour(opts?: { mode?: tour.TourMode; fromChapterId?: string }): void;
  goToChapter(id: string): void;
  nextStep(): void;
  prevStep(): void;
  endTour(): void;
}

export type AppStore = FrameState & FrameActions;

interface TaskIndex {
  all: Task[];
  byId: Map<number, Task>;
}

// Selectors ask for a task by id on every store change; with thousands of tasks a scan each
// time kept the page busy. The index is built once per listing and dropped with it.
const taskIndexes = new WeakMap<Record<number, Task[]>, TaskIndex>();

function indexOf(byWs: Record<number, Task[]>): TaskIndex {
  let index = taskIndexes.get(byWs);
  if (!index) {
    const all = Object.values(byWs).flat();
    index = { all, byId: new Map(all.map((x) => [x.id, x])) };
    taskIndexes.set(byWs, index);
  }
  return index;
}

/** Every listed task, in workspace order: one array per listing, shared by its readers. */
export function listedTasks(byWs: Record<number, Task[]>): Task[] {
  return indexOf(byWs).all;
}

/** The listing with each task replaced in place, or added at the end of its workspace's list. */
export function withTasks(byWs: Record<number, Task[]>, tasks: Task[]): Record<number, Task[]> {
  const byWsChanged = new Map<number, Map<number, Task>>();
  for (const task of tasks) {
    let m = byWsChanged.get(task.workspace_id);
    if (!m) byWsChanged.set(task.workspace_id, (m = new Map()));
    m.set(task.id, task);
  }
  const next = { ...byWs };
  for (const [wsId, changed] of byWsChanged) {
    const list = byWs[wsId] ?? [];
    const replaced = list.map((x) => {
      const task = changed.get(x.id);
      if (task) changed.delete(x.id);
      return task ?? x;
    });
    next[wsId] = [...replaced, ...changed.values()];
  }
  return next;
}

function activeTaskOf(tree: P.PaneNode, selected: string): number | null {
  const leaf = P.findLeaf(tree, selected);
  return leaf && leaf.content.kind === 'task' ? leaf.content.taskId : null;
}

export function initialFrameState(storage: Storage | null = prefs.getStorage(), browserLanguage: () => string | undefined = () => navigator.language): FrameState {
  prefs.migrateLegacyKeys(storage);
  const layout = P.initialLayout();
  return {
    connection: 'connecting',
    view: 'workspace',
    activeSettingsCategory: prefs.readCategory(storage),
    providerFocus: null,
    settingsCliFamily: prefs.readCliFamily(storage),
    sidebarCollapsed: prefs.readFlag('sidebar-collapsed', false, storage),
    filePanelOpen: false,
    filePanelReview: false,
    terminalPanelOpen: false,
    terminalPanelHeight: 280,
    filesWsId: null,
    archiveView: false,
    taskViewMode: prefs.readTaskViewMode(storage),
    botsDialogOpen: false,
    scheduleOverviewOpen: false,
    shareManagerOpen: false,
    deepSearchOpen: false,
    openFilePaletteOpen: false,
    sidebarSearchOpen: false,
    update: { status: 'idle', availableVersion: null, availableNotes: null, downloadProgress: 0, dialogOpen: false },
    soundEnabled: prefs.readFlag('sound-enabled', true, storage),
    autoCompactEnabled: prefs.readFlag('auto-compact-enabled', true, storage),
    groupChatBeta: prefs.readFlag('group-chat-beta-enabled', false, storage),
    groupMembersEpoch: 0,
    hermesBeta: prefs.readFlag('hermes-beta-enabled', false, storage),
    piBeta: prefs.readFlag('pi-beta-enabled', false, storage),
    dshBeta: prefs.readFlag('dsh-beta-enabled', false, storage),
    voiceBeta: prefs.readFlag('voice-beta-enabled', false, storage),
    theme: prefs.readTheme(storage),
    themeFollowSystem: prefs.readFlag('theme-follow-system', false, storage),
    locale: prefs.readLocale(storage, browserLanguage),
    cliKind: 'claude',
    codeCheckpointsEnabled: true,
    accountUsageEnabled: true,
    accountUsageEnabledHydrated: false,
    webviewOverlays: 0,
    depsMenuExpanded: prefs.readFlag('deps-menu-expanded', true, storage),
    bucketCollapsed: prefs.readBucketCollapsed(storage),
    workspaceCollapsed: prefs.readWorkspaceCollapsed(storage),
    pinnedCollapsed: prefs.readJsonBool('pinned-collapsed', storage),
    workspaceSectionCollapsed: prefs.readJsonBool('workspace-section-collapsed', storage),
    tasksSectionCollapsed: prefs.readJsonBool('tasks-section-collapsed', storage),
    appVersion: '0.1.0',
    dataDir: null,
    workspaces: [],
    tasksByWs: {},
    groupChatsByWs: {},
    shares: [],
    openWithQueue: [],
    layoutHydrated: false,
    paneLayout: layout.tree,
    selectedPaneId: layout.selectedPaneId,
    paneDrafts: layout.drafts,
    paneViewMode: {},
    closedPaneStack: [],
    activeTaskId: null,
    revealTick: 0,
    revealTaskId: null,
    tourOpen: false,
    tourPosition: { chapterIndex: 0, stepIndex: 0 },
    tourMode: 'full',
    tourTurnTick: 0,
    tourTurnTaskId: null,
    tourSaveTick: 0,
    tourProgress: tour.readProgress(storage),
  };
}

export function applyThemeAttribute(theme: ThemeId): void {
  if (typeof document !== 'undefined') document.documentElement.setAttribute('data-theme', theme);
}

type Setter = (partial: Partial<AppStore> | ((s: AppStore) => Partial<AppStore>)) => void;

function layoutOf(s: FrameState): P.Layout {
  return { tree: s.paneLayout, selectedPaneId: s.selectedPaneId, drafts: s.paneDrafts };
}

function fromLayout(l: P.Layout): Partial<FrameState> {
  return { paneLayout: l.tree, selectedPaneId: l.selectedPaneId, paneDrafts: l.drafts, activeTaskId: activeTaskOf(l.tree, l.selectedPaneId) };
}

function workspaceOfContent(s: FrameState, leafId: string): number | null {
  const leaf = P.findLeaf(s.paneLayout, leafId);
  if (!leaf) return null;
  if (leaf.content.kind === 'draft') return s.paneDrafts[leafId]?.workspaceId ?? null;
  if (leaf.content.kind === 'task') {
    const id = leaf.content.taskId;
    for (const list of Object.values(s.tasksByWs)) {
      const task = list.find((x) => x.id === id);
      if (task) return task.workspace_id;
    }
    return null;
  }
  const gid = leaf.content.groupId;
  for (const [ws, list] of Object.entries(s.groupChatsByWs)) {
    if (list.some((g) => (g as { id?: number }).id === gid)) return Number(ws);
  }
  return null;
}

/**
 * Hooks set by the app: the per-task side effects of selecting a task (mark read), and the size
 * of the pane area as drawn (null while it is not, when no pane is measured).
 */
export const paneHooks: {onTaskSelected: (taskId: number) => void; paneArea: () => P.Box | null} = {
  onTaskSelected: () => {},
  paneArea: () => null,
};

/**
 * Whether the pane area holds `after` with every pane it adds or shrinks usable; says so when not.
 */
function roomFor(before: P.PaneNode, after: P.PaneNode): boolean {
  const area = paneHooks.paneArea();
  if (!area || P.hasRoom(before, after, area)) return true;
  toast.warning(t('panes.noRoom', {width: P.PANE_MIN_WIDTH, height: P.PANE_MIN_HEIGHT}));
  return false;
}

export function createAppStore(storage: Storage | null = prefs.getStorage(), browserLanguage?: () => string | undefined) {
  const initial = initialFrameState(storage, browserLanguage);
  const store = create<AppStore>()((set: Setter, get) => {
    const finishTour = () => {
      tour.markCompleted(storage);
      set({ tourOpen: false, tourPosition: { chapterIndex: 0, stepIndex: 0 }, tourMode: 'full' });
    };
    const editDraft = (paneId: string, f: (d: P.Draft) => P.Draft) =>
      set((s) => {
        const d = s.paneDrafts[paneId];
        if (!d) return {};
        const next = f(d);
        return next === d ? {} : { paneDrafts: { ...s.paneDrafts, [paneId]: next } };
      });
    const afterSelect = () => {
      const id = get().activeTaskId;
      if (id !== null) paneHooks.onTaskSelected(id);
    };
    return {
      ...initial,
      setConnection: (connection) => set({ connection }),
      setView: (view) => set({ view }),
      openSettings: (category) => set({ view: 'settings', activeSettingsCategory: category }),
      showProvider: (id) => set({ view: 'settings', activeSettingsCategory: 'modelProviders', providerFocus: id }),
      leaveSettings: () => set({ view: 'workspace', activeSettingsCategory: null }),
      bumpGroupMembersEpoch: () => set({ groupMembersEpoch: get().groupMembersEpoch + 1 }),
      setFilesView: (wsId) => set({ view: 'files', filesWsId: wsId }),
      setTheme: (id) => {
        const theme = prefs.migrateLegacyThemeId(id);
        const patch: Partial<FrameState> = { theme };
        if (theme === 'eyecare' && get().themeFollowSystem) patch.themeFollowSystem = false;
        applyThemeAttribute(theme);
        set(patch);
      },
      cycleTheme: () => {
        const order = prefs.THEMES;
        get().setTheme(order[(order.indexOf(get().theme) + 1) % order.length]!);
      },
      setThemeFollowSystem: (on) => {
        set({ themeFollowSystem: on });
        if (on) get().applySystemScheme(systemPrefersDark());
      },
      applySystemScheme: (prefersDark) => {
        if (!get().themeFollowSystem) return;
        const theme: ThemeId = prefersDark === false ? 'light' : 'dark';
        applyThemeAttribute(theme);
        set({ theme });
      },
      setLocale: (locale) => set({ locale }),
      set: (key, value) => set({ [key]: value } as Partial<AppStore>),
      pushOverlay: () => set((s) => ({ webviewOverlays: s.webviewOverlays + 1 })),
      popOverlay: () => set((s) => ({ webviewOverlays: Math.max(0, s.webviewOverlays - 1) })),

      setWorkspaces: (workspaces) => set({ workspaces }),
      setTasks: (wsId, tasks) => set((s) => ({ tasksByWs: { ...s.tasksByWs, [wsId]: tasks } })),
      upsertTask: (task) => get().upsertTasks([task]),
      upsertTasks: (tasks) => {
        if (tasks.length > 0) set((s) => ({ tasksByWs: withTasks(s.tasksByWs, tasks) }));
      },
      allTasks: () => listedTasks(get().tasksByWs),
      findTask: (id) => indexOf(get().tasksByWs).byId.get(id),

      splitPane: (paneId, dir, copyConfig = false) => {
        const s = get();
        const leaf = P.findLeaf(s.paneLayout, paneId);
        if (!leaf) return false;
        let config: Record<string, unknown> = P.DEFAULT_TASK_CONFIG;
        if (copyConfig) {
          if (leaf.content.kind === 'task') {
            const task = s.findTask(leaf.content.taskId);
            if (task) config = P.configFromTask(task);
          } else if (leaf.content.kind === 'draft') {
            config = s.paneDrafts[paneId]?.config ?? config;
          }
        }
        const draft = P.emptyDraft(workspaceOfContent(s, paneId), config);
        const l = P.splitWith(layoutOf(s), paneId, dir, { kind: 'draft' }, draft);
        if (!l || !roomFor(s.paneLayout, l.tree)) return false;
        set(fromLayout(l));
        if (P.leaves(l.tree).length > P.SOFT_CAP) toast.message(t('panes.softCapWarn', { cap: P.SOFT_CAP }));
        return true;
      },
      newDraftPane: () => get().splitPane(get().selectedPaneId, 'row', false),
      closePane: (paneId) => {
        const s = get();
        const r = P.closePane(layoutOf(s), paneId, s.closedPaneStack);
        if (!r) return;
        const paneViewMode = { ...s.paneViewMode };
        delete paneViewMode[paneId];
        set({ ...fromLayout(r.layout), closedPaneStack: r.stack, paneViewMode });
        afterSelect();
      },
      restoreClosedPane: () => {
        const s = get();
        const entry = s.closedPaneStack[s.closedPaneStack.length - 1];
        if (!entry) return;
        const l = P.splitWith(layoutOf(s), s.selectedPaneId, 'row', entry.content, entry.content.kind === 'draft' ? entry.draft ?? P.emptyDraft() : null);
        if (!l || !roomFor(s.paneLayout, l.tree)) return;
        set({ ...fromLayout(l), closedPaneStack: s.closedPaneStack.slice(0, -1) });
        afterSelect();
      },
      selectPane: (paneId) => {
        const s = get();
        if (!P.findLeaf(s.paneLayout, paneId)) return;
        const prevTask = s.activeTaskId;
        set({ selectedPaneId: paneId, activeTaskId: activeTaskOf(s.paneLayout, paneId) });
        if (get().activeTaskId !== prevTask) afterSelect();
      },
      loadTaskIntoPane: (paneId, taskId) => {
        const s = get();
        const existing = P.leaves(s.paneLayout).find((l) => P.sameContent(l.content, { kind: 'task', taskId }));
        if (existing) {
          get().selectPane(existing.id);
          return;
        }
        if (!P.findLeaf(s.paneLayout, paneId)) return;
        const tree = P.replaceContent(s.paneLayout, paneId, { kind: 'task', taskId });
        const paneDrafts = { ...s.paneDrafts };
        delete paneDrafts[paneId];
        set({ paneLayout: tree, paneDrafts, selectedPaneId: paneId, activeTaskId: taskId, revealTick: s.revealTick + 1, revealTaskId: taskId });
        afterSelect();
      },
      loadGroupChatIntoPane: (paneId, groupId) => {
        const s = get();
        // Shown is read, whether it was open already or not.
        useWindowData.setState((d) => (d.groupUnread[groupId] ? { groupUnread: { ...d.groupUnread, [groupId]: false } } : d));
        const existing = P.leaves(s.paneLayout).find((l) => P.sameContent(l.content, { kind: 'groupChat', groupId }));
        if (existing) {
          set({ selectedPaneId: existing.id, activeTaskId: null });
          return;
        }
        if (!P.findLeaf(s.paneLayout, paneId)) return;
        const tree = P.replaceContent(s.paneLayout, paneId, { kind: 'groupChat', groupId });
        const paneDrafts = { ...s.paneDrafts };
        delete paneDrafts[paneId];
        set({ paneLayout: tree, paneDrafts, selectedPaneId: paneId, activeTaskId: null });
      },
      swapPanes: (dragged, target) => {
        const s = get();
        const tree = P.swapLeaves(s.paneLayout, dragged, target);
        if (tree === s.paneLayout) return;
        set({ paneLayout: tree, selectedPaneId: dragged, activeTaskId: activeTaskOf(tree, dragged) });
      },
      dockPane: (dragged, target, dir, side) => {
        const s = get();
        const tree = P.dock(s.paneLayout, dragged, target, dir, side);
        if (tree === s.paneLayout || !roomFor(s.paneLayout, tree)) return;
        set({ paneLayout: tree, selectedPaneId: dragged, activeTaskId: activeTaskOf(tree, dragged) });
      },
      setPaneSizes: (splitId, sizes) => set((s) => ({ paneLayout: P.setSizes(s.paneLayout, splitId, sizes) })),
      setPaneViewMode: (paneId, mode) => set((s) => ({ paneViewMode: { ...s.paneViewMode, [paneId]: mode } })),
      hydrateLayout: (stored, taskIds, groupIds) => {
        set({ ...fromLayout(P.hydrate(stored, taskIds, groupIds)), layoutHydrated: true });
      },
      setDraftWorkspace: (paneId, workspaceId) =>
        set((s) => {
          const d = s.paneDrafts[paneId];
          if (!d) return {};
          return { paneDrafts: { ...s.paneDrafts, [paneId]: { ...d, workspaceId, worktreePath: null } } };
        }),

      setDraftWorktree: (paneId, worktreePath) => editDraft(paneId, (d) => ({ ...d, worktreePath })),
      setDraftNewWorktreeName: (paneId, newWorktreeName) => editDraft(paneId, (d) => ({ ...d, newWorktreeName })),
      setDraftConfig: (paneId, patch) => editDraft(paneId, (d) => ({ ...d, config: { ...d.config, ...patch } })),
      commitDraftText: (paneId, segments, cursor) => editDraft(paneId, (d) => P.commitDraftText(d, segments, cursor)),
      undoDraftText: (paneId) => editDraft(paneId, P.undoDraftText),
      redoDraftText: (paneId) => editDraft(paneId, P.redoDraftText),
      resetDraftText: (paneId) => editDraft(paneId, P.resetDraftText),

      revealTask: (taskId) => set((s) => ({ revealTick: s.revealTick + 1, revealTaskId: taskId })),
      paneToDraft: (paneId, workspaceId, config) => {
        const s = get();
        if (!P.findLeaf(s.paneLayout, paneId)) return;
        const tree = P.replaceContent(s.paneLayout, paneId, { kind: 'draft' });
        const paneViewMode = { ...s.paneViewMode };
        delete paneViewMode[paneId];
        set({
          paneLayout: tree,
          paneDrafts: { ...s.paneDrafts, [paneId]: P.emptyDraft(workspaceId, config) },
          paneViewMode,
          activeTaskId: s.selectedPaneId === paneId ? null : s.activeTaskId,
        });
      },

      startTour: (opts) => {
        const idx = opts?.fromChapterId ? tour.CHAPTERS.findIndex((c) => c.id === opts.fromChapterId) : -1;
        set({ tourOpen: true, tourMode: opts?.mode ?? 'full', tourPosition: { chapterIndex: Math.max(0, idx), stepIndex: 0 } });
      },
      goToChapter: (id) => {
        const idx = tour.CHAPTERS.findIndex((c) => c.id === id);
        if (idx < 0) return;
        set({ tourOpen: true, tourMode: 'single', tourPosition: { chapterIndex: idx, stepIndex: 0 } });
      },
      nextStep: () => {
        const s = get();
        const { next, leftChapter } = tour.nextPosition(s.tourPosition, s.tourMode);
        let progress = s.tourProgress;
        if (leftChapter && !progress.completedChapters.includes(leftChapter)) {
          progress = { ...progress, completedChapters: [...progress.completedChapters, leftChapter] };
        }
        if (!next) {
          tour.saveProgress(progress, storage);
          set({ tourProgress: progress });
          finishTour();
          return;
        }
        progress = { ...progress, lastPosition: { chapterId: tour.CHAPTERS[next.chapterIndex]!.id, stepIndex: next.stepIndex } };
        tour.saveProgress(progress, storage);
        set({ tourProgress: progress, tourPosition: next });
      },
      prevStep: () => {
        const p = tour.prevPosition(get().tourPosition);
        if (p) set({ tourPosition: p });
      },
      endTour: finishTour,
    };
  });

  // Writing back: each preference on every change of its field.
  const flag = (b: boolean) => (b ? '1' : '0');
  const writers: Array<[keyof FrameState, string, (v: never) => string | null]> = [
    ['theme', 'theme', (v: ThemeId) => v],
    ['themeFollowSystem', 'theme-follow-system', flag],
    ['locale', 'locale', (v: string) => v],
    ['soundEnabled', 'sound-enabled', flag],
    ['autoCompactEnabled', 'auto-compact-enabled', flag],
    ['groupChatBeta', 'group-chat-beta-enabled', flag],
    ['hermesBeta', 'hermes-beta-enabled', flag],
    ['piBeta', 'pi-beta-enabled', flag],
    ['dshBeta', 'dsh-beta-enabled', flag],
    ['voiceBeta', 'voice-beta-enabled', flag],
    ['activeSettingsCategory', 'active-settings-category', (v: string | null) => v],
    ['settingsCliFamily', 'settings-cli-family', (v: string) => v],
    ['taskViewMode', 'task-view-mode', (v: string) => v],
    ['bucketCollapsed', 'timeline-bucket-collapsed', (v: object) => JSON.stringify(v)],
    ['workspaceCollapsed', 'workspace-collapsed', (v: object) => JSON.stringify(v)],
    ['pinnedCollapsed', 'pinned-collapsed', (v: boolean) => JSON.stringify(v)],
    ['workspaceSectionCollapsed', 'workspace-section-collapsed', (v: boolean) => JSON.stringify(v)],
    ['tasksSectionCollapsed', 'tasks-section-collapsed', (v: boolean) => JSON.stringify(v)],
    ['sidebarCollapsed', 'sidebar-collapsed', flag],
    ['depsMenuExpanded', 'deps-menu-expanded', flag],
  ];
  store.subscribe((s, prev) => {
    for (const [field, key, encode] of writers) {
      if (s[field] !== prev[field]) prefs.writeRaw(key, encode(s[field] as never), storage);
    }
  });
  return store;
}

export function systemPrefersDark(): boolean | null {
  try {
    if (typeof window === 'undefined' || !window.matchMedia) return null;
    return window.matchMedia('(prefers-color-scheme: dark)').matches;
  } catch {
    return null;
  }
}

export const useApp = createAppStore();
// The lookup follows the window's language; it never reads this store itself.
setLocale(useApp.getState().locale);
useApp.subscribe((s) => setLocale(s.locale));
