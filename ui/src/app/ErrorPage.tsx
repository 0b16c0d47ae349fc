// What replaces the whole interface when rendering fails. English in both languages on purpose: the
// dictionaries may be what broke.
import { Component, type ErrorInfo, type ReactNode } from "react";

export function ErrorPage({ reset }: { reset: () => void }) {
  return (
    <div className="flex min-h-screen flex-col items-center justify-center gap-3 bg-background p-6 text-center text-foreground">
      <h1 className="text-xl font-semibold">Something went wrong</h1>
      <p className="text-sm text-muted-foreground">The error was reported. Reloading usually gets you going again.</p>
      <button
        type="button"
        className="mt-2 rounded-md bg-primary px-4 py-2 text-sm font-medium text-primary-foreground"
        onClick={() => {
          reset();
          window.location.reload();
        }}
      >
        Reload
      </button>
    </div>
  );
}

// Reports a rendering failure through `onError` and shows `ErrorPage` until reset.
export class ErrorBoundary extends Component<
  { children: ReactNode; onError?: (error: unknown, info: ErrorInfo) => void },
  { failed: boolean }
> {
  state = { failed: false };
  static getDerivedStateFromError() {
    return { failed: true };
  }
  componentDidCatch(error: unknown, info: ErrorInfo) {
    this.props.onError?.(error, info);
  }
  render() {
    if (this.state.failed) return <ErrorPage reset={() => this.setState({ failed: false })} />;
    return this.props.children;
  }
}
