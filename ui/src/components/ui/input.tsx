import type { ComponentProps } from "react";
import { Label as L } from "radix-ui";
import { cn } from "../../lib/cn";
import { controlStates } from "./button";

// Typed text takes the direction of its own content; an empty field keeps the layout's, so that its
// placeholder reads as the layout does. Numbers and passwords keep the layout's.
export function Input({ className, type, dir, ...props }: ComponentProps<"input">) {
  const typed = (type === undefined || type === "text" || type === "search") && typeof props.value === "string" && props.value !== "";
  return (
    <input
      type={type}
      dir={dir ?? (typed ? "auto" : undefined)}
      data-slot="input"
      className={cn(
        "h-9 w-full min-w-0 rounded-3xl border border-transparent bg-input/50 px-3 text-base md:text-sm",
        "transition-[color,box-shadow] placeholder:text-muted-foreground file:border-0 file:bg-transparent",
        controlStates,
        className,
      )}
      {...props}
    />
  );
}

export function Label({ className, ...props }: ComponentProps<typeof L.Root>) {
  return (
    <L.Root
      data-slot="label"
      className={cn(
        "flex items-center gap-2 text-sm leading-none font-medium select-none",
        "has-disabled:pointer-events-none has-disabled:opacity-50 group-data-[disabled=true]:pointer-events-none group-data-[disabled=true]:opacity-50 peer-disabled:cursor-not-allowed peer-disabled:opacity-50",
        className,
      )}
      {...props}
    />
  );
}
