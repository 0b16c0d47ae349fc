// How the dialog writes settings: one save at a time, the latest record waiting behind it, and the
// number fields' reading of what was typed.
import type { Settings } from "../../lib/records";
import { errorText } from "../../lib/shell";

// The native side keeps these as unsigned 32-bit numbers.
const MAX_WHOLE = 4_294_967_295;

// A whole number from 1 to 2^32 − 1 as typed, else the fallback. Anything else ("", "0", "-5", "2.5",
// "abc") would be refused by the native side and make every later save of the record fail with it.
export function wholeOr(text: string, fallback: number): number {
  const t = text.trim();
  if (!/^[0-9]+$/.test(t)) return fallback;
  const n = Number(t);
  return n >= 1 && n <= MAX_WHOLE ? n : fallback;
}

export const FALLBACK = { width: 854, height: 480, memoryMb: 2048 } as const;

// Sends records to `save` so that two saves never run at once: while one runs, a newer record
// replaces the one waiting, and is sent when the running save ends. The file thus ends with the last
// record pushed. `settled` hears each save's outcome: null on success, the error text on failure.
export function saveQueue(save: (s: Settings) => Promise<unknown>, settled: (error: string | null) => void) {
  let running = false;
  let waiting: Settings | null = null;

  const send = (record: Settings) => {
    running = true;
    save(record).then(
      () => finish(null),
      (e) => finish(errorText(e)),
    );
  };
  const finish = (error: string | null) => {
    running = false;
    settled(error);
    const next = waiting;
    waiting = null;
    if (next) send(next);
  };

  return {
    push(record: Settings) {
      if (running) waiting = record;
      else send(record);
    },
  };
}
