// A square icon button of the sidebar; its label is both the tooltip and the accessible name.
import type { ComponentProps, ReactNode } from "react";
import { cn } from "../lib/cn";

export function SidebarButton({
  label,
  active = false,
  children,
  className,
  ...props
}: { label: string; active?: boolean; children: ReactNode } & Omit<ComponentProps<"button">, "children">) {
  return (
    <button
      type="button"
      title={label}
      aria-label={label}
      aria-current={active ? "page" : undefined}
      data-active={active}
      className={cn(
        "inline-flex size-10 shrink-0 items-center justify-center rounded-xl transition-colors [&_svg]:size-5",
        active ? "bg-primary/15 text-primary" : "text-muted-foreground hover:bg-muted hover:text-foreground",
        className,
      )}
      {...props}
    >
      {children}
    </button>
  );
}
