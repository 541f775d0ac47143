// What the chat view asks of Pi: the settings its new task takes (provider, model and thinking
// level in one call), the setter of its model picker, and the card its sub-agents show as.
import type { ReactNode } from 'react';
import type { FamilyChat } from '../../../services/families';
import type { SubAgentChange } from '../../../services/types';
import { useT } from '../../../i18n/useT';
import { piApi } from './api';
import { Markdown } from '../../chat/Markdown';
import { formatSubAgentDuration } from '../../chat/Rows';
import { optText, setText } from '../../chat/settingsHelpers';

export type PiSubAgentState = 'failed' | 'completed' | 'steered' | 'running';

/** What the Pi sub-agent card shows, from every record of one tool call, oldest first. */
export function piSubAgentCard(changes: SubAgentChange[]): {
  title: string | null;
  state: PiSubAgentState;
  result?: string;
  error?: string;
  duration?: string;
  toolUses?: number;
} {
  const last = changes[changes.length - 1]!;
  const any = (status: string) => changes.some((c) => c.status === status);
  const state: PiSubAgentState = any('failed') ? 'failed' : any('completed') ? 'completed' : any('steered') ? 'steered' : 'running';
  const ended = [...changes].reverse().find((c) => c.status === 'completed' || c.status === 'failed');
  return {
    title: last.description ?? last.agentType ?? null,
    state,
    result: ended?.result,
    error: ended?.error,
    duration: last.durationMs !== undefined ? formatSubAgentDuration(last.durationMs) : undefined,
    toolUses: last.toolUses !== undefined && last.toolUses > 0 ? last.toolUses : undefined,
  };
}

function PiSubAgentCard({ changes }: { changes: SubAgentChange[] }): ReactNode {
  const t = useT();
  const card = piSubAgentCard(changes);
  return (
    <details className="subagent pi-subagent" data-testid="pi-subagent">
      <summary>
        <span className={`badge status-${card.state}`}>{t(`chat.pi.subagent.${card.state}`)}</span> {card.title ?? t('chat.pi.subagent.title')}
        {card.duration ? <span className="muted small"> · {card.duration}</span> : null}
        {card.toolUses ? <span className="muted small"> · {t('chat.pi.subagent.calls', { n: card.toolUses })}</span> : null}
      </summary>
      {card.error ? <div className="error small">{card.error}</div> : card.result ? <Markdown text={card.result} /> : <div className="muted small">{t('chat.pi.subagent.empty')}</div>}
    </details>
  );
}

export const piChat: FamilyChat = {
  inheritDraft: async (id, cfg, step) => {
    const pi = [setText(cfg.pi_provider), setText(cfg.pi_model), setText(cfg.pi_thinking)] as const;
    if (pi.some((v) => v !== null)) await step('pi', () => piApi.setTaskConfig(id, ...pi));
  },
  saveTask: (id, cfg, patch) =>
    'pi_provider' in patch
      ? { label: 'set_task_pi_config', call: () => piApi.setTaskConfig(id, optText(cfg.pi_provider), optText(cfg.pi_model), optText(cfg.pi_thinking)) }
      : undefined,
  subAgentEvent: 'pi_sub_agent_lifecycle',
  SubAgentCard: PiSubAgentCard,
};
