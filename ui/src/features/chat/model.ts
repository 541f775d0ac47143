// The conversation as the chat view holds it: rows of the main conversation, rows nested under
// the tool call that started a sub-agent, the prompts waiting for the user, workflow runs,
// sub-agent state changes and the context usage. Rows are immutable; a change replaces the row,
// so a memoised row view re-renders only when its own row changed.
import type { ComposerSegment } from './segments';
import type { SubAgentChange } from '../../services/types';

export interface Usage {
  input_tokens: number;
  cache_creation_input_tokens: number;
  cache_read_input_tokens: number;
  output_tokens: number;
  used_ratio?: number | null;
}

export interface ContextItem {
  name: string;
  text: string;
}

/** One question of a reloaded question row, with each option chosen and the user's own words apart. */
export interface AskedAnswer {
  question: string;
  answers: string[];
}

/** `ended`: its item or its turn ended without a result (a stop, a lost process). */
export type ToolStatus = 'running' | 'done' | 'error' | 'ended';

export type Row =
  /** `checkpointError`: why the code checkpoint of this message could not be taken. */
  | { kind: 'user'; id: string; text: string; segments: ComposerSegment[]; ordinal: number; startedAt: number | null; endedAt: number | null; scheduled?: boolean; chatIndex?: number; checkpointError?: string }
  | { kind: 'assistant'; id: string; text: string; chatIndex?: number }
  | { kind: 'thinking'; id: string; text: string; startedAt?: number; endedAt?: number; chatIndex?: number }
  | { kind: 'tool'; id: string; toolUseId: string; name: string; input: unknown; result: string | null; isError: boolean; status: ToolStatus }
  /**
   * `undecided`: a reloaded question whose transcript holds no answer, until the program has said
   * whether it still waits (its card then takes the row's place) or lapsed. `answers`: each
   * question's answers apart, where the history keeps them so.
   */
  | { kind: 'ask'; id: string; text: string; undecided?: true; answers?: AskedAnswer[] }
  /**
   * `login`: the CLI has no login; the row offers its providers page and its login. `cli`: the
   * family's CLI was not found; the row links to the dependencies page (and to the general
   * settings when a path set there was looked for) and keeps the places searched in `detail`.
   */
  | { kind: 'note'; id: string; text: string; level?: 'error'; retry?: true; action?: 'login' | 'cli'; detail?: string; configured?: true }
  | { kind: 'context'; id: string; label: string; source: string; items: ContextItem[]; text: string }
  | { kind: 'injected'; id: string; text: string };

export type PendingKind = 'permission' | 'question';

export interface Pending {
  requestId: string;
  type: PendingKind;
  toolName: string;
  input: unknown;
  questions: unknown;
  /** When the prompt arrived (ms), for the card's waiting time. */
  since: number;
}

export interface WorkflowPhase {
  index: number;
  title: string;
}

export interface WorkflowAgent {
  index: number;
  label: string;
  phaseIndex: number;
  phaseTitle: string;
  model?: string | null;
  state: string;
  agentId?: string | null;
}

export interface SubAgentUsage {
  total_tokens: number;
  tool_uses: number;
  duration_ms: number;
}

export interface WorkflowRun {
  taskId: string;
  toolUseId: string;
  name: string;
  status: string;
  summary?: string;
  phases: WorkflowPhase[];
  agents: WorkflowAgent[];
  result: string | null;
  usage: SubAgentUsage | null;
  outputFile?: string | null;
}

export type { SubAgentChange };

export interface Conversation {
  rows: Row[];
  /** Rows of each sub-agent's conversation, by the tool-use id that started it. */
  nested: Record<string, Row[]>;
  pending: Pending[];
  workflows: Record<string, WorkflowRun>;
  subAgents: Record<string, SubAgentChange[]>;
  usage: Usage | null;
  compacted: boolean;
  /** The slash command the current turn began with ("compact" for "/compact"). */
  turnCommand: string | null;
  /** Index in `rows` of the user row that began the current turn, or -1. */
  turnStart: number;
  /**
   * The last text row is a finished message (its turn ended, or it was loaded), so text that
   * comes later, such as the agent's own turn after a background command ends, starts a new row.
   */
  textClosed?: boolean;
  /** Raised on every change, so views can cheaply tell that something moved. */
  version: number;
}

export const emptyConversation = (): Conversation => ({
  rows: [],
  nested: {},
  pending: [],
  workflows: {},
  subAgents: {},
  usage: null,
  compacted: false,
  turnCommand: null,
  turnStart: -1,
  version: 0,
});

/** Ordinal the next user message gets: the count of user rows of the main conversation. */
export function nextUserOrdinal(c: Conversation): number {
  let n = 0;
  for (const r of c.rows) if (r.kind === 'user') n++;
  return n;
}

/** Used tokens of the context: the ratio times the window when known, else the four counts. */
export function usedTokens(u: Usage, contextSize: number): number {
  if (typeof u.used_ratio === 'number' && Number.isFinite(u.used_ratio)) return Math.round(u.used_ratio * contextSize);
  return u.input_tokens + u.cache_creation_input_tokens + u.cache_read_input_tokens + u.output_tokens;
}
