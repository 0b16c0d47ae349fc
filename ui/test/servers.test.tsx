import { afterEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, renderHook, screen } from "@testing-library/react";
import type { Bridge } from "../src/lib/shell";
import type { Detail, Resources, Server } from "../src/lib/records";
import { formatUptime, useHostedServers, type HostedRow } from "../src/screens/servers/hosted";
import { ServerCard } from "../src/screens/servers/ServerCard";
import { ServersPage } from "../src/screens/servers/ServersPage";
import { ServersStrip } from "../src/screens/servers/ServersStrip";
import { inEnglish } from "./support/english";

// The bee's player needs a real canvas; the browser tests play it.
vi.mock("../src/screens/servers/BeeAnimation", () => ({ default: () => null }));

// A bridge whose every call waits until the test answers it.
function deferred() {
  const calls: { name: string; args: Record<string, unknown>; resolve: (v: unknown) => void; reject: (e: string) => void }[] = [];
  const bridge: Bridge = {
    invoke: (name, args) => new Promise((resolve, reject) => calls.push({ name, args, resolve, reject })),
    listen: () => () => {},
  };
  window.__nuvra = bridge;
  const pending = (name: string, id?: number) =>
    calls.filter((c) => c.name === name && (id === undefined || c.args.id === id));
  return { calls, pending };
}

const server = (id: number, over: Partial<Server> = {}): Server => ({
  id,
  name: `S${id}`,
  status: "",
  joinable: true,
  plan: { title: "Plan", memory: 2048, disk: 10240, cpu: 200 },
  ...over,
});
const res = (over: Partial<Resources> = {}): Resources => ({
  state: "running",
  is_suspended: false,
  memory_bytes: 1024 ** 3,
  memory_limit_bytes: 0,
  cpu_absolute: 12.4,
  disk_bytes: 512 * 1024 ** 2,
  uptime: 90_061_000,
  ...over,
});
const detail = (over: Partial<Detail> = {}): Detail => ({
  res: res(),
  address: "mc.x",
  connect_address: "1.2.3.4:25565",
  game: "1.21.1",
  query: { online: true, version: "1.21.1", motd: "hi", players: { online: 2, max: 20 } },
  error: null,
  ...over,
});

const flush = () => act(async () => {});

inEnglish();
afterEach(() => vi.useRealTimers());

describe("formatUptime", () => {
  it.each([
    [0, "0s"],
    [59_999, "59s"],
    [60_000, "1m"],
    [3_599_999, "59m"],
    [3_600_000, "1h 0m"],
    [90_061_000, "1d 1h"],
  ])("%i ms is %s", (ms, text) => expect(formatUptime(ms)).toBe(text));
});

describe("useHostedServers", () => {
  it("drops the details of an older refresh", async () => {
    const b = deferred();
    const { result } = renderHook(() => useHostedServers(true));
    b.pending("nuvra_servers")[0].resolve([server(1)]);
    await flush();
    const old = b.pending("nuvra_server_detail", 1)[0];
    act(() => void result.current.refresh());
    b.pending("nuvra_servers")[1].resolve([server(1)]);
    await flush();
    b.pending("nuvra_server_detail", 1)[1].resolve(detail({ game: "new" }));
    await flush();
    old.resolve(detail({ game: "old" }));
    await flush();
    expect(result.current.rows![0].detail!.game).toBe("new");
  });

  it("keeps the first error and still attaches the rest", async () => {
    const b = deferred();
    const { result } = renderHook(() => useHostedServers(true));
    b.pending("nuvra_servers")[0].resolve([server(1, { name: "Alpha" }), server(2, { name: null }), server(3)]);
    await flush();
    b.pending("nuvra_server_detail", 1)[0].reject("boom");
    await flush();
    b.pending("nuvra_server_detail", 2)[0].reject("bang");
    b.pending("nuvra_server_detail", 3)[0].resolve(detail({ error: "late" }));
    await flush();
    expect(result.current.error).toBe("Alpha: boom");
    expect(result.current.rows!.map((r) => r.detail !== undefined)).toEqual([false, false, true]);
  });

  it("a failed list is its text and an empty list", async () => {
    const b = deferred();
    const { result } = renderHook(() => useHostedServers(true));
    b.pending("nuvra_servers")[0].reject("the game-server API returned 500 Internal Server Error");
    await flush();
    expect(result.current.rows).toEqual([]);
    expect(result.current.error).toBe("the game-server API returned 500 Internal Server Error");
  });

  it("signing out forgets the rows and drops answers still on their way", async () => {
    const b = deferred();
    const { result, rerender } = renderHook(({ s }) => useHostedServers(s), { initialProps: { s: true } });
    b.pending("nuvra_servers")[0].resolve([server(1)]);
    await flush();
    rerender({ s: false });
    await flush();
    b.pending("nuvra_server_detail", 1)[0].resolve(detail());
    await flush();
    expect(result.current.rows).toBeNull();
  });

  it("power refreshes once 1.5 s later; a failure keeps the state", async () => {
    vi.useFakeTimers();
    const b = deferred();
    const { result, unmount } = renderHook(() => useHostedServers(true));
    b.pending("nuvra_servers")[0].resolve([server(7)]);
    await flush();
    act(() => void result.current.power(7, "start"));
    expect(result.current.busy).toBe(7);
    const p = b.pending("nuvra_server_power")[0];
    expect(p.args).toEqual({ id: 7, signal: "start" });
    p.resolve(null);
    await flush();
    expect(result.current.busy).toBeNull();
    await act(async () => void vi.advanceTimersByTime(1499));
    expect(b.pending("nuvra_servers")).toHaveLength(1);
    await act(async () => void vi.advanceTimersByTime(1));
    expect(b.pending("nuvra_servers")).toHaveLength(2);

    act(() => void result.current.power(7, "stop"));
    b.pending("nuvra_server_power")[1].reject("the game-server API returned 409 Conflict");
    await flush();
    expect(result.current.error).toBe("the game-server API returned 409 Conflict");
    await act(async () => void vi.advanceTimersByTime(5000));
    expect(b.pending("nuvra_servers")).toHaveLength(2);

    // The timer goes with the view.
    act(() => void result.current.power(7, "start"));
    b.pending("nuvra_server_power")[2].resolve(null);
    await flush();
    unmount();
    await act(async () => void vi.advanceTimersByTime(5000));
    expect(b.pending("nuvra_servers")).toHaveLength(2);
  });
});

describe("ServerCard", () => {
  const card = (row: HostedRow) =>
    render(<ServerCard server={row} busy={false} onPower={() => {}} onConnect={() => {}} />);
  const meters = () => screen.getAllByTestId("usage-value").map((e) => e.textContent);

  it("measures memory against the plan when the limit is 0, and CPU against 100", () => {
    card({ ...server(1), detail: detail({ res: res({ cpu_absolute: 250 }) }) });
    expect(meters()).toEqual(["250% / 200%", "1.0 GB / 2.0 GB", "512 MB / 10 GB"]);
    const bars = screen.getAllByRole("progressbar");
    expect(bars[0].getAttribute("aria-valuenow")).toBe("100");
    expect(bars[1].getAttribute("aria-valuenow")).toBe("50");
  });

  it("a stopped server shows only its disk, all dimmed", () => {
    card({ ...server(1), detail: detail({ res: res({ state: "offline" }) }) });
    expect(meters()).toEqual(["— / 200%", "— / 2.0 GB", "512 MB / 10 GB"]);
    for (const m of screen.getAllByTestId("usage-meter")) expect(m.dataset.live).toBe("false");
  });

  it("suspended without a detail: both buttons off", () => {
    card({ ...server(1, { status: "SUSPENDED" }) });
    expect(screen.getByTestId("server-status").textContent).toBe("Suspended");
    expect((screen.getByTestId("server-connect") as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByTestId("server-power") as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByTestId("server-address").textContent).toBe("…");
  });

  it("not joinable stays so while running", () => {
    card({ ...server(1, { joinable: false }), detail: detail() });
    const c = screen.getByTestId("server-connect") as HTMLButtonElement;
    expect(c.disabled).toBe(true);
    expect(c.textContent).toBe("Not joinable");
    expect(c.title).toBe("This launcher can only join Minecraft: Java servers.");
  });

  it("joins the connect address first; a blank name is # and the id", () => {
    const onConnect = vi.fn();
    render(<ServerCard server={{ ...server(9, { name: "  ", loader: "fabric" }), detail: detail() }} busy={false} onPower={() => {}} onConnect={onConnect} />);
    expect(screen.getByTestId("server-name").textContent).toBe("#9");
    fireEvent.click(screen.getByTestId("server-connect"));
    expect(onConnect).toHaveBeenCalledWith("1.2.3.4:25565", "1.21.1", "fabric", "#9");
  });

  it("the address is blurred until shown; copied only once the write went through", async () => {
    const writeText = vi.fn().mockRejectedValueOnce(new Error("denied")).mockResolvedValue(undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    card({ ...server(1), detail: detail() });
    const addr = screen.getByTestId("server-address");
    expect(addr.querySelector("bdi")!.className).toContain("blur-[5px]");
    fireEvent.click(addr);
    expect(addr.querySelector("bdi")!.className).not.toContain("blur");
    fireEvent.click(screen.getByTestId("server-copy"));
    await flush();
    expect(screen.getByTestId("server-copy").dataset.copied).toBe("false");
    fireEvent.click(screen.getByTestId("server-copy"));
    await flush();
    expect(screen.getByTestId("server-copy").dataset.copied).toBe("true");
    expect(writeText).toHaveBeenLastCalledWith("mc.x");
  });
});

describe("pages", () => {
  it("a failed list: its text on the page, no servers yet on the strip", async () => {
    const b = deferred();
    render(
      <>
        <ServersPage signedIn onSignIn={() => {}} onConnect={() => {}} />
        <ServersStrip signedIn onSignIn={() => {}} onOpenAll={() => {}} onConnect={() => {}} />
      </>,
    );
    for (const c of b.pending("nuvra_servers")) c.reject("boom");
    await flush();
    expect(screen.getByTestId("servers-error").textContent).toBe("boom");
    expect(screen.getAllByTestId("servers-none")).toHaveLength(1);
    expect(screen.getByTestId("servers-none").textContent).toBe("You have no servers yet.");
  });

  it("signing out shows the sign-in box and forgets the rows", async () => {
    const b = deferred();
    const onSignIn = vi.fn();
    const { rerender } = render(<ServersPage signedIn onSignIn={onSignIn} onConnect={() => {}} />);
    b.pending("nuvra_servers")[0].resolve([server(1)]);
    await flush();
    expect(screen.getAllByTestId("server-card")).toHaveLength(1);
    rerender(<ServersPage signedIn={false} onSignIn={onSignIn} onConnect={() => {}} />);
    expect(screen.queryByTestId("server-card")).toBeNull();
    fireEvent.click(screen.getByText("Sign in"));
    expect(onSignIn).toHaveBeenCalled();
  });
});
