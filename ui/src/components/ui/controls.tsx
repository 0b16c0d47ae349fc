// Switch, checkbox, slider and separator.
import type { ComponentProps } from "react";
import { Checkbox as C, Separator as Sep, Slider as Sl, Switch as Sw } from "radix-ui";
import { CheckIcon } from "lucide-react";
import { cn } from "../../lib/cn";
import { controlStates } from "./button";

// The clickable area reaches 0.75rem beyond the sides and 0.5rem above and below.
const reach = "relative after:absolute after:-inset-x-3 after:-inset-y-2";

export function Switch({ className, ...props }: ComponentProps<typeof Sw.Root>) {
  return (
    <Sw.Root
      data-slot="switch"
      className={cn(
        "peer inline-flex h-5 w-11 shrink-0 cursor-pointer items-center rounded-full border-2 border-transparent transition-all",
        "data-[state=checked]:border-primary data-[state=checked]:bg-primary data-[state=unchecked]:bg-input/90",
        // Off, the pale track alone would hardly stand out from the page: its edge carries the contrast.
        "data-[state=unchecked]:border-muted-foreground/80",
        reach,
        controlStates,
        className,
      )}
      {...props}
    >
      <Sw.Thumb
        data-slot="switch-thumb"
        className={cn(
          "pointer-events-none block h-4 w-6 rounded-full bg-background ring-0 transition-transform",
          "dark:data-[state=checked]:bg-primary-foreground dark:data-[state=unchecked]:bg-foreground",
          "data-[state=checked]:translate-x-4 rtl:data-[state=checked]:-translate-x-4 data-[state=unchecked]:translate-x-0",
        )}
      />
    </Sw.Root>
  );
}

export function Checkbox({ className, ...props }: ComponentProps<typeof C.Root>) {
  return (
    <C.Root
      data-slot="checkbox"
      className={cn(
        "peer flex size-4 shrink-0 cursor-pointer items-center justify-center rounded-[5px] border border-transparent bg-input/90 transition-shadow",
        "data-[state=checked]:border-primary data-[state=checked]:bg-primary data-[state=checked]:text-primary-foreground",
        reach,
        controlStates,
        className,
      )}
      {...props}
    >
      <C.Indicator data-slot="checkbox-indicator" className="grid place-content-center text-current">
        <CheckIcon className="size-3.5" />
      </C.Indicator>
    </C.Root>
  );
}

// One thumb per value (of value, else of defaultValue, else two thumbs at min and max).
export function Slider({ className, value, defaultValue, min = 0, max = 100, ...props }: ComponentProps<typeof Sl.Root>) {
  const values = value ?? defaultValue ?? [min, max];
  return (
    <Sl.Root
      data-slot="slider"
      value={value}
      defaultValue={value === undefined ? (defaultValue ?? [min, max]) : undefined}
      min={min}
      max={max}
      className={cn(
        "relative flex w-full touch-none items-center select-none data-disabled:opacity-50 data-[orientation=vertical]:h-full data-[orientation=vertical]:w-auto data-[orientation=vertical]:flex-col",
        className,
      )}
      {...props}
    >
      <Sl.Track
        data-slot="slider-track"
        className="relative h-2 w-full grow overflow-hidden rounded-full bg-input/90 data-[orientation=vertical]:h-full data-[orientation=vertical]:w-2"
      >
        <Sl.Range data-slot="slider-range" className="absolute h-full bg-primary data-[orientation=vertical]:w-full" />
      </Sl.Track>
      {values.map((_, i) => (
        <Sl.Thumb
          key={i}
          data-slot="slider-thumb"
          className={cn(
            "block h-4 w-6 shrink-0 cursor-grab rounded-full bg-white shadow-md ring-1 ring-black/10 transition-[box-shadow]",
            "hover:ring-4 hover:ring-ring/30 focus-visible:ring-4 focus-visible:ring-focus-halo focus-visible:outline-none disabled:pointer-events-none",
          )}
        />
      ))}
    </Sl.Root>
  );
}

export function Separator({ className, orientation = "horizontal", decorative = false, ...props }: ComponentProps<typeof Sep.Root>) {
  return (
    <Sep.Root
      data-slot="separator"
      orientation={orientation}
      decorative={decorative}
      className={cn(
        "shrink-0 bg-border data-[orientation=horizontal]:h-px data-[orientation=horizontal]:w-full data-[orientation=vertical]:w-px data-[orientation=vertical]:self-stretch",
        className,
      )}
      {...props}
    />
  );
}

