// What replaces the whole interface when rendering fails. English in both languages on purpose: the
// dictionaries may be what broke.
import { Button } from "../components/ui";

export function ErrorPage({ reset }: { reset: () => void }) {
  return (
    <div
      dir="ltr"
      lang="en"
      data-testid="error-page"
      className="flex min-h-screen flex-col items-center justify-center gap-3 bg-background p-6 text-center text-foreground"
    >
      <h1 className="text-xl font-semibold">Something went wrong</h1>
      <p className="text-sm text-muted-foreground">The error was reported. Reloading usually gets you going again.</p>
      <Button
        className="mt-2"
        onClick={() => {
          reset();
          window.location.reload();
        }}
      >
        Reload
      </Button>
    </div>
  );
}
