// The frame's rules and state: spec, selections, the console window, the progress card's forms, the
// start-up refreshes and the events, with a fake bridge in place of the shell.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, cleanup, render, waitFor } from "@testing-library/react";
import i18next from "i18next";
import { setupLanguage } from "../src/lib/i18n";
import { accountKey, avatarInitial, keepAccount, shownName } from "../src/lib/accounts";
import { appendLog, CUT_MARK, isStage, keepInstance, LOG_LINE_MAX, LOG_UNITS_KEPT, progressView } from "../src/app/frame";
import { specOf } from "../src/lib/spec";
import { useFrameState, type Frame } from "../src/app/frame-state";
import type { AccountSummary, Instance, InstallProgress } from "../src/lib/records";
import { fakeBridge, settle } from "./support/fake-bridge";

const instance = (over: Partial<Instance>): Instance => ({
  id: 1, name: "Survival", game: "1.21.1", loader: "fabric", loader_version: "0.16.9", dir: "/d", created_at: 0,
  last_played: null, ...over,
});
const account = (username: string, server: string | null = null, origin: AccountSummary["origin"] = "offline"): AccountSummary => ({
  username, server, origin, uuid: "u", expires_at: null,
});
const progress = (over: Partial<InstallProgress & { phase: string }>): InstallProgress => ({
  done: 0, total: 0, bytes: 0, total_bytes: 0, failed: 0, current: "", ...over,
});

beforeEach(() => {
  localStorage.clear();
  setupLanguage();
});
afterEach(() => {
  cleanup();
  delete window.__nuvra;
});

describe("specOf", () => {
  it.each([
    ["a loader", instance({}), { game: "1.21.1", loader: "fabric", loader_version: "0.16.9", name: "Survival" }],
    ["vanilla is no loader", instance({ loader: "vanilla", loader_version: null, name: "V" }),
      { game: "1.21.1", loader: null, loader_version: null, name: "V" }],
    ["forge keeps its version", instance({ loader: "forge", loader_version: "47.2.0", game: "1.20.1", name: "F" }),
      { game: "1.20.1", loader: "forge", loader_version: "47.2.0", name: "F" }],
  ])("%s", (_n, i, want) => {
    expect(specOf(i)).toEqual(want);
  });
});

describe("selections after a refresh", () => {
  const steve = account("Steve");
  const steveOnline = account("Steve", "https://auth.example/api/yggdrasil", "yggdrasil");
  const alex = account("Alex");
  it.each([
    ["kept, by name and server", steveOnline, [alex, steve, steveOnline], steveOnline],
    ["same name, other server: not the same account", steveOnline, [alex, steve], alex],
    ["forgotten: the first", steve, [alex, steveOnline], alex],
    ["nothing selected: the first", null, [steve, alex], steve],
    ["none left: none", steve, [], null],
  ] as const)("account %s", (_n, selected, list, want) => {
    expect(keepAccount(selected as AccountSummary | null, [...list])).toEqual(want);
  });

  it.each([
    ["kept by id", 2, [1, 2, 3], 2],
    ["gone: the first", 9, [3, 1], 3],
    ["none left", 2, [], null],
  ] as const)("instance %s", (_n, selected, ids, want) => {
    expect(keepInstance(selected, ids.map((id) => instance({ id })))).toBe(want);
  });

  it("keys an account by name and server", () => {
    expect([accountKey(steve), accountKey(steveOnline)]).toEqual(["Steve@offline", "Steve@https://auth.example/api/yggdrasil"]);
  });
});

describe("console window", () => {
  const lines = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, n) => `line ${from + n}`);
  it("1,000 lines one by one hold 801, from line 200", () => {
    let held: string[] = [];
    for (const l of lines(1, 1000)) held = appendLog(held, [l]);
    expect(held.length).toBe(801);
    expect(held[0]).toBe("line 200");
    expect(held.at(-1)).toBe("line 1000");
  });
  it("a batch gives the same window as single lines", () => {
    let single: string[] = lines(1, 500);
    for (const l of lines(501, 1300)) single = appendLog(single, [l]);
    expect(appendLog(lines(1, 500), lines(501, 1300))).toEqual(single);
    expect(appendLog(lines(1, 3), [])).toEqual(lines(1, 3));
  });
  const units = (held: string[]) => held.reduce((n, l) => n + l.length, 0);
  it("cuts a line longer than a console shows with the mark, never inside a character", () => {
    const [cut] = appendLog([], ["x".repeat(1 << 20)]);
    expect(cut.length).toBe(LOG_LINE_MAX);
    expect(cut).toBe("x".repeat(LOG_LINE_MAX - CUT_MARK.length) + CUT_MARK);
    // A character of two halves where the cut falls goes whole.
    const pair = "a".repeat(LOG_LINE_MAX - CUT_MARK.length - 1) + "\u{1F600}" + "b".repeat(100);
    expect(appendLog([], [pair])[0]).toBe("a".repeat(LOG_LINE_MAX - CUT_MARK.length - 1) + CUT_MARK);
    const whole = "y".repeat(LOG_LINE_MAX);
    expect(appendLog([], [whole])).toEqual([whole]);
  });
  it("holds a bounded number of bytes, the newest lines first", () => {
    const long = "z".repeat(1 << 20);
    let held: string[] = [];
    for (let n = 0; n < 1000; n++) held = appendLog(held, [long]);
    held = appendLog(held, ["the last"]);
    expect(units(held)).toBeLessThanOrEqual(LOG_UNITS_KEPT);
    expect(held.length).toBeLessThan(801);
    expect(held.length).toBeGreaterThan(1);
    expect(held.at(-1)).toBe("the last");
    expect(held.every((l) => l.length <= LOG_LINE_MAX)).toBe(true);
    // A batch gives the same window again.
    expect(appendLog([], [...Array(1000).fill(long), "the last"])).toEqual(held);
  });
});

describe("progress card", () => {
  const t = (key: string, v?: Record<string, unknown>) => i18next.t(key, { lng: "en", ...v });
  it.each([
    ["bytes", progress({ done: 3, total: 8, bytes: 1536, total_bytes: 4096, current: "https://x/a.jar" }),
      { text: "Downloading 3 of 8 files", counter: "1.5 KB / 4.0 KB", percent: 37.5 }],
    ["bytes beyond the total stop at 100 %", progress({ done: 8, total: 8, bytes: 5000, total_bytes: 4096 }),
      { text: "Downloading 8 of 8 files", counter: "4.9 KB / 4.0 KB", percent: 100 }],
    ["a named stage", progress({ done: 2, total: 5, current: "Running processors" }),
      { text: "Running processors", counter: "2/5", percent: 40 }],
    ["a marked stage without text", progress({ done: 0, total: 4, phase: "processors" }),
      { text: "Preparing the loader", counter: "0/4", percent: 0 }],
    ["no byte total: files", progress({ done: 1, total: 4, bytes: 2048, current: "http://x/b.jar" }),
      { text: "Downloading 1 of 4 files", counter: "2.0 KB", percent: 25 }],
    ["total 0: the bar at 0", progress({}), { text: "Downloading 0 of 0 files", counter: "0 B", percent: 0 }],
    ["files waiting for another launcher process say so", progress({ done: 5, total: 8, bytes: 1, total_bytes: 2, waiting: 2 }),
      { text: "Downloading 5 of 8 files, waiting for another launcher process", counter: "1 B / 2 B", percent: 50 }],
    ["thousands grouped", progress({ done: 1200, total: 4000, bytes: 1, total_bytes: 2 }),
      { text: "Downloading 1,200 of 4,000 files", counter: "1 B / 2 B", percent: 50 }],
  ])("%s", (_n, p, want) => {
    expect(progressView(p, t, "en")).toEqual(want);
  });
  it("a download address with no byte counts is no stage", () => {
    expect(isStage(progress({ current: "https://x/y.jar" }))).toBe(false);
    expect(isStage(progress({ current: "Stage 2", total_bytes: 10 }))).toBe(false);
  });
});

describe("Nuvra account shown", () => {
  it.each([
    [{ name: "Sara", email: "s@x.io" }, { name: "Sara", email: "s@x.io" }],
    [{ name: null, email: "s@x.io" }, { name: "s@x.io", email: null }],
    [{ name: "", email: null }, { name: "Nuvra account", email: null }],
  ])("%j", (a, want) => {
    expect(shownName({ user_id: "1", ...a }, "Nuvra account")).toEqual(want);
  });
  it.each([
    ["sara", "S"],
    ["  émile", "É"],
    ["سارا", "س"],
    ["7even", null],
    ["_x", null],
    ["", null],
  ])("initial of %j", (name, want) => {
    expect(avatarInitial(name)).toBe(want);
  });
});

function mountFrame(): { current: () => Frame } {
  let frame: Frame | null = null;
  function Probe() {
    frame = useFrameState();
    return null;
  }
  render(<Probe />);
  return { current: () => frame! };
}

describe("frame state", () => {
  const base = {
    nuvra_account: () => null,
    track_event: () => null,
    list_versions: () => [],
    store_stats: () => ({ files: 0, bytes: 0, root: "/s" }),
    list_java: () => [],
    ensure_starter_account: () => null,
  };

  it("keeps the selected account through a refresh, and picks the first once it is forgotten", async () => {
    let list = [account("Alex"), account("Steve")];
    fakeBridge({ ...base, list_accounts: () => list, list_instances: () => [] });
    const frame = mountFrame();
    await settle();
    expect(frame.current().selectedAccount?.username).toBe("Alex");
    act(() => frame.current().selectAccount(list[1]));
    await act(() => frame.current().refreshAccounts());
    expect(frame.current().selectedAccount?.username).toBe("Steve");
    list = [account("Alex")];
    await act(() => frame.current().refreshAccounts());
    expect(frame.current().selectedAccount?.username).toBe("Alex");
    list = [];
    await act(() => frame.current().refreshAccounts());
    expect(frame.current().selectedAccount).toBeNull();
  });

  it("marks an instance whose check fails as not installed and replaces the map once all answered", async () => {
    const { calls } = fakeBridge(
      { ...base, list_accounts: () => [], list_instances: () => [instance({ id: 1 }), instance({ id: 2, name: "B" })] },
      ["is_installed"],
    );
    const frame = mountFrame();
    await settle();
    const checks = calls.filter((c) => c.name === "is_installed");
    expect(checks.map((c) => (c.args.spec as { name: string }).name)).toEqual(["Survival", "B"]);
    act(() => checks[1].reject("no such version"));
    await settle();
    expect(frame.current().installed).toEqual({});
    act(() => checks[0].resolve(true));
    await settle();
    expect(frame.current().installed).toEqual({ 1: true, 2: false });
  });

  it("drops the answers of an older refresh", async () => {
    const { calls } = fakeBridge({ ...base, list_accounts: () => [], is_installed: () => true }, ["list_instances"]);
    const frame = mountFrame();
    await settle();
    const first = calls.find((c) => c.name === "list_instances")!;
    let second: Promise<void>;
    act(() => void (second = frame.current().refreshInstances()));
    const later = calls.filter((c) => c.name === "list_instances")[1];
    act(() => later.resolve([instance({ id: 7, name: "New" })]));
    await act(() => second);
    act(() => first.resolve([instance({ id: 1, name: "Old" })]));
    await settle();
    expect(frame.current().instances.map((i) => i.name)).toEqual(["New"]);
  });

  it("a failed list at start-up shows its text; install:done ends only installing; game:exit ends running", async () => {
    const { emit } = fakeBridge({
      ...base,
      list_versions: () => {
        throw "version manifest: 503 Service Unavailable";
      },
      list_accounts: () => [],
      list_instances: () => [],
    });
    const frame = mountFrame();
    await settle();
    expect(frame.current().error).toBe("version manifest: 503 Service Unavailable");

    act(() => frame.current().setStatus("running"));
    act(() => emit("install:progress", progress({ done: 1, total: 2 })));
    expect(frame.current().progress).not.toBeNull();
    act(() => emit("install:done", { cached: 0, fetched: 2, bytes: 0, failures: [] }));
    expect(frame.current().progress).toBeNull();
    expect(frame.current().status).toBe("running");
    act(() => emit("game:exit", 0));
    expect(frame.current().status).toBe("idle");

    act(() => frame.current().setStatus("installing"));
    act(() => emit("install:done", { cached: 0, fetched: 0, bytes: 0, failures: [] }));
    expect(frame.current().status).toBe("idle");
  });
  it("game:log lines of 1 MiB reach the console cut, and what it keeps stays bounded", async () => {
    const { emit } = fakeBridge({ ...base, list_accounts: () => [], list_instances: () => [] });
    const frame = mountFrame();
    await settle();
    const long = "q".repeat(1 << 20);
    act(() => {
      for (let n = 0; n < 600; n++) emit("game:log", long);
      emit("game:log", "the last");
    });
    await waitFor(() => expect(frame.current().log.at(-1)).toBe("the last"));
    const log = frame.current().log;
    expect(log.reduce((n, l) => n + l.length, 0)).toBeLessThanOrEqual(LOG_UNITS_KEPT);
    expect(log.slice(0, -1).every((l) => l === "q".repeat(LOG_LINE_MAX - CUT_MARK.length) + CUT_MARK)).toBe(true);
  });
});
