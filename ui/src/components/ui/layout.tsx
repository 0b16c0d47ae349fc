// Tabs, button groups, popovers, progress bars and scroll areas.
import type { ComponentProps, ReactNode } from "react";
import { Popover as P, Progress as Pr, ScrollArea as SA, Tabs as T } from "radix-ui";
import { cn } from "../../lib/cn";
import { controlStates, iconRule } from "./button";

export function Tabs({ className, ...props }: ComponentProps<typeof T.Root>) {
  return <T.Root data-slot="tabs" className={cn("flex flex-col gap-2", className)} {...props} />;
}

export function TabsList({ className, ...props }: ComponentProps<typeof T.List>) {
  return (
    <T.List
      data-slot="tabs-list"
      className={cn("inline-flex h-9 w-fit items-center justify-center rounded-full bg-muted p-1 text-muted-foreground", className)}
      {...props}
    />
  );
}

export function TabsTrigger({ className, ...props }: ComponentProps<typeof T.Trigger>) {
  return (
    <T.Trigger
      data-slot="tabs-trigger"
      className={cn(
        "inline-flex h-full flex-1 cursor-pointer items-center justify-center gap-1.5 rounded-full border border-transparent px-3 py-1 text-sm font-medium whitespace-nowrap transition-[color,background-color,box-shadow]",
        "text-foreground/60 hover:text-foreground dark:text-muted-foreground dark:hover:text-foreground",
        "data-[state=active]:bg-background data-[state=active]:text-foreground dark:data-[state=active]:border-input dark:data-[state=active]:bg-input/30",
        iconRule,
        controlStates,
        className,
      )}
      {...props}
    />
  );
}

export const TabsContent = T.Content;

// Children in one joined row: square inner corners, single borders between neighbours, round ends.
export function ButtonGroup({ className, ...props }: ComponentProps<"div">) {
  return (
    <div
      role="group"
      data-slot="button-group"
      className={cn(
        "flex w-fit items-stretch *:focus-visible:relative *:focus-visible:z-10 has-[>[data-slot=input]]:w-full",
        "[&>[data-slot=input]]:flex-1 [&>*:not(:first-child)]:rounded-s-none [&>*:not(:first-child)]:border-s-0 [&>*:not(:last-child)]:rounded-e-none",
        className,
      )}
      {...props}
    />
  );
}

export function Popover(props: ComponentProps<typeof P.Root>) {
  return <P.Root data-slot="popover" {...props} />;
}

export function PopoverTrigger(props: ComponentProps<typeof P.Trigger>) {
  return <P.Trigger data-slot="popover-trigger" {...props} />;
}

export function PopoverContent({
  className,
  side = "bottom",
  sideOffset = 4,
  align = "center",
  alignOffset = 0,
  ...props
}: ComponentProps<typeof P.Content>) {
  return (
    <P.Portal>
      <P.Content
        data-slot="popover-content"
        side={side}
        sideOffset={sideOffset}
        align={align}
        alignOffset={alignOffset}
        className={cn(
          "z-50 flex w-72 origin-(--radix-popover-content-transform-origin) flex-col gap-4 rounded-3xl bg-popover p-4 text-sm text-popover-foreground shadow-lg ring-1 ring-foreground/5 outline-none dark:ring-foreground/10",
          "duration-100 data-[state=open]:animate-in data-[state=open]:fade-in-0 data-[state=open]:zoom-in-95",
          "data-[state=closed]:animate-out data-[state=closed]:fade-out-0 data-[state=closed]:zoom-out-95",
          "data-[side=bottom]:slide-in-from-top-2 data-[side=top]:slide-in-from-bottom-2 data-[side=left]:slide-in-from-right-2 data-[side=right]:slide-in-from-left-2",
          className,
        )}
        {...props}
      />
    </P.Portal>
  );
}

// A track after the children; without a value the bar is indeterminate.
export function Progress({
  className,
  value,
  children,
  ...props
}: Omit<ComponentProps<typeof Pr.Root>, "value"> & { value?: number | null; children?: ReactNode }) {
  const v = value ?? null;
  return (
    <div data-slot="progress" className={cn("flex flex-wrap items-center gap-3", className)}>
      {children}
      <Pr.Root
        data-slot="progress-track"
        value={v}
        max={100}
        getValueLabel={(n, max) => `${Math.round((n / max) * 100)}%`}
        className="relative h-3 w-full flex-1 overflow-hidden rounded-full bg-muted"
        {...props}
      >
        <Pr.Indicator
          data-slot="progress-indicator"
          className="h-full bg-primary transition-all"
          style={{ width: `${v ?? 0}%` }}
        />
      </Pr.Root>
    </div>
  );
}

export function ScrollArea({ className, children, ...props }: ComponentProps<typeof SA.Root>) {
  return (
    <SA.Root data-slot="scroll-area" className={cn("relative overflow-hidden", className)} {...props}>
      {/* The viewport's own wrapper is a table as wide as its widest row; the area scrolls only
          vertically, so rows keep its width and cut what does not fit. */}
      <SA.Viewport data-slot="scroll-area-viewport" className="size-full rounded-[inherit] outline-none [&>div]:block!">
        {children}
      </SA.Viewport>
      <SA.Scrollbar
        data-slot="scroll-area-scrollbar"
        orientation="vertical"
        className="flex h-full w-2 touch-none p-0.5 transition-colors select-none"
      >
        <SA.Thumb
          data-slot="scroll-area-thumb"
          className="relative flex-1 rounded-full bg-foreground/15 hover:bg-foreground/25"
        />
      </SA.Scrollbar>
      <SA.Corner />
    </SA.Root>
  );
}
