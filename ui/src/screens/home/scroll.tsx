// The two buttons that move a sideways row by a fixed step, left and right on the screen whatever
// the writing direction; each chevron points where its button moves the row.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type RefObject } from "react";
import { ChevronLeftIcon, ChevronRightIcon } from "lucide-react";
import { Button } from "../../components/ui";
import { directionOf, useLanguage } from "../../lib/i18n";

// A sideways row that keeps to its start edge: when the writing direction flips, it goes back there
// (the offset it had counts from the other edge now and would open the row at its end, its first
// card cut), and a row standing at its start stays there when it changes width, as the web view keeps
// a right-to-left row's offset from its left edge. `attach` goes on the row; `row` is for its buttons.
export function useSidewaysRow() {
  const row = useRef<HTMLDivElement | null>(null);
  const [element, setElement] = useState<HTMLDivElement | null>(null);
  const attach = useCallback((el: HTMLDivElement | null) => {
    row.current = el;
    setElement(el);
  }, []);
  const direction = directionOf(useLanguage().language);
  useLayoutEffect(() => {
    if (element) element.scrollLeft = 0;
  }, [direction, element]);
  useEffect(() => {
    if (!element) return;
    let atStart = true;
    let width = element.clientWidth;
    // A new width moves the offset of a right-to-left row by itself: whichever of the resize and the
    // scroll it causes is seen first puts a row that stood at its start back there.
    const resized = () => {
      if (element.clientWidth === width) return false;
      width = element.clientWidth;
      if (atStart) element.scrollLeft = 0;
      return true;
    };
    const onScroll = () => {
      if (!resized()) atStart = Math.abs(element.scrollLeft) < 1;
    };
    const observer = new ResizeObserver(resized);
    element.addEventListener("scroll", onScroll, { passive: true });
    observer.observe(element);
    return () => {
      element.removeEventListener("scroll", onScroll);
      observer.disconnect();
    };
  }, [element]);
  return { row, attach };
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
