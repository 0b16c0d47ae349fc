// The web-view shell's bridge: invoke a command by name with one JSON object, listen to an event by
// name. The shell installs `window.__nuvra` before the page's own scripts run; tests put a fake there.

export type Unlisten = () => void;

export interface Bridge {
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  listen(name: string, handler: (payload: unknown) => void): Unlisten;
}

declare global {
  interface Window {
    __nuvra?: Bridge;
  }
}

export const UNREACHABLE = "the native side is not reachable";

function bridge(): Bridge | undefined {
  return typeof window === "undefined" ? undefined : window.__nuvra;
}

// A rejected command gives the native error text as a string, whatever the bridge rejected with.
export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e && typeof e === "object" && "message" in e) return String((e as { message: unknown }).message);
  return String(e);
}

export async function invoke<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = bridge();
  if (!b) throw UNREACHABLE;
  try {
    const v = await b.invoke(name, args);
    return (v === undefined ? null : v) as T;
  } catch (e) {
    throw errorText(e);
  }
}

// Subscribes `handler` to the payloads of one event; the returned function ends the subscription and
// never throws (also when the page is going away).
export async function listen<T>(name: string, handler: (payload: T) => void): Promise<Unlisten> {
  const b = bridge();
  if (!b) return () => {};
  const off = b.listen(name, (payload) => handler(payload as T));
  return () => {
    try {
      off();
    } catch {
      // The page is unloading or the bridge is gone: nothing left to end.
    }
  };
}

// The shell's current window, for the title bar's own controls.
export interface ShellWindow {
  minimize(): Promise<void>;
  toggleMaximize(): Promise<void>;
  isMaximized(): Promise<boolean>;
  close(): Promise<void>;
  startDragging(): Promise<void>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, unknown> };
  }
}

const windowCall = <T>(command: string) => () => invoke<T>(`plugin:window|${command}`);

const currentWindow: ShellWindow = {
  minimize: windowCall<void>("minimize"),
  toggleMaximize: windowCall<void>("toggle_maximize"),
  isMaximized: async () => (await windowCall<boolean>("is_maximized")()) === true,
  close: windowCall<void>("close"),
  startDragging: windowCall<void>("start_dragging"),
};

// The handle of the window the page runs in, or null outside the shell (a browser, the test pages):
// only the shell's web view carries its message handler next to the bridge.
export function shellWindow(): ShellWindow | null {
  if (typeof window === "undefined" || !bridge()) return null;
  return window.webkit?.messageHandlers?.nuvra ? currentWindow : null;
}
