import { createContext, useContext, useState, type ComponentProps, type ReactNode } from "react";
import { Select as S } from "radix-ui";
import { CheckIcon, ChevronDownIcon, ChevronUpIcon } from "lucide-react";
import { cn } from "../../lib/cn";
import { controlStates, iconRule } from "./button";

// The root keeps the current value at hand so that SelectValue can turn it into a label.
const ValueContext = createContext<string | undefined>(undefined);

export function Select({ value, defaultValue, onValueChange, ...props }: ComponentProps<typeof S.Root>) {
  const [own, setOwn] = useState(defaultValue);
  const current = value ?? own;
  return (
    <ValueContext.Provider value={current}>
      <S.Root
        data-slot="select"
        value={value}
        defaultValue={defaultValue}
        onValueChange={(v) => {
          setOwn(v);
          onValueChange?.(v);
        }}
        {...props}
      />
    </ValueContext.Provider>
  );
}

export function SelectTrigger({ className, children, ...props }: ComponentProps<typeof S.Trigger>) {
  return (
    <S.Trigger
      data-slot="select-trigger"
      className={cn(
        "flex h-9 w-fit cursor-pointer items-center justify-between gap-1.5 rounded-3xl border border-transparent bg-input/50 px-3 py-2 text-sm whitespace-nowrap",
        "transition-[color,box-shadow] data-placeholder:text-muted-foreground",
        "*:data-[slot=select-value]:line-clamp-1 *:data-[slot=select-value]:flex *:data-[slot=select-value]:items-center *:data-[slot=select-value]:gap-1.5",
        iconRule,
        controlStates,
        className,
      )}
      {...props}
    >
      {children}
      <S.Icon asChild>
        <ChevronDownIcon className="text-muted-foreground" />
      </S.Icon>
    </S.Trigger>
  );
}

type SelectValueProps = Omit<ComponentProps<typeof S.Value>, "children"> & {
  children?: ReactNode | ((value: string) => ReactNode);
};

// The closed value is often a name (an instance's, an account's) in a script of its own: it keeps its
// own direction and, when too long, loses its end, as the open list's items do.
export function SelectValue({ className, children, ...props }: SelectValueProps) {
  const value = useContext(ValueContext);
  const shown = typeof children === "function" ? (value ? children(value) : undefined) : children;
  return (
    <S.Value data-slot="select-value" className={cn("min-w-0 flex-1 text-start", className)} {...props}>
      {shown == null || shown === "" ? shown : (
        <bdi dir="auto" className="text-layout-start block min-w-0 truncate" data-slot="select-value-text">
          {shown}
        </bdi>
      )}
    </S.Value>
  );
}

const arrow = "flex cursor-default items-center justify-center py-1 [&_svg:not([class*='size-'])]:size-4";

type SelectContentProps = Omit<ComponentProps<typeof S.Content>, "position"> & { alignItemWithTrigger?: boolean };

export function SelectContent({
  className,
  children,
  side = "bottom",
  sideOffset = 4,
  align = "center",
  alignOffset = 0,
  alignItemWithTrigger = true,
  ...props
}: SelectContentProps) {
  const popper = !alignItemWithTrigger;
  return (
    <S.Portal>
      <S.Content
        data-slot="select-content"
        position={popper ? "popper" : "item-aligned"}
        side={popper ? side : undefined}
        sideOffset={popper ? sideOffset : undefined}
        align={popper ? align : undefined}
        alignOffset={popper ? alignOffset : undefined}
        className={cn(
          "relative z-50 max-h-(--radix-select-content-available-height) min-w-36 overflow-hidden rounded-3xl",
          "bg-popover text-popover-foreground shadow-lg ring-1 ring-foreground/5 dark:ring-foreground/10",
          popper &&
            "w-full min-w-(--radix-select-trigger-width) origin-(--radix-select-content-transform-origin) duration-100 data-[state=open]:animate-in data-[state=open]:fade-in-0 data-[state=open]:zoom-in-95",
          className,
        )}
        {...props}
      >
        <S.ScrollUpButton data-slot="select-scroll-up-button" className={arrow}>
          <ChevronUpIcon />
        </S.ScrollUpButton>
        <S.Viewport
          className={cn("p-1", popper && "h-(--radix-select-trigger-height) w-full min-w-(--radix-select-trigger-width)")}
        >
          {children}
        </S.Viewport>
        <S.ScrollDownButton data-slot="select-scroll-down-button" className={arrow}>
          <ChevronDownIcon />
        </S.ScrollDownButton>
      </S.Content>
    </S.Portal>
  );
}

export function SelectItem({ className, children, ...props }: ComponentProps<typeof S.Item>) {
  return (
    <S.Item
      data-slot="select-item"
      className={cn(
        "relative flex w-full cursor-default items-center gap-2 rounded-2xl py-2 ps-3 pe-8 text-sm font-medium outline-none select-none",
        "focus:bg-accent focus:text-accent-foreground data-disabled:pointer-events-none data-disabled:opacity-50",
        iconRule,
        className,
      )}
      {...props}
    >
      <span className="absolute end-2 flex size-4 items-center justify-center">
        <S.ItemIndicator>
          <CheckIcon />
        </S.ItemIndicator>
      </span>
      <S.ItemText>{children}</S.ItemText>
    </S.Item>
  );
}
