// Screens past the first view come in chunks of their own: the first paint waits only for the home
// page's code, and the frame fetches the rest just after it, so a later switch finds it loaded and
// draws at once, without a fallback frame.
import { use, type ComponentType } from "react";

export type LazyPart<P> = ComponentType<P> & { preload: () => Promise<unknown> };

export function lazyPart<P extends object>(load: () => Promise<ComponentType<P>>): LazyPart<P> {
  let loaded: ComponentType<P> | undefined;
  let pending: Promise<ComponentType<P>> | undefined;
  const preload = () =>
    (pending ??= load().then(
      (c) => (loaded = c),
      (e) => {
        // A chunk that failed to come is asked for again next time.
        pending = undefined;
        throw e;
      },
    ));
  function Part(props: P) {
    const Loaded = loaded ?? use(preload());
    return <Loaded {...props} />;
  }
  return Object.assign(Part, { preload });
}
