// The model pickers a card's agent settings show for the families that have one beside their
// plain selectors (dsh brings its own three).
import type { ReactNode } from 'react';
import { CodexModelPicker, OpencodeModelPicker, type Cfg } from '../chat/FamilyModelPickers';
import { KimiSelectors } from '../agents/kimi/KimiSelectors';
import { PiModelPicker } from '../agents/pi/PiModelPicker';
import { HermesModelPicker } from '../agents/hermes/HermesModelPicker';

export const HAS_PICKERS = new Set(['codex', 'opencode', 'kimi', 'pi', 'hermes', 'dsh']);

export function FamilyPickers({ kind, cfg, onSave }: { kind: string; cfg: Cfg; onSave: (patch: Cfg) => void }): ReactNode {
  switch (kind) {
    case 'codex':
      return <CodexModelPicker cfg={cfg} onSave={onSave} testId="board-agent-codex-model" />;
    case 'opencode':
      return <OpencodeModelPicker cfg={cfg} onSave={onSave} testId="board-agent-opencode-model" />;
    case 'kimi':
      return <KimiSelectors cfg={cfg} onSave={onSave} testId="board-agent" taskId={null} />;
    case 'pi':
      return <PiModelPicker cfg={cfg} onSave={onSave} testId="board-agent-pi-model" />;
    case 'hermes':
      return <HermesModelPicker cfg={cfg} onSave={onSave} testId="board-agent-hermes-model" />;
    default:
      return null;
  }
}
