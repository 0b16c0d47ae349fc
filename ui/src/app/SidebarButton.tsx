// A square icon button of the sidebar; its label is both the tooltip and the accessible name. The
// tooltip is drawn by the page, not the web view's title bubble, so a label that a click changes (the
// theme button) reads the new text at once.
import { useState, type ComponentProps, type ReactNode } from "react";
import { cn } from "../lib/cn";

export function SidebarButton({
  label,
  active = false,
  children,
  className,
  ...props
}: { label: string; active?: boolean; children: ReactNode } & Omit<ComponentProps<"button">, "children">) {
  const [hovered, setHovered] = useState(false);
  const [focused, setFocused] = useState(false);
  return (
    <span className="relative inline-flex">
      <button
        type="button"
        aria-label={label}
        aria-current={active ? "page" : undefined}
        data-active={active}
        className={cn(
          "inline-flex size-10 shrink-0 items-center justify-center rounded-xl border border-transparent transition-[color,background-color,box-shadow] [&_svg]:size-5",
          // Keyboard focus as on every control: the ring colour, not the web view's own outline.
          "outline-none focus-visible:border-ring focus-visible:ring-[3px] focus-visible:ring-ring/30",
          active ? "bg-primary/15 text-primary" : "text-muted-foreground hover:bg-muted hover:text-foreground",
          className,
        )}
        onMouseEnter={() => setHovered(true)}
        onMouseLeave={() => setHovered(false)}
        onFocus={(e) => setFocused(e.currentTarget.matches(":focus-visible"))}
        onBlur={() => setFocused(false)}
        {...props}
      >
        {children}
      </button>
      {(hovered || focused) && (
        <span
          role="tooltip"
          data-testid="sidebar-tip"
          className="pointer-events-none absolute start-full top-1/2 z-50 ms-2 -translate-y-1/2 rounded-lg border bg-popover px-2 py-1 text-xs whitespace-nowrap text-popover-foreground shadow-md"
        >
          {label}
        </span>
      )}
    </span>
  );
}
