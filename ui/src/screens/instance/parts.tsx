// Small pieces the instance tabs share: the loading box, the empty state and the icon tile.
import type { ReactNode } from "react";
import { Loader2Icon, type LucideIcon } from "lucide-react";
import { cn } from "../../lib/cn";
import { useImage } from "../../lib/image";

export function LoadingBox({ text, testId }: { text: string; testId: string }) {
  return (
    <div className="flex items-center gap-2 rounded-2xl border p-6 text-sm text-muted-foreground" data-testid={testId}>
      <Loader2Icon className="size-4 animate-spin" />
      {text}
    </div>
  );
}

export function EmptyState({ Icon, testId, children }: { Icon: LucideIcon; testId: string; children: ReactNode }) {
  return (
    <div className="flex flex-col items-center gap-3 rounded-2xl border p-10 text-center" data-testid={testId}>
      <Icon className="size-8 text-muted-foreground" />
      {children}
    </div>
  );
}

// A picture (a project's icon, a world's own icon) or, without one, an icon in a muted square.
export function IconTile({ src, Icon, large = false, pixelated = false }: { src?: string | null; Icon: LucideIcon; large?: boolean; pixelated?: boolean }) {
  const size = large ? "size-12" : "size-9";
  const [shown, onError] = useImage(src);
  return shown ? (
    <img src={shown} alt="" loading="lazy" onError={onError} className={cn(size, "shrink-0 rounded-lg object-cover", pixelated && "[image-rendering:pixelated]")} />
  ) : (
    <span className={cn(size, "grid shrink-0 place-items-center rounded-lg bg-muted text-muted-foreground")}>
      <Icon className={large ? "size-5" : "size-4"} />
    </span>
  );
}
