import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { execFileSync } from "node:child_process";
import { ApiClient, ApiEvents, formatBytes } from "../src/lib/api";
import type { Bridge } from "../src/lib/shell";
import type { ModrinthVersion, Settings, Spec } from "../src/lib/records";

// A transport that records every invocation and answers from a table (an Error entry rejects).
function recording(answers: Record<string, unknown> = {}) {
  const calls: { name: string; args: Record<string, unknown> }[] = [];
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  const bridge: Bridge = {
    invoke(name, args) {
      calls.push({ name, args });
      const a = answers[name];
      return a instanceof Error ? Promise.reject(a.message) : Promise.resolve(a);
    },
    listen(name, fn) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name)!.add(fn);
      return () => listeners.get(name)!.delete(fn);
    },
  };
  window.__nuvra = bridge;
  const emit = (name: string, payload: unknown) => listeners.get(name)?.forEach((fn) => fn(payload));
  return { calls, emit, listeners };
}

afterEach(() => {
  delete window.__nuvra;
});

const spec: Spec = { game: "1.21.1", loader: "fabric", loader_version: null, name: "Main" };
const plan = [{ id: "v1" } as ModrinthVersion];
const settings = { memoryMb: 2048 } as Settings;

// Every method with every parameter given: the command and its argument keys in table order.
const everyCall: [string, () => Promise<unknown>, string, Record<string, unknown>][] = [
  ["listVersions", () => ApiClient.listVersions(), "list_versions", {}],
  ["listLoaders", () => ApiClient.listLoaders("fabric", "1.21.1"), "list_loaders", { kind: "fabric", game: "1.21.1" }],
  ["storeStats", () => ApiClient.storeStats(), "store_stats", {}],
  ["listJava", () => ApiClient.listJava(), "list_java", {}],
  ["install", () => ApiClient.install(spec), "install", { spec }],
  ["trackEvent", () => ApiClient.trackEvent("app_start", { a: 1 }), "track_event", { name: "app_start", data: { a: 1 } }],
  ["appVersion", () => ApiClient.appVersion(), "app_version", {}],
  ["stopGame", () => ApiClient.stopGame(), "stop_game", {}],
  ["gameRunning", () => ApiClient.gameRunning(), "game_running", {}],
  ["launch", () => ApiClient.launch(spec, "Steve", "https://auth.example", 4096, 7, "mc.example:25565"), "launch",
    { spec, playerName: "Steve", server: "https://auth.example", memoryMb: 4096, instanceId: 7, join: "mc.example:25565" }],
  ["loaderGameVersions", () => ApiClient.loaderGameVersions("quilt"), "loader_game_versions", { loader: "quilt" }],
  ["modrinthSearch", () => ApiClient.modrinthSearch(3, "mod", "sodium", "downloads", ["optimization"], 40, 20), "modrinth_search",
    { instanceId: 3, kind: "mod", query: "sodium", index: "downloads", categories: ["optimization"], limit: 40, offset: 20 }],
  ["modrinthProjectVersions", () => ApiClient.modrinthProjectVersions("mod", "AANobbMI", "fabric", "1.21.1"),
    "modrinth_project_versions", { kind: "mod", project: "AANobbMI", loader: "fabric", game: "1.21.1" }],
  ["modrinthProject", () => ApiClient.modrinthProject("AANobbMI"), "modrinth_project", { project: "AANobbMI" }],
  ["modrinthProjects", () => ApiClient.modrinthProjects(["a", "b"]), "modrinth_projects", { ids: ["a", "b"] }],
  ["modrinthDiscover", () => ApiClient.modrinthDiscover("shader", "iris", "1.21", "bsl", "follows", ["realistic"], 10, 30),
    "modrinth_discover",
    { kind: "shader", loader: "iris", game: "1.21", query: "bsl", index: "follows", categories: ["realistic"], limit: 10, offset: 30 }],
  ["modrinthGameVersions", () => ApiClient.modrinthGameVersions(), "modrinth_game_versions", {}],
  ["modrinthLoaders", () => ApiClient.modrinthLoaders("mod"), "modrinth_loaders", { kind: "mod" }],
  ["modrinthInstanceFit", () => ApiClient.modrinthInstanceFit("mod", "p"), "modrinth_instance_fit", { kind: "mod", project: "p" }],
  ["modrinthCategories", () => ApiClient.modrinthCategories("resourcepack"), "modrinth_categories", { kind: "resourcepack" }],
  ["modrinthVersions", () => ApiClient.modrinthVersions(1, "mod", "p"), "modrinth_versions", { instanceId: 1, kind: "mod", project: "p" }],
  ["modrinthPlan", () => ApiClient.modrinthPlan(1, "mod", "p", "v9"), "modrinth_plan",
    { instanceId: 1, kind: "mod", project: "p", versionId: "v9" }],
  ["modrinthInstall", () => ApiClient.modrinthInstall(1, "mod", plan), "modrinth_install", { instanceId: 1, kind: "mod", versions: plan }],
  ["modrinthInstalled", () => ApiClient.modrinthInstalled(1, "shader"), "modrinth_installed", { instanceId: 1, kind: "shader" }],
  ["modrinthSetEnabled", () => ApiClient.modrinthSetEnabled(1, "mod", "a.jar", false), "modrinth_set_enabled",
    { instanceId: 1, kind: "mod", filename: "a.jar", enabled: false }],
  ["modrinthRemove", () => ApiClient.modrinthRemove(1, "mod", "a.jar"), "modrinth_remove", { instanceId: 1, kind: "mod", filename: "a.jar" }],
  ["listWorlds", () => ApiClient.listWorlds(2), "list_worlds", { instanceId: 2 }],
  ["worldDatapacks", () => ApiClient.worldDatapacks(2, "New World"), "world_datapacks", { instanceId: 2, world: "New World" }],
  ["worldDatapackPlan", () => ApiClient.worldDatapackPlan(2, "w", "p", "v1"), "world_datapack_plan",
    { instanceId: 2, world: "w", project: "p", versionId: "v1" }],
  ["installWorldDatapack", () => ApiClient.installWorldDatapack(2, "w", plan), "install_world_datapack",
    { instanceId: 2, world: "w", versions: plan }],
  ["setWorldDatapackEnabled", () => ApiClient.setWorldDatapackEnabled(2, "w", "p.zip", true), "set_world_datapack_enabled",
    { instanceId: 2, world: "w", filename: "p.zip", enabled: true }],
  ["removeWorldDatapack", () => ApiClient.removeWorldDatapack(2, "w", "p.zip"), "remove_world_datapack",
    { instanceId: 2, world: "w", filename: "p.zip" }],
  ["importWorldDatapack", () => ApiClient.importWorldDatapack(2, "w", "/tmp/p.zip"), "import_world_datapack",
    { instanceId: 2, world: "w", source: "/tmp/p.zip" }],
  ["activateStagedDatapack", () => ApiClient.activateStagedDatapack(2, "w", "p.zip"), "activate_staged_datapack",
    { instanceId: 2, world: "w", filename: "p.zip" }],
  ["openWorldDatapacks", () => ApiClient.openWorldDatapacks(2, "w"), "open_world_datapacks", { instanceId: 2, world: "w" }],
  ["modrinthShaderSupport", () => ApiClient.modrinthShaderSupport(2), "modrinth_shader_support", { instanceId: 2 }],
  ["nuvraSignInStart", () => ApiClient.nuvraSignInStart(), "nuvra_sign_in_start", {}],
  ["nuvraSignInPoll", () => ApiClient.nuvraSignInPoll(), "nuvra_sign_in_poll", {}],
  ["nuvraSignInCancel", () => ApiClient.nuvraSignInCancel(), "nuvra_sign_in_cancel", {}],
  ["nuvraAccount", () => ApiClient.nuvraAccount(), "nuvra_account", {}],
  ["nuvraSignOut", () => ApiClient.nuvraSignOut(), "nuvra_sign_out", {}],
  ["nuvraServers", () => ApiClient.nuvraServers(), "nuvra_servers", {}],
  ["launcherPartners", () => ApiClient.launcherPartners(), "launcher_partners", {}],
  ["launcherPublicServers", () => ApiClient.launcherPublicServers(), "launcher_public_servers", {}],
  ["nuvraServerResources", () => ApiClient.nuvraServerResources(12), "nuvra_server_resources", { id: 12 }],
  ["nuvraServerPower", () => ApiClient.nuvraServerPower(12, "restart"), "nuvra_server_power", { id: 12, signal: "restart" }],
  ["nuvraServerDetail", () => ApiClient.nuvraServerDetail(12), "nuvra_server_detail", { id: 12 }],
  ["nuvraServerAddress", () => ApiClient.nuvraServerAddress(12), "nuvra_server_address", { id: 12 }],
  ["openUrl", () => ApiClient.openUrl("https://example.org"), "open_url", { url: "https://example.org" }],
  ["getSettings", () => ApiClient.getSettings(), "get_settings", {}],
  ["saveSettings", () => ApiClient.saveSettings(settings), "save_settings", { settings }],
  ["systemMemoryMb", () => ApiClient.systemMemoryMb(), "system_memory_mb", {}],
  ["probeJava", () => ApiClient.probeJava("/usr/bin/java"), "probe_java", { path: "/usr/bin/java" }],
  ["provisionJava", () => ApiClient.provisionJava(21), "provision_java", { major: 21 }],
  ["instanceFiles", () => ApiClient.instanceFiles(4, "mods"), "instance_files", { id: 4, path: "mods" }],
  ["instanceFileTail", () => ApiClient.instanceFileTail(4, "logs/latest.log"), "instance_file_tail", { id: 4, path: "logs/latest.log" }],
  ["openInstancePath", () => ApiClient.openInstancePath(4, ""), "open_instance_path", { id: 4, path: "" }],
  ["listInstances", () => ApiClient.listInstances(), "list_instances", {}],
  ["createInstance", () => ApiClient.createInstance("Main", "1.21.1", "fabric", "0.16.9"), "create_instance",
    { name: "Main", game: "1.21.1", loader: "fabric", loaderVersion: "0.16.9" }],
  ["deleteInstance", () => ApiClient.deleteInstance(4), "delete_instance", { id: 4 }],
  ["isInstalled", () => ApiClient.isInstalled(spec), "is_installed", { spec }],
  ["listAccounts", () => ApiClient.listAccounts(), "list_accounts", {}],
  ["suggestUsername", () => ApiClient.suggestUsername(), "suggest_username", {}],
  ["ensureStarterAccount", () => ApiClient.ensureStarterAccount(), "ensure_starter_account", {}],
  ["renameOfflineAccount", () => ApiClient.renameOfflineAccount("Old", "New"), "rename_offline_account", { oldName: "Old", newName: "New" }],
  ["addOfflineAccount", () => ApiClient.addOfflineAccount("Steve"), "add_offline_account", { playerName: "Steve" }],
  ["signIn", () => ApiClient.signIn("https://auth.example", "me", "pw"), "sign_in",
    { server: "https://auth.example", username: "me", password: "pw" }],
  ["forgetAccount", () => ApiClient.forgetAccount("me", null), "forget_account", { username: "me", server: null }],
];

describe("ApiClient", () => {
  it("has one method per command, 68 in all, each sending its keys in table order", async () => {
    expect(Object.keys(ApiClient)).toHaveLength(68);
    expect(everyCall.map(([m]) => m).sort()).toEqual(Object.keys(ApiClient).sort());
    const t = recording();
    for (const [, run] of everyCall) await run();
    expect(t.calls.map((c) => c.name)).toEqual(everyCall.map(([, , name]) => name));
    t.calls.forEach((c, i) => {
      const expected = everyCall[i][3];
      expect({ name: c.name, keys: Object.keys(c.args) }).toEqual({ name: c.name, keys: Object.keys(expected) });
      expect(c.args).toEqual(expected);
    });
  });

  it.each([
    ["modrinthSearch with three parameters", () => ApiClient.modrinthSearch(3, "mod", "x"),
      { instanceId: 3, kind: "mod", query: "x", index: "relevance", categories: [], limit: 20, offset: 0 }],
    ["modrinthDiscover with four parameters", () => ApiClient.modrinthDiscover("mod", "", "", "x"),
      { kind: "mod", loader: "", game: "", query: "x", index: "relevance", categories: [], limit: 20, offset: 0 }],
    ["modrinthProjectVersions with two parameters", () => ApiClient.modrinthProjectVersions("mod", "p"),
      { kind: "mod", project: "p", loader: "", game: "" }],
    ["modrinthPlan without a version", () => ApiClient.modrinthPlan(1, "mod", "p"),
      { instanceId: 1, kind: "mod", project: "p", versionId: null }],
    ["worldDatapackPlan without a version", () => ApiClient.worldDatapackPlan(1, "w", "p"),
      { instanceId: 1, world: "w", project: "p", versionId: null }],
    ["launch without a server to join", () => ApiClient.launch(spec, "Steve", null, null, 7),
      { spec, playerName: "Steve", server: null, memoryMb: null, instanceId: 7, join: null }],
    ["trackEvent without data", () => ApiClient.trackEvent("app_start"), { name: "app_start" }],
    ["createInstance without a loader version", () => ApiClient.createInstance("A", "1.21", "vanilla"),
      { name: "A", game: "1.21", loader: "vanilla" }],
    ["forgetAccount without a server", () => ApiClient.forgetAccount("me"), { username: "me" }],
  ])("%s", async (_, run, expected) => {
    const t = recording();
    await run();
    expect(t.calls[0].args).toEqual(expected);
    expect(Object.keys(t.calls[0].args)).toEqual(Object.keys(expected));
  });

  it("passes answers through unchanged; nothing is null", async () => {
    const instance = { id: 1, name: "A", game: "1.21", loader: "vanilla", loader_version: null, dir: "/x", created_at: 1, last_played: null };
    recording({ list_instances: [instance], stop_game: undefined });
    await expect(ApiClient.listInstances()).resolves.toEqual([instance]);
    await expect(ApiClient.stopGame()).resolves.toBeNull();
  });

  it("rejects with the native error text, except trackEvent, which never rejects", async () => {
    recording({
      delete_instance: new Error("no instance with id 9"),
      track_event: new Error("Command track_event not allowed by ACL"),
    });
    await expect(ApiClient.deleteInstance(9)).rejects.toBe("no instance with id 9");
    await expect(ApiClient.trackEvent("app_start")).resolves.toBeUndefined();
  });

  it("rejects with a text when the shell is not there", async () => {
    await expect(ApiClient.appVersion()).rejects.toBe("the native side is not reachable");
  });
});

describe("ApiEvents", () => {
  it("hands the payload to the handler until unsubscribed", async () => {
    const t = recording();
    const got: unknown[] = [];
    const offs = await Promise.all([
      ApiEvents.installProgress((p) => got.push(["progress", p])),
      ApiEvents.installDone((p) => got.push(["done", p])),
      ApiEvents.gameLog((p) => got.push(["log", p])),
      ApiEvents.gameExit((p) => got.push(["exit", p])),
    ]);
    const progress = { done: 1, total: 2, bytes: 3, total_bytes: 4, failed: 0, current: "https://x/a.jar" };
    t.emit("install:progress", progress);
    t.emit("install:done", { cached: 1, fetched: 0, bytes: 0, failures: [] });
    t.emit("game:log", "[main/INFO]: Loading");
    t.emit("game:exit", 0);
    expect(got).toEqual([
      ["progress", progress],
      ["done", { cached: 1, fetched: 0, bytes: 0, failures: [] }],
      ["log", "[main/INFO]: Loading"],
      ["exit", 0],
    ]);
    offs.forEach((off) => off());
    t.emit("game:exit", 1);
    expect(got).toHaveLength(4);
  });

  it("unsubscribes quietly when the bridge fails", async () => {
    window.__nuvra = {
      invoke: () => Promise.resolve(null),
      listen: () => () => {
        throw new Error("page is unloading");
      },
    };
    const off = await ApiEvents.gameExit(() => {});
    expect(() => off()).not.toThrow();
  });
});

describe("formatBytes", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [10239, "10.0 KB"],
    [10240, "10 KB"],
    [1048575, "1024 KB"],
    [1048576, "1.0 MB"],
    [5 * 1024 ** 3, "5.0 GB"],
    [2 ** 40, "1.0 TB"],
    [2048 * 2 ** 40, "2048 TB"],
  ])("%d gives %s", (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });
});

// The native command table (dumped by the headless driver) against what ApiClient sends. The table
// holds the rows of the subsystems built so far; every one of them must be one of ApiClient's.
describe.skipIf(!process.env.NUVRA_INVOKE)("native command table", () => {
  it("has, for each row, the name and the keys that ApiClient sends", () => {
    const rows = JSON.parse(execFileSync(process.env.NUVRA_INVOKE!, ["--table"], { encoding: "utf8" })) as {
      name: string;
      args: string[];
    }[];
    expect(rows.length).toBeGreaterThan(0);
    const sent = new Map(everyCall.map(([, , name, args]) => [name, Object.keys(args)]));
    for (const row of rows) {
      expect({ name: row.name, keys: sent.get(row.name) }).toEqual({ name: row.name, keys: row.args });
    }
  });
});

beforeEach(() => {
  localStorage.clear();
});
