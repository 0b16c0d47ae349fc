// Presses made before the frame takes input. The window shows before the interface code has run, so
// a quick first press lands on an empty page: the entry page's inline script keeps each press (where
// it went down and came up, and the how-many-th in a row it was), and the frame, once it takes
// input, gives a press only to what the user could have aimed at: an element marked `data-steady`,
// which stands in the same place and does the same thing before and after the native side's data
// arrives (the sidebar's buttons, the title bar and its window buttons). The first layout has no
// instances, accounts or servers yet, so anything else there is not what will stand there a moment
// later: a press on it is dropped, and so is a drag. A double press on the title bar's free area
// stays a double press.
//
//   data-steady="click"      a control: each kept press becomes a click on it
//   data-steady="title-bar"  the free area of the title bar: a second press in a row maximises, as
//                            it does there live; a single press would have moved the window, too late

interface Press {
  x: number;
  y: number;
  // The press's place in a run of presses (the browser's click count): 2 for the second of a double.
  count: number;
  up: [x: number, y: number] | null;
  // The window's inner size when it went down: a press is aimed at the window as it then stood.
  size: [width: number, height: number];
}

declare global {
  interface Window {
    // Hands the kept presses over and stops keeping; a press still held by then goes to `late` once
    // it comes up.
    __nuvraEarlyPresses?: (late?: (press: Press) => void) => Press[];
  }
}

// More presses than a hand makes while any window opens; the bound only caps what is held.
const KEPT = 256;
// How far a press may travel before its release and still be a click rather than a drag.
const SLOP_PX = 4;
const CONTROL = "button, a, input, select, textarea, [role=button]";

// The inline script's half: from now until the frame takes them, presses on the empty page are kept.
// A press on what the frame has already drawn reaches it as usual, and is not kept too.
export function keepEarlyPresses(): void {
  const kept: Press[] = [];
  const onFrame = (e: MouseEvent) => !!(e.target as Element | null)?.closest?.("#root > *");
  const left = (e: MouseEvent) => e.isTrusted && e.button === 0;
  const down = (e: MouseEvent) => {
    if (!left(e) || onFrame(e) || kept.length >= KEPT) return;
    kept.push({ x: e.clientX, y: e.clientY, count: e.detail, up: null, size: [innerWidth, innerHeight] });
  };
  const up = (e: MouseEvent) => {
    const last = kept[kept.length - 1];
    if (left(e) && last && !last.up) last.up = [e.clientX, e.clientY];
  };
  window.addEventListener("mousedown", down, true);
  window.addEventListener("mouseup", up, true);
  window.__nuvraEarlyPresses = (late) => {
    window.removeEventListener("mousedown", down, true);
    window.removeEventListener("mouseup", up, true);
    window.__nuvraEarlyPresses = () => [];
    const given = kept.splice(0);
    // A press that went down on the empty page and comes up on the frame makes no click there (the
    // browser gives it to what both points share, above the frame), so it is finished here. The next
    // press cancels it: its release was not seen.
    const held = given[given.length - 1];
    if (held && !held.up && late) {
      given.pop();
      const stop = () => {
        window.removeEventListener("mouseup", release, true);
        window.removeEventListener("mousedown", stop, true);
      };
      const release = (e: MouseEvent) => {
        if (!left(e)) return;
        stop();
        late({ ...held, up: [e.clientX, e.clientY] });
      };
      window.addEventListener("mouseup", release, true);
      window.addEventListener("mousedown", stop, true);
    }
    return given;
  };
}

// The frame's half, once it takes input: each kept press goes to the steady element at its point, or
// nowhere; a drag was never a click. One press a task, as live presses come: each meets the frame as
// the one before left it (two presses on the theme button step the theme twice). Settles once the
// kept presses are given (a press still held is given when it comes up).
export function deliverEarlyPresses(): Promise<void> {
  return new Promise((given) => {
    const queue: Press[] = [];
    let busy = false;
    const next = () => {
      const press = queue.shift();
      busy = !!press;
      if (!press) return given();
      deliver(press);
      setTimeout(next, 0);
    };
    const add = (presses: Press[]) => {
      queue.push(...presses);
      if (!busy) next();
    };
    add(window.__nuvraEarlyPresses?.((press) => add([press])) ?? []);
  });
}

function deliver({ x, y, count, up, size }: Press): void {
  if (!up || Math.hypot(up[0] - x, up[1] - y) > SLOP_PX) return;
  // An earlier press maximised or restored the window: what stood at this point has moved.
  if (size[0] !== innerWidth || size[1] !== innerHeight) return;
  const at = document.elementFromPoint(x, y);
  const steady = at?.closest<HTMLElement>("[data-steady]");
  if (!at || !steady) return;
  // A control that only data brings (Stop, the console toggle) inside a steady area is not steady.
  const control = at.closest(CONTROL);
  if (control && control !== steady) return;
  const init = { bubbles: true, cancelable: true, composed: true, clientX: x, clientY: y, button: 0, detail: count, view: window };
  if (steady.dataset.steady === "click") {
    at.dispatchEvent(new MouseEvent("click", init));
  } else if (steady.dataset.steady === "title-bar" && count === 2) {
    // The whole second press of a double, as the title bar sees it live.
    for (const type of ["mousedown", "mouseup", "click"]) at.dispatchEvent(new MouseEvent(type, init));
  }
}
