// Markdown from outside (project descriptions, release notes) drawn with the interface's own elements.
// GitHub-flavoured; HTML inside the text stays plain text; an address keeps its value only when it
// has no scheme or one of http, https, irc, ircs, mailto and xmpp (react-markdown's default filter),
// and a link never navigates the web view: it is a button that hands its address to the desktop.
import type { ComponentProps, ReactNode } from "react";
import Markdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import { ApiClient } from "../lib/api";
import { cn } from "../lib/cn";
import { Separator } from "./ui";

// "page": a catalogue description, always left to right. "notes": release notes in a dialog, muted,
// with the direction taken from the text itself.
export type MarkdownVariant = "page" | "notes";

function openLink(href: string | undefined) {
  if (!href) return;
  ApiClient.openUrl(href).catch(() => {});
}

function Link({ href, children }: { href?: string; children?: ReactNode }) {
  return (
    <button
      type="button"
      data-href={href ?? ""}
      className="cursor-pointer text-primary underline underline-offset-3 hover:text-primary/80"
      onClick={(e) => {
        e.preventDefault();
        openLink(href);
      }}
    >
      {children}
    </button>
  );
}

function Image({ src, alt }: ComponentProps<"img">) {
  return (
    <img
      src={typeof src === "string" ? src : undefined}
      alt={alt ?? ""}
      loading="lazy"
      className="my-3 inline-block max-w-full rounded-lg border"
    />
  );
}

// Code with a language class is a fenced block that named its language; the rest is drawn small on
// a muted background.
function Code({ className, children }: ComponentProps<"code">) {
  if (className?.includes("language-")) return <code className={className}>{children}</code>;
  return <code className="rounded bg-muted px-1 py-0.5 text-xs" dir="ltr">{children}</code>;
}

const shared: Components = {
  a: ({ href, children }) => <Link href={href}>{children}</Link>,
  img: ({ src, alt }) => <Image src={src} alt={alt} />,
  code: ({ className, children }) => <Code className={className}>{children}</Code>,
  pre: ({ children }) => <pre className="my-3 overflow-x-auto rounded-lg bg-muted p-3 text-xs">{children}</pre>,
  ul: ({ children, className }) => (
    <ul className={cn("my-3 list-disc space-y-2 ps-6", className?.includes("contains-task-list") && "list-none ps-1")}>
      {children}
    </ul>
  ),
  ol: ({ children }) => <ol className="my-3 list-decimal space-y-2 ps-6">{children}</ol>,
  table: ({ children }) => (
    <div className="my-3 overflow-x-auto">
      <table className="text-xs">{children}</table>
    </div>
  ),
  th: ({ children, style }) => (
    <th className="border px-2 py-1 text-start font-medium" style={style}>
      {children}
    </th>
  ),
  td: ({ children, style }) => (
    <td className="border px-2 py-1" style={style}>
      {children}
    </td>
  ),
  hr: () => <Separator className="my-4" />,
};

// Headings one level lower than written; levels 4 to 6 keep their plain form.
const page: Components = {
  ...shared,
  h1: ({ children }) => <h2 className="mt-5 mb-2 text-xl font-semibold">{children}</h2>,
  h2: ({ children }) => <h3 className="mt-4 mb-2 text-lg font-semibold">{children}</h3>,
  h3: ({ children }) => <h4 className="mt-3 mb-1.5 font-semibold">{children}</h4>,
  p: ({ children }) => <p className="my-3">{children}</p>,
  blockquote: ({ children }) => <blockquote className="my-3 border-s-2 ps-3 text-muted-foreground italic">{children}</blockquote>,
};

const notes: Components = {
  ...shared,
  h1: ({ children }) => <h2 className="mt-3 mb-1 text-xl font-semibold text-foreground">{children}</h2>,
  h2: ({ children }) => <h3 className="mt-3 mb-1 text-base font-semibold text-foreground">{children}</h3>,
  h3: ({ children }) => <h4 className="mt-2 mb-1 font-semibold text-foreground">{children}</h4>,
  p: ({ children }) => <p className="my-3">{children}</p>,
  strong: ({ children }) => <strong className="font-semibold text-foreground">{children}</strong>,
  blockquote: ({ children }) => <blockquote className="my-3 border-s-2 bg-muted/50 px-3 py-1">{children}</blockquote>,
};

export function MarkdownView({
  markdown,
  variant = "page",
  className,
}: {
  markdown: string;
  variant?: MarkdownVariant;
  className?: string;
}) {
  return (
    <div
      data-slot="markdown"
      dir={variant === "page" ? "ltr" : "auto"}
      className={cn(
        "text-start text-sm break-words",
        variant === "page" ? "leading-relaxed" : "leading-7 text-muted-foreground",
        className,
      )}
    >
      <Markdown remarkPlugins={[remarkGfm]} components={variant === "page" ? page : notes}>
        {markdown}
      </Markdown>
    </div>
  );
}
