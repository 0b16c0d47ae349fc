import type { Instance, VersionSummary } from "../../src/lib/records";

let nextId = 100;

export function inst(
  name: string,
  game: string,
  loader: string,
  last_played: number | null = null,
  id = nextId++,
): Instance {
  return { id, name, game, loader, loader_version: null, dir: `/i/${name}`, created_at: 0, last_played };
}

export const versions: VersionSummary[] = [
  { id: "24w14a", type: "snapshot", released: "2024-04-03" },
  { id: "1.21.4", type: "release", released: "2024-12-03" },
  { id: "1.21.1", type: "release", released: "2024-08-08" },
  { id: "1.20.1", type: "release", released: "2023-06-12" },
  { id: "1.19.2", type: "release", released: "2022-08-05" },
];

export const steve = { username: "Steve", uuid: "u", origin: "offline", server: null, expires_at: null };
