// The game's output under the main area; follows its end as lines arrive.
import { useEffect, useRef } from "react";
import { ScrollArea } from "../components/ui";

export function Console({ lines }: { lines: string[] }) {
  const end = useRef<HTMLDivElement>(null);
  useEffect(() => {
    end.current?.scrollIntoView({ behavior: "smooth", block: "end" });
  }, [lines]);
  return (
    <ScrollArea className="h-56 shrink-0 border-t bg-muted/40" data-testid="console">
      <div dir="ltr" className="p-3 font-mono text-[11px] leading-snug whitespace-pre-wrap break-all" data-testid="console-lines">
        {lines.join("\n")}
      </div>
      <div ref={end} data-testid="console-end" />
    </ScrollArea>
  );
}
