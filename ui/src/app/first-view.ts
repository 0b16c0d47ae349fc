// When the first view is on screen. Work that the first frame does not draw waits for it, so that
// frame is painted as soon as its own code and fonts have come.
import { useEffect, useState } from "react";

// Settles once the coming frame has been drawn (in a task after it).
export const afterFrame = () => new Promise<void>((resolve) => requestAnimationFrame(() => setTimeout(resolve)));

let firstView: Promise<void> | undefined;
let firstViewDone = false;

// Settles once the first view is on screen: a frame after the first call, the fonts that frame asked
// for, and the frame drawn with them. What the first view can do without (later screens, the promo's
// animation) waits for this, so its code and fonts do not queue behind other chunks.
export function afterFirstView(): Promise<void> {
  return (firstView ??= afterFrame()
    .then(() => document.fonts?.ready)
    .then(afterFrame, afterFrame)
    .then(() => void (firstViewDone = true)));
}

// False until `afterFirstView` has settled.
export function useAfterFirstView(): boolean {
  const [done, setDone] = useState(firstViewDone);
  useEffect(() => {
    if (done) return;
    let live = true;
    void afterFirstView().then(() => live && setDone(true));
    return () => {
      live = false;
    };
  }, [done]);
  return done;
}
