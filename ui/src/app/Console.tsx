// The game's output under the main area; follows its end marker as lines arrive. A plain scrolling
// box: the console redraws every frame while a game is chatty, and the custom scroll area would
// re-measure its content on each of them.
import { useEffect, useRef } from "react";

export function Console({ lines }: { lines: string[] }) {
  const end = useRef<HTMLDivElement>(null);
  useEffect(() => {
    end.current?.scrollIntoView({ behavior: "smooth", block: "end" });
  }, [lines]);
  return (
    <div className="h-56 shrink-0 overflow-y-auto border-t bg-muted/40" data-testid="console">
      <div dir="ltr" className="p-3 font-mono text-[11px] leading-snug whitespace-pre-wrap break-all" data-testid="console-lines">
        {lines.join("\n")}
      </div>
      <div ref={end} data-testid="console-end" />
    </div>
  );
}
