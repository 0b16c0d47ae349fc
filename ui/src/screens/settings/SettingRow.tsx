// One line of a settings section: the label with its hint on one side, the control on the other.
import type { ReactNode } from "react";

export function SettingRow({ label, hint, children }: { label: ReactNode; hint?: ReactNode; children: ReactNode }) {
  return (
    <div data-slot="setting-row" className="flex items-center justify-between gap-6 py-3">
      <div className="min-w-0 space-y-1">
        <div className="text-sm font-medium">{label}</div>
        {hint && <div className="text-xs text-muted-foreground">{hint}</div>}
      </div>
      <div className="flex shrink-0 items-center gap-2">{children}</div>
    </div>
  );
}

// The title of a block that is wider than a row's control (memory, arguments, environment).
export function BlockTitle({ children }: { children: ReactNode }) {
  return <div className="text-sm font-medium">{children}</div>;
}

export function Hint({ children }: { children: ReactNode }) {
  return <p className="text-xs text-muted-foreground">{children}</p>;
}
