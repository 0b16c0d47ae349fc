import { cn } from "../../lib/cn";
import { BlockMark, CubeMark, loaderMarks } from "./marks";

// Display names of the loader keys; an unknown key is printed as it is.
export const loaderNames: Record<string, string> = {
  vanilla: "Vanilla",
  fabric: "Fabric",
  quilt: "Quilt",
  forge: "Forge",
  neoforge: "NeoForge",
  paper: "Paper",
  purpur: "Purpur",
  optifine: "OptiFine",
};

// Marks with a margin of their own in the tile; the others fill it.
const INSET = new Set(["vanilla", "fabric", "purpur"]);

export function loaderName(key: string): string {
  return loaderNames[key] ?? key;
}

export function LoaderLogo({ loader, className }: { loader?: string | null; className?: string }) {
  const key = loader?.toLowerCase() ?? "";
  const known = Object.hasOwn(loaderNames, key);
  const name = known ? loaderNames[key] : "Minecraft";
  const Mark = known ? loaderMarks[key] : undefined;
  return (
    <div
      role="img"
      title={name}
      aria-label={name}
      className={cn("flex size-11 shrink-0 items-center justify-center overflow-hidden rounded-xl bg-background/60", className)}
    >
      {Mark ? (
        <Mark className={INSET.has(key) ? "size-[82%]" : "size-full"} />
      ) : (
        <CubeMark className="size-[60%] text-muted-foreground" />
      )}
    </div>
  );
}

// The block placed before a Minecraft version number; decorative.
export function VanillaMark({ className }: { className?: string }) {
  return <BlockMark className={cn("inline-block size-3.5 shrink-0", className)} />;
}
