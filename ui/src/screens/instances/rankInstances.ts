// How well each instance fits a server: its version first, then its loader, then the instance chosen on
// the home page, then the most recent play.
import type { Instance } from "../../lib/records";

export interface ConnectTarget {
  address: string;
  gameVersion: string | null;
  // One of "fabric", "forge", "neoforge" (see joinLoader), or null.
  loader: string | null;
  name: string;
}

export interface RankedInstance {
  instance: Instance;
  matches: boolean;
}

export function rankInstances(
  instances: readonly Instance[],
  target: Pick<ConnectTarget, "gameVersion" | "loader">,
  preferred: number | null,
): RankedInstance[] {
  const version = target.gameVersion || null;
  const scored = instances.map((instance) => {
    const matches = version === null || instance.game === version;
    const score =
      (matches ? 4 : 0) +
      (target.loader && instance.loader === target.loader ? 2 : 0) +
      (preferred !== null && instance.id === preferred ? 1 : 0);
    return { instance, matches, score };
  });
  // Array sorting is stable, so entries still equal keep the list's order.
  scored.sort((a, b) => b.score - a.score || (b.instance.last_played ?? 0) - (a.instance.last_played ?? 0));
  return scored.map(({ instance, matches }) => ({ instance, matches }));
}
