// The selectors of a Kimi Code task's bar and draft; a task's model picker asks its live session.
import type { ReactNode } from 'react';
import type { CardSelectorProps, DraftSelectorProps, TaskSelectorProps } from '../../../services/families';
import { KimiSelectors } from './KimiSelectors';

export const KimiTaskSelectors = ({ task, cfg, save }: TaskSelectorProps): ReactNode => <KimiSelectors key="kimi" cfg={cfg} onSave={save} testId="setting" taskId={task.id} />;

export const KimiDraftSelectors = ({ config, save }: DraftSelectorProps): ReactNode => <KimiSelectors cfg={config} onSave={save} testId="draft" taskId={null} />;

/** The picker of a board card's agent settings. */
export const KimiCardSelectors = ({ cfg, save }: CardSelectorProps): ReactNode => <KimiSelectors cfg={cfg} onSave={save} testId="board-agent" taskId={null} />;
