// The fake native side that the browser tests put in place of the shell's bridge (window.__nuvra).
// Nothing of it is in the bundle. Answers come from the records and error texts of the native side;
// a command named in `deferred` waits until the test resolves or rejects it, in any order; an answer
// may depend on one argument.

export const records = {
  app_version: "0.4.4",
  list_instances: [
    { id: 1, name: "Survival", game: "1.21.1", loader: "fabric", loader_version: "0.16.9", dir: "/data/instances/Survival",
      created_at: 1733000000, last_played: 1734000000 },
    { id: 2, name: "Vanilla", game: "1.20.4", loader: "vanilla", loader_version: null, dir: "/data/instances/Vanilla",
      created_at: 1732000000, last_played: null },
  ],
  get_settings: { fullscreen: false, width: 854, height: 480, memoryMb: 2048, javaArgs: "", envVars: "", javaPaths: {},
    analytics: true, closeGameOnExit: false },
  store_stats: { files: 0, bytes: 0, root: "/data/store" },
  list_accounts: [{ username: "Steve", uuid: "8667ba71b85a4004af54457a9734eed7", origin: "offline", server: null, expires_at: null }],
  ensure_starter_account: null,
  nuvra_account: null,
  track_event: null,
  system_memory_mb: 16384,
};

export const errors = {
  delete_instance: "no instance with id 9",
  create_instance: "an instance needs a name",
  launch: "a game is already running",
  open_url: "refusing to open a file link",
  rename_offline_account: "A name is 3 to 16 characters.",
  world_datapacks: "Minecraft 1.12.2 does not support datapacks",
};

// Runs in the page before its scripts (page.addInitScript); `window.__fake` is the test's handle.
export function installFakeShell({ answers, deferred }) {
  const listeners = new Map();
  const pending = new Map();
  const calls = [];
  let next = 1;
  const table = Object.assign({}, answers);
  window.__fake = {
    calls,
    pending: () => [...pending.keys()],
    resolve(id, value) {
      pending.get(id).resolve(value);
      pending.delete(id);
    },
    reject(id, text) {
      pending.get(id).reject(text);
      pending.delete(id);
    },
    // Changes what a command answers from now on.
    answer(name, value) {
      table[name] = value;
    },
    emit(name, payload) {
      for (const fn of [...(listeners.get(name) ?? [])]) fn(payload);
    },
  };
  window.__nuvra = Object.freeze({
    invoke(name, args) {
      const id = next++;
      calls.push({ id, name, args });
      if (deferred.includes(name)) return new Promise((resolve, reject) => pending.set(id, { resolve, reject, name }));
      let a = table[name];
      // { byArg, values }: the answer picked by one argument's value (null for others).
      if (a && typeof a === "object" && "byArg" in a) a = a.values[args[a.byArg]] ?? null;
      if (a && typeof a === "object" && "error" in a) return Promise.reject(a.error);
      if (!(name in table)) return Promise.reject(`Command ${name} not found`);
      return Promise.resolve(a);
    },
    listen(name, fn) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(fn);
      return () => listeners.get(name).delete(fn);
    },
  });
}
