// The native side's records as the interface receives them. Keys are the native ones (snake_case,
// camelCase for the records of remote services); the client never renames them.

export type ContentKind = "mod" | "resourcepack" | "shader" | "datapack";
export type LoaderKey = "vanilla" | "fabric" | "quilt" | "forge" | "neoforge" | "optifine";

export interface Spec {
  game: string;
  loader?: string | null;
  loader_version?: string | null;
  name?: string | null;
}

export interface Instance {
  id: number;
  name: string;
  game: string;
  loader: string;
  loader_version: string | null;
  dir: string;
  created_at: number;
  last_played: number | null;
}

export interface Entry {
  name: string;
  is_dir: boolean;
  size: number | null;
  items: number | null;
  modified: number | null;
  created: number | null;
}

export interface Settings {
  fullscreen: boolean;
  width: number;
  height: number;
  memoryMb: number;
  javaArgs: string;
  envVars: string;
  javaPaths: Record<string, string>;
  analytics: boolean;
  closeGameOnExit: boolean;
}

export interface StoreStats {
  files: number;
  bytes: number;
  root: string;
}

export interface InstallProgress {
  done: number;
  total: number;
  bytes: number;
  total_bytes: number;
  failed: number;
  current: string;
  // Files held by another launcher process's download, when there are any.
  waiting?: number;
}

export interface InstallDone {
  cached: number;
  fetched: number;
  bytes: number;
  failures: string[];
}

export interface VersionSummary {
  id: string;
  type: string;
  released: string;
}

export interface JavaSummary {
  path: string;
  major: number;
  banner: string;
}

export interface AccountSummary {
  username: string;
  uuid: string;
  origin: "offline" | "cached" | "live" | "yggdrasil";
  server: string | null;
  expires_at: number | null;
}

export type SessionOutcome = "offline" | "signed_in" | "confirmed" | "unverified" | "fell_back_offline";

export interface SearchHit {
  project_id: string;
  slug: string;
  title: string;
  description: string;
  categories: string[];
  project_type: string;
  downloads: number;
  icon_url: string | null;
  author: string;
  follows: number;
  date_modified: string | null;
  client_side: string;
  server_side: string;
  display_categories: string[];
}

export interface SearchResponse {
  hits: SearchHit[];
  offset: number;
  limit: number;
  total_hits: number;
}

export interface Category {
  name: string;
  project_type: string;
  header: string;
}

export interface GalleryImage {
  url: string;
  featured: boolean;
  title: string | null;
  description: string | null;
  ordering: number;
}

export interface Project {
  id: string;
  slug: string;
  title: string;
  icon_url: string | null;
  project_type: string;
  description: string;
  body: string;
  categories: string[];
  additional_categories: string[];
  downloads: number;
  followers: number;
  game_versions: string[];
  loaders: string[];
  client_side: string;
  server_side: string;
  issues_url: string | null;
  source_url: string | null;
  wiki_url: string | null;
  discord_url: string | null;
  gallery: GalleryImage[];
}

// One build of a catalogue project (`launcher_lib::modrinth::Version`); plans are lists of these and
// go back to the install commands unchanged.
export interface ModrinthVersion {
  id: string;
  project_id: string;
  name: string;
  version_number: string;
  version_type: "release" | "beta" | "alpha";
  loaders: string[];
  game_versions: string[];
  dependencies: unknown[];
  files: unknown[];
  date_published: string | null;
  offline: boolean;
  content_kind: ContentKind | null;
}

export interface InstanceFit {
  id: number;
  name: string;
  game: string;
  loader: string;
  installed: boolean;
  status: "ok" | "unsupported" | "no_build" | "needs";
  reason?: string;
}

export interface Installed {
  filename: string;
  enabled: boolean;
  project_id: string | null;
  version_id: string | null;
  version_number: string | null;
  size: number;
}

export interface WorldSummary {
  id: string;
  name: string;
  game: string;
  icon_data_url?: string;
  modified_at: number | null;
  datapack_count: number;
  supports_datapacks: boolean;
}

export interface SignInStarted {
  user_code: string;
  verify_url: string;
  expires_in_sec: number;
  interval_sec: number;
}

// The signed-in Nuvra user (`launcher_lib::nuvra::Account`), not a game account.
export interface NuvraAccount {
  user_id: string;
  name: string | null;
  email: string | null;
}

export interface Server {
  id: number;
  name?: string | null;
  status: string;
  pelicanIdentifier?: string | null;
  loader?: string | null;
  joinable: boolean;
  image?: string | null;
  game?: { name: string; modLoader?: string | null; mapEdition?: string | null; image?: string | null; tag?: string | null } | null;
  // Memory and disk in MiB, cpu in percent.
  plan?: { title: string; memory: number; disk: number; cpu: number } | null;
}

export interface Resources {
  state: string;
  is_suspended: boolean;
  memory_bytes: number;
  memory_limit_bytes: number;
  cpu_absolute: number;
  disk_bytes: number;
  uptime: number;
}

export interface Detail {
  res: Resources | null;
  address: string | null;
  connect_address: string | null;
  game: string | null;
  query: { online: boolean; version: string; motd: string; players: { online: number; max: number } } | null;
  error: string | null;
}

export interface PublicServer {
  id: number;
  slug: string;
  name: string;
  shortDescription?: string;
  description?: string;
  iconUrl?: string;
  bannerUrl?: string;
  address: string;
  gameVersion: string;
  loader: string;
  accentColor?: string;
  status: {
    online: boolean;
    players: { online: number; max: number; list: string[] };
    version: string;
    motd: string;
    checkedAt: string;
  };
}

export interface Partner {
  id: number;
  slug: string;
  name: string;
  kind: string;
  tagline?: string;
  avatarUrl?: string;
  coverUrl?: string;
  primaryUrl: string;
  links: { platform: string; url: string }[];
  accentColor?: string;
  live?: { status: string; url: string; [key: string]: unknown };
}

export type PowerSignal = "start" | "stop" | "restart" | "kill";
