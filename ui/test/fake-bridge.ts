// A fake of the shell's bridge for the screen tests: answers from a table (an Error entry rejects with
// its message), calls of the names in `deferred` wait until the test settles them, and events are
// emitted by hand.
import { afterEach, beforeEach, vi } from "vitest";
import { act, cleanup } from "@testing-library/react";
import { setLanguage, setupLanguage } from "../src/lib/i18n";
import type { Bridge } from "../src/lib/shell";

export interface Call {
  name: string;
  args: Record<string, unknown>;
  resolve: (v: unknown) => void;
  reject: (text: string) => void;
}

export function fakeBridge(answers: Record<string, unknown> = {}, deferred: string[] = []) {
  const calls: Call[] = [];
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const table = { ...answers };
  const bridge: Bridge = {
    invoke(name, args) {
      return new Promise((resolve, reject) => {
        calls.push({ name, args, resolve, reject });
        if (deferred.includes(name)) return;
        const a = table[name];
        if (a instanceof Error) reject(a.message);
        else if (!(name in table)) reject(`Command ${name} not found`);
        else resolve(a);
      });
    },
    listen(name, fn) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name)!.add(fn);
      return () => listeners.get(name)!.delete(fn);
    },
  };
  window.__nuvra = bridge;
  return {
    calls,
    table,
    named: (name: string) => calls.filter((c) => c.name === name),
    listening: () => [...listeners.entries()].filter(([, s]) => s.size > 0).map(([n]) => n),
    emit: (name: string, payload: unknown) => listeners.get(name)?.forEach((fn) => fn(payload)),
  };
}

// Lets every answer already given travel through the client's promise chains.
export const settle = () =>
  act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });

// Each screen test starts in English with empty storage and ends with no bridge and real timers.
export function screenTests() {
  beforeEach(() => {
    // Radix measures its sliders and scroll areas; jsdom has no ResizeObserver.
    globalThis.ResizeObserver ??= class {
      observe() {}
      unobserve() {}
      disconnect() {}
    } as unknown as typeof ResizeObserver;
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
