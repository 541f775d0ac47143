// The labelled selector of the task bars and drafts.
import type { ReactNode } from 'react';
import type { FamilyChoiceGroups } from '../../services/families';
import { hasKey } from '../../i18n';
import { useT } from '../../i18n/useT';

/** The picker's choices with the current value always among them. */
export const withCurrent = (list: string[], current: string | null) => (current === null || list.includes(current) ? list : [...list, current]);

/** The choice groups whose phrases the dictionaries hold; a family adds its own groups. */
export type ChoiceGroup = 'family' | 'permission' | 'effort' | keyof FamilyChoiceGroups;

/** A choice's phrase with its stored value beside it, unless the phrase is the value itself. */
export function phraseWithValue(text: string, value: string): string {
  return text.toLowerCase() === value.toLowerCase() ? text : `${text} (${value})`;
}

/**
 * What a picker shows for a stored value: the family's product name, or a short phrase with the
 * value beside it (the value is what the agent's own documentation names). A value without a
 * text of its own shows as it is.
 */
export function choiceLabel(t: (key: string) => string, choices: ChoiceGroup | undefined, value: string): string {
  if (!choices) return value;
  const key = `chat.choice.${choices}.${value}`;
  if (!hasKey(key)) return value;
  const text = t(key);
  return choices === 'family' ? text : phraseWithValue(text, value);
}

export function Select({
  label,
  value,
  options,
  onChange,
  onFocus,
  testId,
  tour,
  choices,
}: {
  label: string;
  value: string;
  options: Array<string | [string, string]>;
  onChange: (v: string) => void;
  onFocus?: () => void;
  testId?: string;
  tour?: string;
  choices?: ChoiceGroup;
}): ReactNode {
  const t = useT();
  return (
    <label className="setting" title={label} data-tour={tour}>
      <span className="muted small">{label}</span>
      <select value={value} onChange={(e) => onChange(e.target.value)} onFocus={onFocus} data-testid={testId}>
        {options.map((o) => {
          const [v, text] = Array.isArray(o) ? o : [o, choiceLabel(t, choices, o)];
          return (
            <option key={v} value={v}>
              {text}
            </option>
          );
        })}
      </select>
    </label>
  );
}
