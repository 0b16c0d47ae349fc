// The native client: one method per native command and one subscription per native event. Screens go
// through these two objects only and never name a command or an event themselves.
import { invoke, listen, type Unlisten } from "./shell";
import type * as R from "./records";

// The argument object in the order given; keys whose value was left out (undefined) are left out too.
function args(entries: [string, unknown][]): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [k, v] of entries) if (v !== undefined) out[k] = v;
  return out;
}

const call = <T>(name: string, entries: [string, unknown][] = []) => invoke<T>(name, args(entries));

export const ApiClient = {
  listVersions: () => call<R.VersionSummary[]>("list_versions"),
  listLoaders: (kind: string, game: string) =>
    call<string[]>("list_loaders", [["kind", kind], ["game", game]]),
  storeStats: () => call<R.StoreStats>("store_stats"),
  listJava: () => call<R.JavaSummary[]>("list_java"),
  install: (spec: R.Spec) => call<R.InstallDone>("install", [["spec", spec]]),
  // A usage event never disturbs the user: failures resolve to nothing.
  trackEvent: async (name: string, data?: Record<string, unknown>): Promise<void> => {
    try {
      await call<null>("track_event", [["name", name], ["data", data]]);
    } catch {
      // swallowed
    }
  },
  appVersion: () => call<string>("app_version"),
  stopGame: () => call<null>("stop_game"),
  gameRunning: () => call<boolean>("game_running"),
  launch: (
    spec: R.Spec,
    playerName: string,
    server: string | null,
    memoryMb: number | null,
    instanceId: number,
    join: string | null = null,
  ) =>
    call<R.SessionOutcome>("launch", [
      ["spec", spec],
      ["playerName", playerName],
      ["server", server],
      ["memoryMb", memoryMb],
      ["instanceId", instanceId],
      ["join", join],
    ]),
  loaderGameVersions: (loader: string) => call<string[]>("loader_game_versions", [["loader", loader]]),
  modrinthSearch: (
    instanceId: number,
    kind: R.ContentKind,
    query: string,
    index = "relevance",
    categories: string[] = [],
    limit = 20,
    offset = 0,
  ) =>
    call<R.SearchResponse>("modrinth_search", [
      ["instanceId", instanceId],
      ["kind", kind],
      ["query", query],
      ["index", index],
      ["categories", categories],
      ["limit", limit],
      ["offset", offset],
    ]),
  modrinthProjectVersions: (kind: R.ContentKind, project: string, loader = "", game = "") =>
    call<R.ModrinthVersion[]>("modrinth_project_versions", [
      ["kind", kind],
      ["project", project],
      ["loader", loader],
      ["game", game],
    ]),
  modrinthProject: (project: string) => call<R.Project>("modrinth_project", [["project", project]]),
  modrinthProjects: (ids: string[]) => call<R.Project[]>("modrinth_projects", [["ids", ids]]),
  modrinthDiscover: (
    kind: R.ContentKind,
    loader: string,
    game: string,
    query: string,
    index = "relevance",
    categories: string[] = [],
    limit = 20,
    offset = 0,
  ) =>
    call<R.SearchResponse>("modrinth_discover", [
      ["kind", kind],
      ["loader", loader],
      ["game", game],
      ["query", query],
      ["index", index],
      ["categories", categories],
      ["limit", limit],
      ["offset", offset],
    ]),
  modrinthGameVersions: () => call<string[]>("modrinth_game_versions"),
  modrinthLoaders: (kind: R.ContentKind) => call<string[]>("modrinth_loaders", [["kind", kind]]),
  modrinthInstanceFit: (kind: R.ContentKind, project: string) =>
    call<R.InstanceFit[]>("modrinth_instance_fit", [["kind", kind], ["project", project]]),
  modrinthCategories: (kind: R.ContentKind) => call<R.Category[]>("modrinth_categories", [["kind", kind]]),
  modrinthVersions: (instanceId: number, kind: R.ContentKind, project: string) =>
    call<R.ModrinthVersion[]>("modrinth_versions", [
      ["instanceId", instanceId],
      ["kind", kind],
      ["project", project],
    ]),
  modrinthPlan: (instanceId: number, kind: R.ContentKind, project: string, versionId: string | null = null) =>
    call<R.ModrinthVersion[]>("modrinth_plan", [
      ["instanceId", instanceId],
      ["kind", kind],
      ["project", project],
      ["versionId", versionId],
    ]),
  modrinthInstall: (instanceId: number, kind: R.ContentKind, versions: R.ModrinthVersion[]) =>
    call<string[]>("modrinth_install", [
      ["instanceId", instanceId],
      ["kind", kind],
      ["versions", versions],
    ]),
  modrinthInstalled: (instanceId: number, kind: R.ContentKind) =>
    call<R.Installed[]>("modrinth_installed", [["instanceId", instanceId], ["kind", kind]]),
  modrinthSetEnabled: (instanceId: number, kind: R.ContentKind, filename: string, enabled: boolean) =>
    call<null>("modrinth_set_enabled", [
      ["instanceId", instanceId],
      ["kind", kind],
      ["filename", filename],
      ["enabled", enabled],
    ]),
  modrinthRemove: (instanceId: number, kind: R.ContentKind, filename: string) =>
    call<null>("modrinth_remove", [
      ["instanceId", instanceId],
      ["kind", kind],
      ["filename", filename],
    ]),
  listWorlds: (instanceId: number) => call<R.WorldSummary[]>("list_worlds", [["instanceId", instanceId]]),
  worldDatapacks: (instanceId: number, world: string) =>
    call<R.Installed[]>("world_datapacks", [["instanceId", instanceId], ["world", world]]),
  worldDatapackPlan: (instanceId: number, world: string, project: string, versionId: string | null = null) =>
    call<R.ModrinthVersion[]>("world_datapack_plan", [
      ["instanceId", instanceId],
      ["world", world],
      ["project", project],
      ["versionId", versionId],
    ]),
  installWorldDatapack: (instanceId: number, world: string, versions: R.ModrinthVersion[]) =>
    call<string[]>("install_world_datapack", [
      ["instanceId", instanceId],
      ["world", world],
      ["versions", versions],
    ]),
  setWorldDatapackEnabled: (instanceId: number, world: string, filename: string, enabled: boolean) =>
    call<null>("set_world_datapack_enabled", [
      ["instanceId", instanceId],
      ["world", world],
      ["filename", filename],
      ["enabled", enabled],
    ]),
  removeWorldDatapack: (instanceId: number, world: string, filename: string) =>
    call<null>("remove_world_datapack", [
      ["instanceId", instanceId],
      ["world", world],
      ["filename", filename],
    ]),
  importWorldDatapack: (instanceId: number, world: string, source: string) =>
    call<string[]>("import_world_datapack", [
      ["instanceId", instanceId],
      ["world", world],
      ["source", source],
    ]),
  activateStagedDatapack: (instanceId: number, world: string, filename: string) =>
    call<null>("activate_staged_datapack", [
      ["instanceId", instanceId],
      ["world", world],
      ["filename", filename],
    ]),
  openWorldDatapacks: (instanceId: number, world: string) =>
    call<null>("open_world_datapacks", [["instanceId", instanceId], ["world", world]]),
  modrinthShaderSupport: (instanceId: number) =>
    call<boolean>("modrinth_shader_support", [["instanceId", instanceId]]),
  nuvraSignInStart: () => call<R.SignInStarted>("nuvra_sign_in_start"),
  nuvraSignInPoll: () => call<string>("nuvra_sign_in_poll"),
  nuvraSignInCancel: () => call<null>("nuvra_sign_in_cancel"),
  nuvraAccount: () => call<R.NuvraAccount | null>("nuvra_account"),
  nuvraSignOut: () => call<null>("nuvra_sign_out"),
  nuvraServers: () => call<R.Server[]>("nuvra_servers"),
  launcherPartners: () => call<R.Partner[]>("launcher_partners"),
  launcherPublicServers: () => call<R.PublicServer[]>("launcher_public_servers"),
  nuvraServerResources: (id: number) => call<R.Resources>("nuvra_server_resources", [["id", id]]),
  nuvraServerPower: (id: number, signal: R.PowerSignal) =>
    call<null>("nuvra_server_power", [["id", id], ["signal", signal]]),
  nuvraServerDetail: (id: number) => call<R.Detail>("nuvra_server_detail", [["id", id]]),
  nuvraServerAddress: (id: number) => call<string | null>("nuvra_server_address", [["id", id]]),
  openUrl: (url: string) => call<null>("open_url", [["url", url]]),
  getSettings: () => call<R.Settings>("get_settings"),
  saveSettings: (settings: R.Settings) => call<null>("save_settings", [["settings", settings]]),
  systemMemoryMb: () => call<number>("system_memory_mb"),
  probeJava: (path: string) => call<R.JavaSummary | null>("probe_java", [["path", path]]),
  provisionJava: (major: number) => call<R.JavaSummary>("provision_java", [["major", major]]),
  instanceFiles: (id: number, path: string) => call<R.Entry[]>("instance_files", [["id", id], ["path", path]]),
  instanceFileTail: (id: number, path: string) =>
    call<string>("instance_file_tail", [["id", id], ["path", path]]),
  openInstancePath: (id: number, path: string) =>
    call<null>("open_instance_path", [["id", id], ["path", path]]),
  listInstances: () => call<R.Instance[]>("list_instances"),
  createInstance: (name: string, game: string, loader: string, loaderVersion?: string | null) =>
    call<R.Instance>("create_instance", [
      ["name", name],
      ["game", game],
      ["loader", loader],
      ["loaderVersion", loaderVersion],
    ]),
  deleteInstance: (id: number) => call<null>("delete_instance", [["id", id]]),
  isInstalled: (spec: R.Spec) => call<boolean>("is_installed", [["spec", spec]]),
  listAccounts: () => call<R.AccountSummary[]>("list_accounts"),
  suggestUsername: () => call<string>("suggest_username"),
  ensureStarterAccount: () => call<R.AccountSummary | null>("ensure_starter_account"),
  renameOfflineAccount: (oldName: string, newName: string) =>
    call<R.AccountSummary>("rename_offline_account", [["oldName", oldName], ["newName", newName]]),
  addOfflineAccount: (playerName: string) =>
    call<R.AccountSummary>("add_offline_account", [["playerName", playerName]]),
  signIn: (server: string, username: string, password: string) =>
    call<R.AccountSummary>("sign_in", [
      ["server", server],
      ["username", username],
      ["password", password],
    ]),
  forgetAccount: (username: string, server?: string | null) =>
    call<null>("forget_account", [["username", username], ["server", server]]),
};

export type ApiClientType = typeof ApiClient;

const on =
  <T>(event: string) =>
  (handler: (payload: T) => void): Promise<Unlisten> =>
    listen<T>(event, handler);

export const ApiEvents = {
  installProgress: on<R.InstallProgress>("install:progress"),
  installDone: on<R.InstallDone>("install:done"),
  gameLog: on<string>("game:log"),
  gameExit: on<number>("game:exit"),
};

const UNITS = ["KB", "MB", "GB", "TB"] as const;

// A byte count as a short text in steps of 1024: "1023 B", "1.5 KB", "10 KB", "2048 TB".
export function formatBytes(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${value < 10 ? value.toFixed(1) : Math.round(value)} ${UNITS[unit]}`;
}
