// A stand-in for the shell's bridge in jsdom: answers computed by the test (a thrown value rejects),
// or left open for the test to settle through `calls`.
export function fakeBridge(answers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const calls: { name: string; args: Record<string, unknown>; resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = [];
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  window.__nuvra = {
    invoke(name, args) {
      return new Promise((resolve, reject) => {
        calls.push({ name, args, resolve, reject });
        if (name in answers) {
          try {
            resolve(answers[name](args));
          } catch (e) {
            reject(e);
          }
        }
      });
    },
    listen(name, fn) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name)!.add(fn);
      return () => listeners.get(name)!.delete(fn);
    },
  };
  const emit = (name: string, payload: unknown) => listeners.get(name)?.forEach((fn) => fn(payload));
  return { calls, emit };
}

