// A square icon button of the sidebar; its label is both the tooltip and the accessible name. The
// tooltip is drawn by the page, not the web view's title bubble, so a label that a click changes (the
// theme button) reads the new text at once.
import { useEffect, useRef, useState, type ComponentProps, type ReactNode } from "react";
import { cn } from "../lib/cn";

export function SidebarButton({
  label,
  active = false,
  children,
  className,
  ...props
}: { label: string; active?: boolean; children: ReactNode } & Omit<ComponentProps<"button">, "children" | "ref">) {
  const ref = useRef<HTMLButtonElement>(null);
  const [hovered, setHovered] = useState(false);
  const [keyboardFocus, setKeyboardFocus] = useState(false);
  // The tip shows while the pointer is over the button and while it has focus from the keyboard.
  // Whether the pointer is over it is read from where the pointer arrives, not from leave events: the
  // web view sends none for the button when the icon under the pointer is swapped (the theme
  // button's), which left the tip standing. Focus that a press gives is not the keyboard's, and any
  // press anywhere moves on from keyboard focus.
  useEffect(() => {
    const button = ref.current;
    if (!button) return;
    let pressing = false;
    const over = (e: PointerEvent) => setHovered(button.contains(e.target as Node));
    const out = (e: PointerEvent) => {
      if (!e.relatedTarget) setHovered(false); // left the window
    };
    const down = (e: PointerEvent) => {
      pressing = button.contains(e.target as Node);
      setKeyboardFocus(false);
    };
    const up = () => {
      pressing = false;
    };
    const focus = () => setKeyboardFocus(!pressing && button.matches(":focus-visible"));
    const blur = () => setKeyboardFocus(false);
    button.addEventListener("focus", focus);
    button.addEventListener("blur", blur);
    document.addEventListener("pointerover", over, true);
    document.addEventListener("pointerout", out, true);
    document.addEventListener("pointerdown", down, true);
    document.addEventListener("pointerup", up, true);
    return () => {
      button.removeEventListener("focus", focus);
      button.removeEventListener("blur", blur);
      document.removeEventListener("pointerover", over, true);
      document.removeEventListener("pointerout", out, true);
      document.removeEventListener("pointerdown", down, true);
      document.removeEventListener("pointerup", up, true);
    };
  }, []);
  return (
    <span className="relative inline-flex">
      <button
        ref={ref}
        type="button"
        aria-label={label}
        aria-current={active ? "page" : undefined}
        data-active={active}
        className={cn(
          "inline-flex size-10 shrink-0 items-center justify-center rounded-xl border border-transparent transition-[color,background-color,box-shadow] [&_svg]:size-5",
          // Keyboard focus as on every control: the ring colour, not the web view's own outline.
          "outline-none focus-visible:border-ring focus-visible:ring-[3px] focus-visible:ring-focus-halo",
          active ? "bg-primary/15 text-primary" : "text-muted-foreground hover:bg-muted hover:text-foreground",
          className,
        )}
        {...props}
      >
        {children}
      </button>
      {(hovered || keyboardFocus) && (
        <span
          role="tooltip"
          data-testid="sidebar-tip"
          // Under every modal layer and popup (z-50): a dialog's shade covers it.
          className="pointer-events-none absolute start-full top-1/2 z-40 ms-2 -translate-y-1/2 rounded-lg border bg-popover px-2 py-1 text-xs whitespace-nowrap text-popover-foreground shadow-md"
        >
          {label}
        </span>
      )}
    </span>
  );
}
