// The agent families the window knows, each registered once by its own folder under
// features/agents/ when the frame starts. Every view that offers families asks this registry,
// in its order, instead of keeping a list; a family id outside it is not a family.
import type { ComponentType, ReactNode } from 'react';
import type { FrameState } from './store';
import type { SubAgentChange, Task } from './types';

/** The settings pages that list families side by side, one tab each. */
export type ConfigPageId = 'mcp' | 'memory' | 'plugins' | 'skills' | 'subagents' | 'hooks';

/** A switch of the frame's state (an experimental family's beta switch). */
export type FrameFlag = { [K in keyof FrameState]: FrameState[K] extends boolean ? K : never }[keyof FrameState];

/** The frame's switches as a view hands them on; one it leaves out is off. */
export type Betas = Partial<Record<FrameFlag, boolean>>;

/** What a family's selectors in a task's settings bar are handed. */
export interface TaskSelectorProps {
  task: Task;
  /** The task's columns as the family's pickers read them. */
  cfg: Record<string, unknown>;
  /** Stores a picker's keys through the task's settings setter. */
  save: (patch: Record<string, unknown>) => void;
  /** Changes the family-neutral part of the task's configuration (model, effort, permission mode). */
  update: (patch: { model?: string; effort?: string; permissionMode?: string; providerId?: string | null; providerModel?: string | null }) => Promise<void>;
}

/** What a family's selectors in a draft's settings bar are handed. */
export interface DraftSelectorProps {
  paneId: string;
  config: Record<string, unknown>;
  /** Sets keys of the draft's configuration. */
  save: (patch: Record<string, unknown>) => void;
}

/** What a family's selectors in a board card's agent settings are handed. */
export interface CardSelectorProps {
  cfg: Record<string, unknown>;
  /** Sets keys of the card's agent configuration. */
  save: (patch: Record<string, unknown>) => void;
}

/** A family's own selectors in a board card's agent settings, around the plain ones. */
export interface CardSelectors {
  /** Before the plain selectors (a model picker). */
  Lead?: ComponentType<CardSelectorProps>;
  /** After them. */
  Trail?: ComponentType<CardSelectorProps>;
}

export interface ChatSelectors {
  /** The selectors after the family picker of a task's bar. */
  Task: ComponentType<TaskSelectorProps>;
  /** The selectors after the family picker of a draft's bar. */
  Draft?: ComponentType<DraftSelectorProps>;
  /** A selector the draft's bar shows before its family picker. */
  DraftLead?: ComponentType<DraftSelectorProps>;
  /** What choosing the family for an existing task sets beyond its kind. */
  chosen?: (task: Task) => Promise<void>;
}

/** A settings page of the family's own, listed under the dependencies entry. */
export interface FamilySettingsPage {
  /** The page's settings category. */
  category: string;
  /** The frame's switch that shows the page. */
  shownBy: FrameFlag;
  Page: ComponentType;
}

// The skills, sub-agents, memory, MCP servers and plugins pages' parts of a family.
/** What a family adds to one of its configuration pages; a family without a part has the page's plain rules. */
export interface ConfigPagePart {
  /** The dictionary key of the page's header text for the family, where it has its own. */
  descriptionKey?: string;
  /** Wraps the page's body, as a family's own feature check does. */
  Gate?: ComponentType<{ children: ReactNode }>;
  /** Shown instead of the page's body. */
  Instead?: ComponentType;
  /** Shown after the page's body. */
  After?: ComponentType;
  /** Shown at the page's foot whichever family's tab is chosen. */
  Beside?: ComponentType;
}

/** A row of a list that a family's rules look at. */
export interface ConfigRow {
  id: string;
  scope: string;
}

export interface SkillsPart extends ConfigPagePart {
  /** Whether it switches single skills. */
  toggles?: boolean;
  /** Whether it offers the create button: its own dialog, else a skill-creator task in the workspace. */
  creates?: boolean;
  /** Its own create dialog, which needs no workspace. */
  CreateDialog?: ComponentType<{ onClose: () => void; onCreated: () => Promise<void> }>;
}

export interface SubagentsPart extends ConfigPagePart {
  /** Whether a row can be edited and deleted; by default one of the user or the project. */
  canEdit?: (row: ConfigRow) => boolean;
  /** Whether a row has a switch; by default every row. */
  canToggle?: (row: ConfigRow) => boolean;
  /** Whether it offers the new and open-folder buttons; by default it does. */
  creates?: boolean;
  /** Its sub-agents are the user's alone: listed and kept without a workspace or a plugin, no scope chosen. */
  userLevel?: boolean;
  /** Whether the form offers colours; by default it does. */
  colours?: boolean;
  /** Its built-in sub-agents (ids that start so) listed apart from the user's own. */
  builtInPrefix?: string;
  /** The form's tool chips by group. */
  toolGroups?: readonly (readonly [string, readonly string[]])[];
  /** Whether the groups show their names; by default they do. */
  groupLabels?: boolean;
  /** The models the form offers to pick from; without them the model is typed. */
  models?: readonly string[];
  /** The typed model's placeholder. */
  modelPlaceholder?: string;
}

export interface MemoryPart extends ConfigPagePart {
  /** Whether it keeps per-project topic files beside its primary files. */
  topics?: boolean;
}

export interface McpPart extends ConfigPagePart {
  /** Whether a switch needs a workspace, since it is kept per project. */
  toggleNeedsWorkspace?: boolean;
  /** The scopes beside the user's it offers while a workspace is open; without them only the user's. */
  workspaceScopes?: readonly string[];
  /** Its servers are the user's alone and listed without a workspace. */
  userLevel?: boolean;
  /** Whether its servers can be probed for health. */
  probes?: boolean;
}

export interface PluginsPart extends ConfigPagePart {
  /** The page's tabs for it, the first the one it opens on. */
  tabs?: readonly string[];
  /** The end of the keys of its own header and missing-CLI texts; by default those of the first family. */
  textSuffix?: string;
  /** Whether an install asks for the scope; by default it does. */
  scopedInstall?: boolean;
  /** The dictionary key of its install failure text, where it has its own. */
  installErrorKey?: string;
  /** The end of the keys of its own marketplace placeholder and hint. */
  marketTextSuffix?: string;
  /** Whether a configured git marketplace can be upgraded in place. */
  upgradesMarketplaces?: boolean;
  /** The dictionary key of the custom tab's source placeholder. */
  customPlaceholderKey?: string;
}

export interface ConfigPageParts {
  skills?: SkillsPart;
  subagents?: SubagentsPart;
  memory?: MemoryPart;
  mcp?: McpPart;
  plugins?: PluginsPart;
}

// The chat view and the usage page: what a task keeps of its draft, what a task's pickers store, how its sub-agents show, its usage filter.
/** One call of a new task's first settings: a failure is logged and answers false. */
export type InheritStep = (label: string, call: () => Promise<Task>) => Promise<boolean>;
/** A picker's choice groups whose phrases the dictionaries hold (`chat.choice.<group>.<value>`); a family adds its own. */
export interface FamilyChoiceGroups {}
export interface FamilyChat {
  /** Copies the family's settings of a draft onto the task `create_task` just made from it, each call through `step`. */
  inheritDraft?: (taskId: number, cfg: Record<string, unknown>, step: InheritStep) => Promise<void>;
  /** Whether a task of any family takes them, not only one of this family. */
  inheritsAnyFamily?: boolean;
  /**
   * The setter that stores what the family's task pickers changed (`patch`), with its label;
   * none when the patch holds none of its keys. `cfg` is the task with the patch applied.
   */
  saveTask?: (taskId: number, cfg: Record<string, unknown>, patch: Record<string, unknown>) => { label: string; call: () => Promise<Task> } | undefined;
  /** The provider pair `create_task` takes from a draft of the family, where the family keeps its own. */
  draftProviderPair?: (cfg: Record<string, unknown>) => { providerId: string | null; providerModel: string | null };
  /** The event kind its sub-agents' lifecycle records arrive as. */
  subAgentEvent?: string;
  /** The card its sub-agents' records show as; the plain card otherwise. */
  SubAgentCard?: ComponentType<{ changes: SubAgentChange[] }>;
}
export interface FamilyUsage {
  /** The dictionary key of its filter button. */
  filterLabel: string;
  /** The switch of the usage request that asks for its figures, sent while its gate is open. */
  requestFlag?: string;
}

// The board, the group members, the hooks and the providers: what each family contributes.
/** One plain selector of a board card's agent settings: the configuration key it edits and its choices. */
export interface CardField {
  key: string;
  label: 'model' | 'effort' | 'permission' | 'approval';
  options: readonly string[];
  unset: string;
  /** The phrase a choice shows with, as the task's own bar shows it; without one a choice shows its value. */
  phrase?: (t: (key: string) => string, value: string) => string;
  /** The choice that stands for no value of the card's own: choosing it stores none. */
  cleared?: string;
}

/** A family's part in a board card's agent settings. */
export interface CardAgent {
  /** The plain selectors, in order. */
  fields: readonly CardField[];
  /** Gives the card's task the family's own settings, after its family and the shared fields. */
  apply?: (taskId: number, cfg: Record<string, unknown>) => Promise<void>;
}

/** A permission choice of a group member: its value, and the dictionary key of its label when it has one. */
export interface MemberPermission {
  value: string;
  labelKey?: string;
}

/** One choice of a group member's model picker. */
export interface MemberModel {
  /** The source's heading: a family's own tiers, a login's name, a provider's name. */
  group: string;
  model: string;
  /** '' for the family's own tiers and its login's models. */
  providerId: string;
}

/** A family's choices in the group member form. */
export interface MemberChoices {
  /** The name the member library shows it by; a family without one is not offered to new members. */
  label?: string;
  /** The permission mode a new member starts with; "default" where it names none. */
  permission?: string;
  /** Its efforts, where they are not the task bar's plain ones. */
  efforts?: readonly string[];
  /** Its permission modes, where they are not the task bar's plain ones. */
  permissions?: readonly MemberPermission[];
  /** The phrase a permission mode without a label of its own shows with; without one it shows its value. */
  permissionPhrase?: (t: (key: string) => string, value: string) => string;
  /** The picker's models of the family's own, before the providers' (its tiers, its login's models). */
  ownModels?: (providers: ReadonlyArray<Record<string, unknown>>) => MemberModel[];
  /** Whether an enabled provider's models are offered; without a rule every one's are. */
  takesProvider?: (provider: Record<string, unknown>) => boolean;
}

/** What a family needs of a provider it runs with: one of these addresses, and an API key. */
export interface ProviderNeeds {
  urls: readonly ('anthropicBaseUrl' | 'openaiBaseUrl' | 'responsesBaseUrl')[];
  /** Whether its picker shows each model's context window. */
  withWindows?: boolean;
}

// The providers page's login row: the parts a family adds to it.
/** What a family's part of its login row is handed. */
export interface LoginPartProps {
  /** The login's provider record, as the page holds it. */
  row: unknown;
  /** Shows a record one of the family's commands answered with in the row's place. */
  replace: (row: unknown) => void;
}
export interface LoginUsageGateProps extends LoginPartProps {
  /** Asks the login's account usage afresh. */
  refreshUsage: () => void;
  /** The row's usage figures. */
  children: ReactNode;
}

/** A family's own login row on the providers page. */
export interface ProviderLogin {
  /** The row's id in the provider list. */
  id: string;
  /** Whether the page asks the login for the account's usage; it does where it says nothing. */
  usage?: boolean;
  /** Whether the login can be left: a logout button and a logout command not left blank; it can where it says nothing. */
  logout?: boolean;
  /** Whether the row's usage command is edited on the page; it is where it says nothing. */
  usageCommand?: boolean;
  // The providers page's login row: the parts a family adds to it.
  /** Stands around a logged-in row's usage figures: a family whose usage reading is off shows its own switch instead. */
  UsageGate?: ComponentType<LoginUsageGateProps>;
  /** Beside the heading of the row's model list (a refresh of the login's model catalogue). */
  ModelListAction?: ComponentType<LoginPartProps>;
}

/** The badge a provider's card shows for a family it can serve, as dictionary keys. */
export interface ProviderBadge {
  label: string;
  available: string;
  unavailable: string;
}

/** A hook action's field in the generic hooks editor. */
export interface HookField {
  key: string;
  label: string;
  kind: 'text' | 'multiline' | 'number' | 'switch' | 'list' | 'map';
}

/** The one-command form a family's hooks are edited in, instead of the generic editor. */
export interface HookCommandForm {
  /** The longest timeout it takes, in seconds. */
  maxTimeout: number;
  /** The dictionary key of the text a timeout out of range shows. */
  timeoutInvalid: string;
  /** Whether a hook on the event takes a matcher. */
  takesMatcher: (event: string) => boolean;
}

/** A family's hooks as the hooks page lists and edits them. */
export interface HookRules {
  /** The dictionary key of the page's description of its hooks. */
  description: string;
  /** Its events, where they are not the common hooks format's. */
  events?: readonly string[];
  /** Its action types, where it offers fewer than all. */
  actionTypes?: readonly string[];
  /** Its command action's fields, where they are not the common ones. */
  commandFields?: readonly HookField[];
  /** Whether a project's hooks live in a shared and a local file, chosen between on the page. */
  localProjectFile?: boolean;
  /** Whether managed settings can turn every hook off, which the page then warns of. */
  managedDisableAll?: boolean;
  /** Whether the page lists the hooks its plugins bring; they are listed where it says nothing. */
  pluginHooks?: boolean;
  /** The raw text's format: its name and the editor's language; JSON where it names none. */
  raw?: { name: string; language: string };
  commandForm?: HookCommandForm;
  /** A panel of its own that stands in for the page's hook groups. */
  Panel?: ComponentType;
}

export interface FamilyEntry {
  /** The id the backend knows the family by (a task's cli_kind). */
  id: string;
  /** Its place in every list of families; the lowest first. */
  order: number;
  /** The name its configuration pages' tabs show ("Claude CLI"). */
  configLabel: string;
  /** The product name the session import lists it by, when it imports sessions. */
  importLabel?: string;
  /** The command its CLI is started by, where it is not the family's id. */
  command?: string;
  /** Its entry in the dependency catalogue. */
  dependencyId: string;
  /** The dictionary key of the hint its dependency card shows once its CLI is installed. */
  installedHint?: string;
  /** Whether the dependencies page offers to update its CLI in place. */
  updatable: boolean;
  /** The beta switch that shows the family; none for the families shown always. */
  beta?: FrameFlag;
  /**
   * Whether a choice of it on one configuration page is kept as the choice of every page; a
   * family that lives on its pages only while its own features are found is chosen per page.
   */
  sharedChoice: boolean;
  /** Whether a past message of a task can be edited and the turn run again from it. */
  rewritesTurns: boolean;
  /** Whether a draft can open a terminal session of its CLI. */
  tui: boolean;
  /** Whether a task of it has a session the full-screen TUI can resume; a family without this has none. */
  tuiSession?: (task: Record<string, unknown>) => boolean;
  /**
   * Whether its configuration pages show it only while its own feature check finds the
   * page's feature, beyond its beta switch.
   */
  featureGated?: boolean;
  /** The configuration pages it has a tab on. */
  configPages: readonly ConfigPageId[];
  /**
   * How a task's session moves to another folder, for a family whose session lives with its
   * folder; a task of another family changes its worktree instead.
   */
  moveSession?: (taskId: number, newDir: string) => Promise<Task>;
  /** The login whose account usage the window polls, and the name the usage indicator shows it by. */
  usageLogin?: { provider: string; label: string };
  /** The context window of a task, where the family sets one of its own. */
  contextWindow?: (task: Task) => number | undefined;
  chat: ChatSelectors;
  card?: CardSelectors;
  settingsPages?: readonly FamilySettingsPage[];
  // The skills, sub-agents, memory, MCP servers and plugins pages.
  /** Its parts of those configuration pages. */
  pages?: ConfigPageParts;
  /** For a feature-gated family, whether its feature check finds a page's feature; a hook, called on every render of the page. */
  useFeatureGate?: (page: ConfigPageId) => boolean;
  // The chat view and the usage page.
  chatTask?: FamilyChat;
  /** Its figures on the usage page; a family without this has none. */
  usage?: FamilyUsage;
  // The board, the group members, the hooks and the providers.
  /** Its plain selectors in a board card's agent settings and how they reach the card's task. */
  cardAgent?: CardAgent;
  /** Its choices in the group member form. */
  members?: MemberChoices;
  /** Its hooks on the hooks page. */
  hooks?: HookRules;
  /** What it needs of a provider its model pickers offer. */
  providerNeeds?: ProviderNeeds;
  /** Its login row on the providers page, for a family whose CLI has a login of its own. */
  providerLogin?: ProviderLogin;
  /** Its badge on a provider's card, which is lit while the provider has an address it needs. */
  providerBadge?: ProviderBadge;
}

const registry = new Map<string, FamilyEntry>();
let ordered: FamilyEntry[] = [];

/** Registers a family; each folder does so once, and a second entry of one id is a fault. */
export function registerFamily(entry: FamilyEntry): void {
  if (registry.has(entry.id)) throw new Error(`family ${entry.id} registered twice`);
  registry.set(entry.id, entry);
  ordered = [...registry.values()].sort((a, b) => a.order - b.order);
}

/** Every family, in order. */
export function allFamilies(): readonly FamilyEntry[] {
  return ordered;
}

export const familyIds = (): string[] => ordered.map((f) => f.id);

/** The family whose own login the provider row is, if any. */
export const familyOfLogin = (rowId: string): FamilyEntry | undefined => ordered.find((f) => f.providerLogin?.id === rowId);

/** The logins whose account usage is polled, in the families' order. */
export const usageLogins = (): Array<{ provider: string; label: string }> => ordered.flatMap((f) => (f.usageLogin ? [f.usageLogin] : []));

/** The families' dependency ids, in order. */
export const familyDependencyIds = (): string[] => ordered.map((f) => f.dependencyId);

export function familyOf(id: string): FamilyEntry | undefined {
  return registry.get(id);
}

export const isFamily = (id: unknown): id is string => typeof id === 'string' && registry.has(id);

/** The family a list's first place holds: the default where a stored choice is not one. */
export function firstFamily(): string {
  const first = ordered[0];
  if (!first) throw new Error('no family registered');
  return first.id;
}

/** The tab label of a configuration page; an unknown id shows as it is. */
export const configLabel = (id: string): string => registry.get(id)?.configLabel ?? id;

/** The command a family's CLI is started by. */
export const familyCommand = (id: string): string => registry.get(id)?.command ?? id;

/**
 * The families a configuration page offers, in order: each registered for the page, a gated
 * one (a beta switch, a feature check) only while `open` says its gate is open.
 */
export function pageFamilies(page: ConfigPageId, open: (f: FamilyEntry) => boolean): string[] {
  return ordered.filter((f) => f.configPages.includes(page) && (f.beta === undefined || open(f))).map((f) => f.id);
}

/** The gate of a family on a page: its beta switch, and for a feature-gated one the page's own check. */
export function gateOpen(f: FamilyEntry, s: Betas, featureVisible: (f: FamilyEntry) => boolean = () => false): boolean {
  if (f.featureGated) return featureVisible(f);
  return f.beta === undefined || s[f.beta] === true;
}

/** The configuration pages' shared choice as stored: a family kept as the shared choice, else the first. */
export function sharedFamily(stored: string): string {
  const f = registry.get(stored);
  return f?.sharedChoice ? f.id : firstFamily();
}

/** A configuration page's chosen family: the shared choice when the page offers it, else its first. */
export function chosenFamily(families: readonly string[], shared: string): string {
  return families.includes(shared) ? shared : (families[0] ?? firstFamily());
}


// The skills, sub-agents, memory, MCP servers and plugins pages.
/** A family's part of a configuration page; none for an unknown id or a family without one. */
export function pagePart<P extends keyof ConfigPageParts>(id: string, page: P): ConfigPageParts[P] | undefined {
  return registry.get(id)?.pages?.[page];
}

/** The parts a page shows at its foot whichever tab is chosen, in the families' order. */
export function pageFoot(page: keyof ConfigPageParts): ComponentType[] {
  return ordered.flatMap((f) => {
    const Beside = f.pages?.[page]?.Beside;
    return Beside ? [Beside] : [];
  });
}

// The chat view and the usage page.

/** The family whose sub-agent records arrive as events of `kind`. */
export const subAgentFamily = (kind: string): string | undefined => ordered.find((f) => f.chatTask?.subAgentEvent === kind)?.id;

/** The families with usage figures, in order. */
export const usageFamilies = (): readonly FamilyEntry[] => ordered.filter((f) => f.usage !== undefined);
