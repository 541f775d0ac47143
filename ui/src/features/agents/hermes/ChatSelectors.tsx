// The model picker of a Hermes task's bar and draft.
import type { ReactNode } from 'react';
import type { CardSelectorProps, DraftSelectorProps, TaskSelectorProps } from '../../../services/families';
import { HermesModelPicker } from './HermesModelPicker';

export const HermesTaskSelectors = ({ cfg, save }: TaskSelectorProps): ReactNode => <HermesModelPicker key="model" cfg={cfg} onSave={save} testId="setting-hermes-model" />;

export const HermesDraftSelectors = ({ config, save }: DraftSelectorProps): ReactNode => <HermesModelPicker cfg={config} onSave={save} testId="draft-hermes-model" />;

/** The picker of a board card's agent settings. */
export const HermesCardPicker = ({ cfg, save }: CardSelectorProps): ReactNode => <HermesModelPicker cfg={cfg} onSave={save} testId="board-agent-hermes-model" />;
