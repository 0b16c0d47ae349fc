// The promo card's bee, on the light vector player (no expressions, so nothing is evaluated as code).
// Loaded on first use as a file of its own. Its box says where it stands in data-state: "loading",
// "playing" or "rest" (played through, or still), which is when a pointer enter plays it again.
import { useEffect, useRef } from "react";
import lottie, { type AnimationItem } from "lottie-web/build/player/lottie_light";
import bee from "./bee.json";

export default function BeeAnimation({ still, replay }: { still: boolean; replay: number }) {
  const box = useRef<HTMLDivElement>(null);
  const anim = useRef<AnimationItem | null>(null);
  // Neither loading nor playing: a replay may start it again.
  const idle = useRef(false);

  const mark = (state: "loading" | "playing" | "rest") => box.current?.setAttribute("data-state", state);

  useEffect(() => {
    if (!box.current) return;
    idle.current = false;
    mark("loading");
    const a = lottie.loadAnimation({
      container: box.current,
      renderer: "svg",
      loop: false,
      autoplay: false,
      animationData: structuredClone(bee),
    });
    anim.current = a;
    const ready = () => {
      if (still) {
        // At rest: the last frame, where the bee has arrived.
        a.goToAndStop(bee.op - 1, true);
        idle.current = true;
        mark("rest");
      } else {
        mark("playing");
        a.play();
      }
    };
    const offDone = a.addEventListener("complete", () => {
      idle.current = true;
      mark("rest");
    });
    if (a.isLoaded) ready();
    const offLoaded = a.addEventListener("DOMLoaded", ready);
    return () => {
      offDone();
      offLoaded();
      a.destroy();
      anim.current = null;
    };
  }, [still]);

  useEffect(() => {
    const a = anim.current;
    if (!replay || still || !a || !idle.current) return;
    idle.current = false;
    mark("playing");
    a.goToAndPlay(0, true);
  }, [replay, still]);

  return <div ref={box} className="size-full" aria-hidden="true" data-testid="bee" data-state="loading" />;
}
