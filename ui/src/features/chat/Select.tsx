// The labelled selector of the task bars and drafts.
import type { ReactNode } from 'react';

/** The picker's choices with the current value always among them. */
export const withCurrent = (list: string[], current: string | null) => (current === null || list.includes(current) ? list : [...list, current]);

export function Select({ label, value, options, onChange, testId, tour }: { label: string; value: string; options: Array<string | [string, string]>; onChange: (v: string) => void; testId?: string; tour?: string }): ReactNode {
  return (
    <label className="setting" title={label} data-tour={tour}>
      <span className="muted small">{label}</span>
      <select value={value} onChange={(e) => onChange(e.target.value)} data-testid={testId}>
        {options.map((o) => {
          const [v, text] = Array.isArray(o) ? o : [o, o];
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

