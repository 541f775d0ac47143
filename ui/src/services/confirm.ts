// The confirmation question any view may ask; the frame's dialog (app/ConfirmDialog.tsx)
// shows it and answers.
import { createAsker } from './asker';

export interface ConfirmRequest {
  title: string;
  description?: string;
  confirmText?: string;
  tone?: 'default' | 'danger';
}
export type ConfirmFn = (req: ConfirmRequest) => Promise<boolean>;

export const confirmAsker = createAsker<ConfirmRequest, boolean>(false);

export const confirm: ConfirmFn = (req) => confirmAsker.ask(req);
export const useConfirm = (): ConfirmFn => confirm;
