// The promo card's bee, on the light vector player (no expressions, so nothing is evaluated as code).
// Loaded on first use as a file of its own.
import { useEffect, useRef } from "react";
import lottie, { type AnimationItem } from "lottie-web/build/player/lottie_light";
import bee from "./bee.json";

export default function BeeAnimation({ still, replay }: { still: boolean; replay: number }) {
  const box = useRef<HTMLDivElement>(null);
  const anim = useRef<AnimationItem | null>(null);
  // Neither loading nor playing: a replay may start it again.
  const idle = useRef(false);

  useEffect(() => {
    if (!box.current) return;
    idle.current = false;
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
      } else {
        a.play();
      }
    };
    const offDone = a.addEventListener("complete", () => (idle.current = true));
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
    a.goToAndPlay(0, true);
  }, [replay, still]);

  return <div ref={box} className="size-full" aria-hidden="true" data-testid="bee" />;
}
