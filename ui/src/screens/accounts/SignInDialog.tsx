// Nuvra sign-in by device authorisation: the user approves a short code in the browser while the
// dialog polls. Every close (also the first, closed build) cancels what is pending on both sides.
import { useEffect, useRef, useState } from "react";
import { CheckIcon, CopyIcon, ExternalLinkIcon, Loader2Icon, LogInIcon } from "lucide-react";
import { Button, Dialog, DialogContent, DialogDescription, DialogHeader, DialogTitle } from "../../components/ui";
import { ApiClient } from "../../lib/api";
import { Trans, useTranslation } from "../../lib/i18n";
import type { SignInStarted } from "../../lib/records";
import { errorText } from "../../lib/shell";

export function verifyAddress(s: Pick<SignInStarted, "verify_url" | "user_code">): string {
  return `${s.verify_url}?code=${encodeURIComponent(s.user_code)}`;
}

// Timers run between one second (an interval of 0 would poll without pause) and the longest delay
// a timer takes (anything longer would fire at once).
const MAX_DELAY = 2 ** 31 - 1;
export const pollDelay = (ms: number) => Math.min(MAX_DELAY, Math.max(1000, Number.isFinite(ms) ? ms : MAX_DELAY));

const COPIED_FOR = 1500;

export function SignInDialog({
  open,
  onOpenChange,
  onSignedIn,
}: {
  open: boolean;
  onOpenChange(open: boolean): void;
  onSignedIn(): void;
}) {
  const { t } = useTranslation();
  const [started, setStarted] = useState<SignInStarted | null>(null);
  const [starting, setStarting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  // Bumped by every close: a start or poll answer of an earlier session is dropped.
  const session = useRef(0);
  // A chain of polls outlives the render that started it: it reads these two as they are now.
  const signedIn = useRef(onSignedIn);
  signedIn.current = onSignedIn;
  const text = useRef(t);
  text.current = t;

  const clearTimer = () => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
  };
  const fail = (text: string) => {
    setStarted(null);
    setError(text);
  };

  const schedule = (s: number, interval: number, deadline: number) => {
    clearTimer();
    timer.current = setTimeout(() => {
      timer.current = null;
      void poll(s, interval, deadline);
    }, pollDelay(interval));
  };

  const poll = async (s: number, interval: number, deadline: number) => {
    if (s !== session.current) return;
    if (Date.now() > deadline) {
      fail(text.current("account.expired"));
      return;
    }
    let answer: string;
    try {
      answer = await ApiClient.nuvraSignInPoll();
    } catch (e) {
      if (s === session.current) fail(errorText(e));
      return;
    }
    if (s !== session.current) return;
    if (answer === "approved") signedIn.current();
    else if (answer === "denied") fail(text.current("account.declined"));
    else if (answer === "expired") fail(text.current("account.expired"));
    else schedule(s, answer === "slow_down" ? interval * 2 : interval, deadline);
  };

  const start = async () => {
    const s = session.current;
    setStarting(true);
    setError(null);
    try {
      const answer = await ApiClient.nuvraSignInStart();
      if (s !== session.current) return;
      const deadline = Date.now() + answer.expires_in_sec * 1000;
      setStarted(answer);
      await ApiClient.openUrl(verifyAddress(answer)).catch(() => {});
      if (s !== session.current) return;
      schedule(s, answer.interval_sec * 1000, deadline);
    } catch (e) {
      if (s === session.current) setError(errorText(e));
    } finally {
      setStarting(false);
    }
  };

  useEffect(() => {
    if (open) return;
    session.current++;
    clearTimer();
    setStarted(null);
    setError(null);
    void ApiClient.nuvraSignInCancel().catch(() => {});
  }, [open]);
  useEffect(() => clearTimer, []);

  useEffect(() => {
    if (!copied) return;
    const off = setTimeout(() => setCopied(false), COPIED_FOR);
    return () => clearTimeout(off);
  }, [copied]);
  const copy = (code: string) => {
    // The check shows only once the code is really on the clipboard.
    navigator.clipboard?.writeText(code).then(
      () => setCopied(true),
      () => {},
    );
  };

  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent className="sm:max-w-md" data-testid="sign-in-dialog">
        <DialogHeader>
          <DialogTitle>{t("account.signInTitle")}</DialogTitle>
          {!started && <DialogDescription>{t("account.blurb")}</DialogDescription>}
        </DialogHeader>
        {started ? (
          <div className="grid gap-4">
            <p className="text-sm text-muted-foreground">
              <Trans i18nKey="account.approvePrompt" components={{ b: <strong className="text-foreground" /> }} />
            </p>
            <div className="flex items-center justify-between gap-2 rounded-2xl bg-muted p-3">
              <span dir="ltr" className="flex-1 text-center font-mono text-2xl font-semibold tracking-[0.3em]" data-testid="user-code">
                {started.user_code}
              </span>
              <Button variant="ghost" size="icon-sm" aria-label="Copy" data-testid="copy-code" data-copied={copied}
                onClick={() => copy(started.user_code)}>
                {copied ? <CheckIcon /> : <CopyIcon />}
              </Button>
            </div>
            <Button variant="outline" onClick={() => void ApiClient.openUrl(verifyAddress(started)).catch(() => {})}>
              <ExternalLinkIcon />
              {t("account.openAgain")}
            </Button>
            <p className="flex items-center justify-center gap-2 text-sm text-muted-foreground" data-testid="waiting">
              <Loader2Icon className="size-4 animate-spin" />
              {t("account.waiting")}
            </p>
          </div>
        ) : (
          <Button disabled={starting} onClick={() => void start()} data-testid="continue-in-browser">
            {starting ? <Loader2Icon className="animate-spin" /> : <LogInIcon />}
            {t("account.continueInBrowser")}
          </Button>
        )}
        {error && (
          <p dir="auto" className="text-sm text-destructive" data-testid="sign-in-error">
            {error}
          </p>
        )}
      </DialogContent>
    </Dialog>
  );
}
