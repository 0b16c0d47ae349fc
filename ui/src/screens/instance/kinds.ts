// The content kinds in their order, with the label, icon and folder of each.
import { BoxesIcon, ImageIcon, SparklesIcon, type LucideIcon } from "lucide-react";
import { ApiClient } from "../../lib/api";
import type { ContentKind, Instance, Installed, Project } from "../../lib/records";

export interface KindInfo {
  kind: ContentKind;
  label: string;
  Icon: LucideIcon;
  folder: string;
}

export const KINDS: KindInfo[] = [
  { kind: "mod", label: "content.mods", Icon: BoxesIcon, folder: "mods" },
  { kind: "resourcepack", label: "content.resourcePacks", Icon: ImageIcon, folder: "resourcepacks" },
  { kind: "shader", label: "content.shaders", Icon: SparklesIcon, folder: "shaderpacks" },
  { kind: "datapack", label: "content.datapacks", Icon: BoxesIcon, folder: "datapacks" },
];

export const isVanilla = (instance: Pick<Instance, "loader">) => instance.loader === "vanilla";

// A vanilla instance takes resource packs and datapacks only.
export function kindsOf(instance: Pick<Instance, "loader">): KindInfo[] {
  return isVanilla(instance) ? KINDS.filter((k) => k.kind === "resourcepack" || k.kind === "datapack") : KINDS;
}

export const kindInfo = (kind: ContentKind) => KINDS.find((k) => k.kind === kind)!;

export type ProjectInfo = Pick<Project, "title" | "icon_url">;

// Titles and icons of the installed entries' projects, or nothing when no entry has a project.
export async function projectsOf(entries: Installed[]): Promise<Record<string, ProjectInfo>> {
  const ids = [...new Set(entries.map((e) => e.project_id).filter((id): id is string => !!id))];
  if (ids.length === 0) return {};
  const list = await ApiClient.modrinthProjects(ids);
  return Object.fromEntries(list.map((p) => [p.id, { title: p.title, icon_url: p.icon_url }]));
}
