// The path question any view may ask (the headless shell has no native folder dialog); the
// frame's prompt (app/PathPrompt.tsx) shows it and answers with a trimmed path or null.
import { createAsker } from './asker';

export interface PathRequest {
  label: string;
  value: string;
}
export type PromptFn = (label: string, initial?: string) => Promise<string | null>;

export const pathAsker = createAsker<PathRequest, string | null>(null);

export const promptPath: PromptFn = (label, initial = '') => pathAsker.ask({ label, value: initial });
export const usePathPrompt = (): PromptFn => promptPath;
