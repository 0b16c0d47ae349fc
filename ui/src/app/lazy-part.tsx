// Screens past the first view come in chunks of their own: the first paint waits only for the home
// page's code, and the frame fetches the rest once that view is on screen, so a later switch finds it
// loaded and draws at once, without a fallback frame.
import { use, useSyncExternalStore, type ComponentType } from "react";

export type LazyPart<P> = ComponentType<P> & {
  preload: () => Promise<unknown>;
  // Whether the chunk has come, without asking for it: a part that is not needed yet (a closed dialog)
  // is drawn only from then on, so the first view never waits for its code.
  useLoaded: () => boolean;
};

export function lazyPart<P extends object>(load: () => Promise<ComponentType<P>>): LazyPart<P> {
  let loaded: ComponentType<P> | undefined;
  let pending: Promise<ComponentType<P>> | undefined;
  const listeners = new Set<() => void>();
  const preload = () =>
    (pending ??= load().then(
      (c) => {
        loaded = c;
        listeners.forEach((l) => l());
        return c;
      },
      (e) => {
        // A chunk that failed to come is asked for again next time.
        pending = undefined;
        throw e;
      },
    ));
  const subscribe = (l: () => void) => {
    listeners.add(l);
    return () => void listeners.delete(l);
  };
  const isLoaded = () => loaded !== undefined;
  function Part(props: P) {
    const Loaded = loaded ?? use(preload());
    return <Loaded {...props} />;
  }
  return Object.assign(Part, { preload, useLoaded: () => useSyncExternalStore(subscribe, isLoaded) });
}
