// The model picker of a Hermes task's bar and draft.
import type { ReactNode } from 'react';
import type { DraftSelectorProps, TaskSelectorProps } from '../../../services/families';
import { HermesModelPicker } from './HermesModelPicker';

export const HermesTaskSelectors = ({ cfg, save }: TaskSelectorProps): ReactNode => <HermesModelPicker key="model" cfg={cfg} onSave={save} testId="setting-hermes-model" />;

export const HermesDraftSelectors = ({ config, save }: DraftSelectorProps): ReactNode => <HermesModelPicker cfg={config} onSave={save} testId="draft-hermes-model" />;
