// Sign-in by device code under fake timers, and the accounts dialog's rows and form.
import { describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { pollDelay, SignInDialog, verifyAddress } from "../src/screens/accounts/SignInDialog";
import { AccountsDialog } from "../src/screens/accounts/AccountsDialog";
import type { AccountSummary } from "../src/lib/records";
import { fakeBridge, screenTests } from "./support/fake-bridge";

screenTests();

const STARTED = { user_code: "AB/CD", verify_url: "https://account.example/device", expires_in_sec: 600, interval_sec: 5 };

describe("sign-in helpers", () => {
  it("percent-encodes the code into the verification address", () => {
    expect(verifyAddress(STARTED)).toBe("https://account.example/device?code=AB%2FCD");
  });
  it.each([
    [0, 1000],
    [-5, 1000],
    [5000, 5000],
    [2 ** 40, 2 ** 31 - 1],
    [Number.NaN, 2 ** 31 - 1],
  ])("a delay of %d ms waits %d ms", (ms, want) => {
    expect(pollDelay(ms)).toBe(want);
  });
});

describe("sign-in dialog", () => {
  // Polls answer from `answers` in turn ("pending" once they run out), each call's time noted.
  function setup(answers: string[] = [], started = STARTED) {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    vi.setSystemTime(0);
    const polls: number[] = [];
    const bridge = fakeBridge({
      nuvra_sign_in_cancel: () => null,
      nuvra_sign_in_start: () => started,
      open_url: () => null,
      nuvra_sign_in_poll: () => {
        polls.push(Date.now());
        return answers.shift() ?? "pending";
      },
    });
    const onSignedIn = vi.fn();
    const view = render(<SignInDialog open={false} onOpenChange={() => {}} onSignedIn={onSignedIn} />);
    const reopen = (open: boolean) => view.rerender(<SignInDialog open={open} onOpenChange={() => {}} onSignedIn={onSignedIn} />);
    const count = (name: string) => bridge.calls.filter((c) => c.name === name).length;
    return { bridge, polls, onSignedIn, reopen, count };
  }
  const begin = async () => {
    fireEvent.click(screen.getByTestId("continue-in-browser"));
    await act(() => vi.advanceTimersByTimeAsync(0));
  };

  it("cancels when first built closed; opens the page with the encoded code", async () => {
    const { bridge, reopen, count } = setup();
    expect(count("nuvra_sign_in_cancel")).toBe(1);
    reopen(true);
    await begin();
    expect(bridge.calls.find((c) => c.name === "open_url")?.args).toEqual({ url: "https://account.example/device?code=AB%2FCD" });
    expect(screen.getByTestId("user-code").textContent).toBe("AB/CD");
  });

  it("two slow_down answers space the next polls 10 s and then 20 s apart", async () => {
    const { polls, reopen } = setup(["slow_down", "slow_down", "pending"]);
    reopen(true);
    await begin();
    await act(() => vi.advanceTimersByTimeAsync(5000 + 10000 + 20000 + 20000));
    expect(polls).toEqual([5000, 15000, 35000, 55000]);
  });

  it("polls up to the tenth minute, then shows the expiry without another call", async () => {
    const { polls, reopen } = setup();
    reopen(true);
    await begin();
    await act(() => vi.advanceTimersByTimeAsync(600_000));
    expect(polls.length).toBe(120);
    expect(polls.at(-1)).toBe(600_000);
    expect(screen.queryByTestId("sign-in-error")).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(polls.length).toBe(120);
    expect(screen.getByTestId("sign-in-error").textContent).toBe("The code expired. Start again.");
    expect(screen.getByTestId("continue-in-browser")).toBeTruthy();
  });

  it("closing while a poll is in flight cancels, drops the late answer and polls no more", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    const bridge = fakeBridge(
      { nuvra_sign_in_cancel: () => null, nuvra_sign_in_start: () => STARTED, open_url: () => null },
      ["nuvra_sign_in_poll"],
    );
    const props = { onOpenChange: () => {}, onSignedIn: vi.fn() };
    const view = render(<SignInDialog open {...props} />);
    await begin();
    await act(() => vi.advanceTimersByTimeAsync(5000));
    const inFlight = bridge.calls.filter((c) => c.name === "nuvra_sign_in_poll");
    expect(inFlight.length).toBe(1);
    const cancels = bridge.calls.filter((c) => c.name === "nuvra_sign_in_cancel").length;
    view.rerender(<SignInDialog open={false} {...props} />);
    expect(bridge.calls.filter((c) => c.name === "nuvra_sign_in_cancel").length).toBe(cancels + 1);
    await act(async () => inFlight[0].resolve("approved"));
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(props.onSignedIn).not.toHaveBeenCalled();
    expect(bridge.calls.filter((c) => c.name === "nuvra_sign_in_poll").length).toBe(1);
  });

  it.each([
    ["denied", "The request was declined."],
    ["expired", "The code expired. Start again."],
  ])("%s ends the wait with its message", async (answer, text) => {
    const { reopen, polls } = setup([answer]);
    reopen(true);
    await begin();
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(polls.length).toBe(1);
    expect(screen.getByTestId("sign-in-error").textContent).toBe(text);
  });

  it("approved signs in; an interval of 0 still waits a second", async () => {
    const { reopen, polls, onSignedIn } = setup(["approved"], { ...STARTED, interval_sec: 0 });
    reopen(true);
    await begin();
    await act(() => vi.advanceTimersByTimeAsync(999));
    expect(polls).toEqual([]);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(polls).toEqual([1000]);
    expect(onSignedIn).toHaveBeenCalledOnce();
  });

  it.each([
    ["a written code shows the check for 1.5 s", true, ["true", "true", "false"]],
    ["a refused clipboard shows no check", false, ["false", "false", "false"]],
  ])("%s", async (_n, writes, seen) => {
    const { reopen } = setup();
    const writeText = vi.fn(() => (writes ? Promise.resolve() : Promise.reject(new Error("denied"))));
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    reopen(true);
    await begin();
    const button = screen.getByTestId("copy-code");
    fireEvent.click(button);
    const states: (string | undefined)[] = [];
    await act(() => vi.advanceTimersByTimeAsync(0));
    states.push(button.dataset.copied);
    await act(() => vi.advanceTimersByTimeAsync(1499));
    states.push(button.dataset.copied);
    await act(() => vi.advanceTimersByTimeAsync(1));
    states.push(button.dataset.copied);
    expect(writeText).toHaveBeenCalledWith("AB/CD");
    expect(states).toEqual(seen);
  });

  it("a failed start shows its text", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    fakeBridge({
      nuvra_sign_in_cancel: () => null,
      nuvra_sign_in_start: () => {
        throw "sign-in service: 503 Service Unavailable";
      },
    });
    render(<SignInDialog open onOpenChange={() => {}} onSignedIn={() => {}} />);
    await begin();
    expect(screen.getByTestId("sign-in-error").textContent).toBe("sign-in service: 503 Service Unavailable");
  });
});

const acc = (username: string, server: string | null, origin: AccountSummary["origin"]): AccountSummary => ({
  username, server, origin, uuid: "u", expires_at: null,
});

describe("accounts dialog", () => {
  const steve = acc("Steve", null, "offline");
  const steveOnline = acc("Steve", "https://auth.example:8443/api/yggdrasil", "yggdrasil");

  function mount(answers: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
    const bridge = fakeBridge({ suggest_username: () => "Brave_Fox", ...answers });
    const onChanged = vi.fn(async () => {});
    const onSelect = vi.fn();
    const onOpenChange = vi.fn();
    render(
      <AccountsDialog open onOpenChange={onOpenChange} accounts={[steve, steveOnline]} selected={steveOnline}
        onSelect={onSelect} onChanged={onChanged} />,
    );
    return { bridge, onChanged, onSelect, onOpenChange };
  }
  const rows = () => screen.getAllByTestId("account-row");

  it("lists both Steves; only the offline one can be renamed; the selection is by name and server", () => {
    mount();
    expect(rows().map((r) => r.dataset.key)).toEqual(["Steve@offline", "Steve@https://auth.example:8443/api/yggdrasil"]);
    expect(rows().map((r) => within(r).queryAllByLabelText("Rename").length)).toEqual([1, 0]);
    expect(rows().map((r) => r.dataset.selected)).toEqual(["false", "true"]);
    expect(within(rows()[1]).getByText("auth.example:8443")).toBeTruthy();
    expect(within(rows()[1]).getByText("yggdrasil").getAttribute("title")).toBe("Confirmed by its authentication server.");
  });

  it("a failed rename keeps the row in rename mode with the native text", async () => {
    const { onChanged } = mount({
      rename_offline_account: () => {
        throw "A name is 3 to 16 characters.";
      },
    });
    fireEvent.click(within(rows()[0]).getByLabelText("Rename"));
    const input = screen.getByTestId("rename-input") as HTMLInputElement;
    expect(input.value).toBe("Steve");
    expect((screen.getByTestId("rename-confirm") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(input, { target: { value: " St " } });
    fireEvent.keyDown(input, { key: "Enter" });
    await act(async () => {});
    expect(screen.getByTestId("accounts-error").textContent).toBe("A name is 3 to 16 characters.");
    expect(screen.getByTestId("rename-input")).toBeTruthy();
    expect(onChanged).not.toHaveBeenCalled();
  });

  it("Escape in the rename field leaves renaming and keeps the dialog; elsewhere it closes the dialog", () => {
    const { onOpenChange } = mount();
    fireEvent.click(within(rows()[0]).getByLabelText("Rename"));
    fireEvent.keyDown(screen.getByTestId("rename-input"), { key: "Escape" });
    expect(screen.queryByTestId("rename-input")).toBeNull();
    expect(onOpenChange).not.toHaveBeenCalled();
    fireEvent.keyDown(rows()[0], { key: "Escape" });
    expect(onOpenChange).toHaveBeenCalledWith(false);
  });

  it("the add form: Log in waits for a password; the server starts at the built-in address", async () => {
    const { bridge, onChanged } = mount({ sign_in: () => steveOnline });
    fireEvent.click(screen.getByText("Add account"));
    await act(async () => {});
    const name = screen.getByLabelText("Player name") as HTMLInputElement;
    expect(name.value).toBe("Brave_Fox");
    expect((screen.getByLabelText("Yggdrasil server") as HTMLInputElement).value).toBe("https://auth.nuvra.invalid/api/yggdrasil");
    const login = screen.getByText("Log in").closest("button")!;
    expect(login.disabled).toBe(true);
    fireEvent.change(screen.getByLabelText("Password"), { target: { value: " pw " } });
    expect(login.disabled).toBe(false);
    fireEvent.click(login);
    await act(async () => {});
    expect(bridge.calls.find((c) => c.name === "sign_in")?.args).toEqual({
      server: "https://auth.nuvra.invalid/api/yggdrasil", username: "Brave_Fox", password: " pw ",
    });
    expect(onChanged).toHaveBeenCalledOnce();
    expect(screen.queryByTestId("add-account")).toBeNull();
  });
});
