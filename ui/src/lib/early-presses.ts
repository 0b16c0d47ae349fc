// Presses made before the frame takes input. The window shows before the interface code has run, so
// a quick first press is made on an empty window: the entry page's inline script keeps each press
// (where it went down and came up, and the how-many-th in a row it was), and the frame, once it takes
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
  // The window's inner size when the press went down (when the page got it): a press is aimed at
  // the window as it then stood.
  size: [width: number, height: number];
}

declare global {
  interface Window {
    // Hands the kept presses over: the frame takes input from now on. A press made before that still
    // comes to `late` once it is up (one still held, or one the web view hands over late).
    __nuvraEarlyPresses?: (late?: (press: Press) => void) => Press[];
  }
}

// More presses than a hand makes while any window opens; the bound only caps what is held.
const KEPT = 256;
// How far a press may travel before its release and still be a click rather than a drag.
const SLOP_PX = 4;
const CONTROL = "button, a, input, select, textarea, [role=button]";

// The inline script's half: from now on, a press made before the frame takes input is kept from the
// page, wherever it lands. The web view hands presses over one at a time, each once the page has
// taken the one before, so a press made on the empty window may reach the page only after the frame
// has been drawn, or even after it took input: it is told by the time it was made (its event's
// time), not by when it comes.
export function keepEarlyPresses(): void {
  const kept: Press[] = [];
  let takenAt = Infinity;
  let late: ((press: Press) => void) | undefined;
  // The press under way, and whether it was made before the frame took input.
  let current: Press | undefined;
  let early = false;
  const left = (e: MouseEvent) => e.isTrusted && e.button === 0;
  // An event time of another clock (a display server's that has wrapped around) is no early press.
  const before = (e: Event) => e.timeStamp >= 0 && e.timeStamp < takenAt;
  const stop = (e: Event) => {
    e.stopImmediatePropagation();
    // Not the pointer's own press: cancelling it would cancel the mouse press that follows.
    if (e.cancelable && e.type !== "pointerdown") e.preventDefault();
  };
  const down = (e: MouseEvent) => {
    if (!left(e)) return;
    early = e.type === "pointerdown" ? before(e) : early || before(e);
    if (!early) return;
    stop(e);
    if (e.type !== "mousedown") return;
    current = { x: e.clientX, y: e.clientY, count: e.detail, up: null, size: [innerWidth, innerHeight] };
    if (!late && kept.length < KEPT) kept.push(current);
  };
  const up = (e: MouseEvent) => {
    if (!left(e) || !early) return;
    stop(e);
    if (e.type !== "mouseup" || !current || current.up) return;
    current.up = [e.clientX, e.clientY];
    // Once the frame takes input, a press is given as soon as it has come up.
    if (late) late(current);
  };
  // The click (and double click) an early press makes where it comes up; one from the keyboard has
  // no press count and passes.
  const click = (e: MouseEvent) => {
    if (early && left(e) && e.detail > 0) stop(e);
  };
  for (const type of ["pointerdown", "mousedown"]) window.addEventListener(type, down as EventListener, true);
  for (const type of ["pointerup", "mouseup"]) window.addEventListener(type, up as EventListener, true);
  for (const type of ["click", "dblclick"]) window.addEventListener(type, click as EventListener, true);
  window.__nuvraEarlyPresses = (give) => {
    window.__nuvraEarlyPresses = () => [];
    takenAt = performance.now();
    late = give ?? (() => {});
    const given = kept.splice(0);
    // A press still held comes up later and is given then; the next press cancels it (its release
    // was not seen).
    if (given.length > 0 && !given[given.length - 1].up) given.pop();
    return given;
  };
}

// The frame's half, once it takes input: each kept press goes to the steady element at its point, or
// nowhere; a drag was never a click. One press a task, as live presses come: each meets the frame as
// the one before left it (two presses on the theme button step the theme twice). Settles once the
// kept presses are given (a press still held is given when it comes up). Hands over once: a later
// call gets the same promise.
let handedOver: Promise<void> | undefined;
export function deliverEarlyPresses(): Promise<void> {
  return (handedOver ??= new Promise((given) => {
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
  }));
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
