// Presses made before the frame takes input. The window shows before the interface code has run,
// so a quick first click would land on an empty page and vanish: the entry page's inline script
// keeps such clicks, and the frame, once it takes input, gives each to what stands at its point.

type Point = [x: number, y: number];

declare global {
  interface Window {
    __nuvraEarlyPresses?: () => Point[];
  }
}

// The inline script's half: from now until the frame takes them, clicks are kept.
export function keepEarlyPresses(): void {
  const kept: Point[] = [];
  const keep = (e: MouseEvent) => void (e.isTrusted && kept.length < 8 && kept.push([e.clientX, e.clientY]));
  window.addEventListener("click", keep, true);
  window.__nuvraEarlyPresses = () => {
    window.removeEventListener("click", keep, true);
    window.__nuvraEarlyPresses = () => [];
    return kept.splice(0);
  };
}

// The frame's half, once it takes input: the clicks kept so far go to what now stands at their
// points; later ones reach the page as usual.
export function deliverEarlyPresses(): void {
  for (const [x, y] of window.__nuvraEarlyPresses?.() ?? []) {
    const init = { bubbles: true, cancelable: true, composed: true, clientX: x, clientY: y, button: 0, view: window };
    document.elementFromPoint(x, y)?.dispatchEvent(new MouseEvent("click", init));
  }
}
