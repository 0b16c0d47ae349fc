// The fake native side of the unit tests. An answer comes from the table: a value resolves, an Error
// rejects with its message, a function is called with the arguments (what it returns resolves, what
// it throws rejects). A name missing from the table rejects as the shell does ("Command … not found").
// Calls of the names in `deferred` wait until the test settles them, in any order, through the call
// itself or `resolve`/`reject` by name; events are emitted by hand.
import { afterEach, beforeEach, vi } from "vitest";
import { act, cleanup } from "@testing-library/react";
import { setLanguage, setupLanguage } from "../../src/lib/i18n";
import type { Bridge } from "../../src/lib/shell";

export interface Call {
  name: string;
  args: Record<string, unknown>;
  // Settle this call (once it is settled, later settles do nothing).
  resolve: (v: unknown) => void;
  reject: (text: unknown) => void;
}

type Match = (args: Record<string, unknown>) => boolean;

export function fakeBridge(answers: Record<string, unknown> = {}, deferred: string[] = []) {
  const calls: Call[] = [];
  const pending: Call[] = [];
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const table = { ...answers };
  const drop = (call: Call) => {
    const i = pending.indexOf(call);
    if (i >= 0) pending.splice(i, 1);
  };
  const answer = (name: string, args: Record<string, unknown>): unknown => {
    if (!(name in table)) throw `Command ${name} not found`;
    const a = table[name];
    if (a instanceof Error) throw a.message;
    if (typeof a === "function") {
      try {
        return (a as (args: Record<string, unknown>) => unknown)(args);
      } catch (e) {
        throw e instanceof Error ? e.message : e;
      }
    }
    return a;
  };
  const bridge: Bridge = {
    invoke(name, args) {
      return new Promise((resolve, reject) => {
        // Settling is not enumerable, so a test compares the calls as plain { name, args }.
        const call = { name, args } as Call;
        Object.defineProperties(call, {
          resolve: {
            value: (v: unknown) => {
              drop(call);
              resolve(v);
            },
          },
          reject: {
            value: (e: unknown) => {
              drop(call);
              reject(e);
            },
          },
        });
        calls.push(call);
        if (deferred.includes(name)) {
          pending.push(call);
          return;
        }
        try {
          resolve(answer(name, args));
        } catch (e) {
          reject(e);
        }
      });
    },
    listen(name, fn) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name)!.add(fn);
      return () => listeners.get(name)!.delete(fn);
    },
  };
  window.__nuvra = bridge;
  // The oldest waiting call of that name (and matching args, when given).
  const take = (name: string, match?: Match) => {
    const c = pending.find((p) => p.name === name && (!match || match(p.args)));
    if (!c) throw new Error(`no pending ${name}`);
    return c;
  };
  return {
    calls,
    table,
    named: (name: string) => calls.filter((c) => c.name === name),
    names: () => calls.map((c) => c.name),
    waiting: () => pending.map((p) => p.name),
    listening: () => [...listeners.entries()].filter(([, s]) => s.size > 0).map(([n]) => n),
    resolve: (name: string, value: unknown, match?: Match) => take(name, match).resolve(value),
    reject: (name: string, text: string, match?: Match) => take(name, match).reject(text),
    emit: (name: string, payload: unknown) => listeners.get(name)?.forEach((fn) => fn(payload)),
  };
}

// Lets every answer already given travel through the client's promise chains.
export const settle = () =>
  act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });

// Radix measures its sliders and scroll areas, the home strips their width; jsdom has no
// ResizeObserver.
export function stubResizeObserver() {
  globalThis.ResizeObserver ??= class {
    observe() {}
    unobserve() {}
    disconnect() {}
  } as unknown as typeof ResizeObserver;
}

// Each screen test starts in English with empty storage and ends with no bridge and real timers.
export function screenTests() {
  beforeEach(() => {
    stubResizeObserver();
    localStorage.clear();
    setupLanguage();
    setLanguage("en");
  });
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
    delete window.__nuvra;
  });
}
