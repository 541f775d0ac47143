// Rules of the environment-variable editor: which rows are sent, and which one is refused.

export interface EnvRow {
  key: string;
  value: string;
}

export const ENV_NAME = /^[A-Za-z_][A-Za-z0-9_]*$/;

/**
 * The list to save: rows with a blank key are dropped, keys are trimmed, values kept as typed.
 * The first remaining key that is not a valid name stops the save (its row index is returned).
 */
export function envListToSave(rows: EnvRow[]): { list: EnvRow[] } | { invalidIndex: number } {
  const list: EnvRow[] = [];
  for (let i = 0; i < rows.length; i++) {
    const key = rows[i]!.key.trim();
    if (key === '') continue;
    if (!ENV_NAME.test(key)) return { invalidIndex: i };
    list.push({ key, value: rows[i]!.value });
  }
  return { list };
}

/** The value a CLI path field saves: the trimmed text, or null when it is empty. */
export function cliPathToSave(input: string, lastOverride: string | null): { changed: boolean; value: string | null } {
  const trimmed = input.trim();
  const value = trimmed === '' ? null : trimmed;
  return { changed: value !== (lastOverride ?? null), value };
}
