// The two buttons that move a sideways row by a fixed step, left and right on the screen whatever
// the writing direction; each chevron points where its button moves the row.
import { useLayoutEffect, useRef, type RefObject } from "react";
import { ChevronLeftIcon, ChevronRightIcon } from "lucide-react";
import { Button } from "../../components/ui";
import { directionOf, useLanguage } from "../../lib/i18n";

// The element of a sideways row. When the writing direction flips, the row goes back to its start
// edge: the offset it had counts from the other edge now and would open the row at its end, with
// its first card cut.
export function useSidewaysRow() {
  const row = useRef<HTMLDivElement>(null);
  const direction = directionOf(useLanguage().language);
  useLayoutEffect(() => {
    row.current?.scrollTo({ left: 0, behavior: "instant" });
  }, [direction]);
  return row;
}

export function ScrollButtons({
  row,
  step,
  labels,
}: {
  row: RefObject<HTMLDivElement | null>;
  step: number;
  labels?: [string, string];
}) {
  const by = (left: number) => row.current?.scrollBy({ left, behavior: "smooth" });
  // The pair stands at the far end of its row; inside, left stays left.
  return (
    <div className="ms-auto flex gap-1.5" data-testid="scroll-buttons">
      <div className="flex gap-1.5" dir="ltr">
        <Button variant="outline" size="icon-sm" aria-label={labels?.[0]} title={labels?.[0]} onClick={() => by(-step)} data-testid="scroll-left">
          <ChevronLeftIcon />
        </Button>
        <Button variant="outline" size="icon-sm" aria-label={labels?.[1]} title={labels?.[1]} onClick={() => by(step)} data-testid="scroll-right">
          <ChevronRightIcon />
        </Button>
      </div>
    </div>
  );
}
