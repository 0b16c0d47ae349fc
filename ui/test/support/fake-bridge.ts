// The fake native side of the unit tests: answers from a table (an Error rejects with its message), or,
// for a command named in `deferred`, a promise the test settles later, in any order.
import type { Bridge } from "../../src/lib/shell";

export interface Call {
  name: string;
  args: Record<string, unknown>;
}

interface Pending extends Call {
  resolve: (v: unknown) => void;
  reject: (e: unknown) => void;
}

export function fakeBridge(answers: Record<string, unknown> = {}, deferred: string[] = []) {
  const calls: Call[] = [];
  const pending: Pending[] = [];
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const table = { ...answers };
  const bridge: Bridge = {
    invoke(name, args) {
      calls.push({ name, args });
      if (deferred.includes(name)) return new Promise((resolve, reject) => pending.push({ name, args, resolve, reject }));
      const a = table[name];
      if (a instanceof Error) return Promise.reject(a.message);
      if (typeof a === "function") return Promise.resolve((a as (args: unknown) => unknown)(args));
      return Promise.resolve(a ?? null);
    },
    listen(name, fn) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name)!.add(fn);
      return () => listeners.get(name)!.delete(fn);
    },
  };
  window.__nuvra = bridge;
  // The oldest waiting call of that name (and matching args, when given).
  const take = (name: string, match?: (args: Record<string, unknown>) => boolean) => {
    const i = pending.findIndex((p) => p.name === name && (!match || match(p.args)));
    if (i < 0) throw new Error(`no pending ${name}`);
    return pending.splice(i, 1)[0];
  };
  return {
    calls,
    table,
    names: () => calls.map((c) => c.name),
    waiting: () => pending.map((p) => p.name),
    resolve: (name: string, value: unknown, match?: (args: Record<string, unknown>) => boolean) =>
      take(name, match).resolve(value),
    reject: (name: string, text: string, match?: (args: Record<string, unknown>) => boolean) =>
      take(name, match).reject(text),
    emit: (name: string, payload: unknown) => listeners.get(name)?.forEach((fn) => fn(payload)),
  };
}
