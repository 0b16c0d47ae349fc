import { describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { setLanguage } from "../src/lib/i18n";
import { inEnglish } from "./support/english";
import { stubResizeObserver } from "./support/fake-bridge";
import type { Bridge } from "../src/lib/shell";
import type { AccountSummary, Instance, Partner, PublicServer } from "../src/lib/records";
import { HomePage, accountKey, type HomePageProps } from "../src/screens/home/HomePage";
import { PublicServersStrip } from "../src/screens/home/PublicServers";
import { PartnersStrip } from "../src/screens/home/Partners";


// The bee's player needs a real canvas; the browser tests play it.
vi.mock("../src/screens/servers/BeeAnimation", () => ({ default: () => null }));

// A bridge answering from a table; every call is recorded.
function answering(given: Record<string, unknown>) {
  const answers: Record<string, unknown> = { launcher_public_servers: [], launcher_partners: [], ...given };
  const calls: { name: string; args: Record<string, unknown> }[] = [];
  const bridge: Bridge = {
    invoke(name, args) {
      calls.push({ name, args });
      const a = answers[name];
      return a instanceof Error ? Promise.reject(a.message) : Promise.resolve(a ?? null);
    },
    listen: () => () => {},
  };
  window.__nuvra = bridge;
  return calls;
}

const pub = (id: number, over: Partial<PublicServer> = {}): PublicServer => ({
  id,
  slug: `s${id}`,
  name: `Server ${id}`,
  address: `play${id}.x:25565`,
  gameVersion: "1.21",
  loader: "paper",
  status: { online: true, players: { online: 3, max: 50, list: [] }, version: "v", motd: "m", checkedAt: "t" },
  ...over,
});
const partner = (id: number, over: Partial<Partner> = {}): Partner => ({
  id,
  slug: `p${id}`,
  name: `P${id}`,
  kind: "streamer",
  primaryUrl: `https://p${id}`,
  links: [],
  ...over,
});
const instance: Instance = {
  id: 1,
  name: "Main",
  game: "1.21.1",
  loader: "fabric",
  loader_version: null,
  dir: "/x",
  created_at: 0,
  last_played: null,
};
const account: AccountSummary = { username: "Steve", uuid: "u", origin: "offline", server: null, expires_at: null };

const flush = () => act(async () => {});

function home(over: Partial<HomePageProps> = {}) {
  const noop = () => {};
  const props: HomePageProps = {
    instances: [],
    installed: {},
    busyOn: null,
    disabled: false,
    accounts: [],
    account: null,
    selected: null,
    signedIn: false,
    onSelectInstance: noop,
    onSelectAccount: noop,
    onManageAccounts: noop,
    onCreate: noop,
    onPlay: noop,
    onBrowse: noop,
    onSignIn: noop,
    onOpenServers: noop,
    onConnect: noop,
    ...over,
  };
  return render(<HomePage {...props} />);
}

inEnglish();
stubResizeObserver();

describe("launch bar", () => {
  it.each([
    [{}, "Create an instance to get started.", "home-create"],
    [{ instances: [instance] }, "Add an account before the game can start.", "home-add-account"],
    [{ instances: [instance], accounts: [account] }, "Pick an instance.", null],
    [{ instances: [instance], accounts: [account], selected: instance }, "Pick an account.", null],
  ])("hint %#", async (over, hint, button) => {
    answering({});
    home(over as Partial<HomePageProps>);
    await flush();
    expect(screen.getByTestId("home-hint").textContent).toBe(hint);
    if (button) expect(screen.getByTestId(button)).toBeTruthy();
    expect((screen.getByTestId("home-play") as HTMLButtonElement).disabled).toBe(true);
  });

  it.each([
    [undefined, "none", "Play"],
    [true, "play", "Play"],
    [false, "download", "Install & play"],
  ])("installed %s: icon %s, label %s", async (flag, icon, label) => {
    answering({});
    const onPlay = vi.fn();
    home({
      instances: [instance],
      accounts: [account],
      selected: instance,
      account,
      installed: flag === undefined ? {} : { 1: flag },
      onPlay,
    });
    await flush();
    const play = screen.getByTestId("home-play") as HTMLButtonElement;
    expect(screen.queryByTestId("home-hint")).toBeNull();
    expect(play.dataset.icon).toBe(icon);
    expect(play.textContent).toBe(label);
    fireEvent.click(play);
    expect(onPlay).toHaveBeenCalledWith(instance);
  });

  it("busy says Working and cannot be pressed", async () => {
    answering({});
    home({ instances: [instance], accounts: [account], selected: instance, account, busyOn: 1 });
    await flush();
    const play = screen.getByTestId("home-play") as HTMLButtonElement;
    expect(play.textContent).toBe("Working…");
    expect(play.disabled).toBe(true);
  });

  it("accountKey names the server or offline", () => {
    expect(accountKey(account)).toBe("Steve@offline");
    expect(accountKey({ username: "A", server: "https://y" })).toBe("A@https://y");
  });

  it("the list commands run once each; the promo opens the account site", async () => {
    const calls = answering({ launcher_public_servers: [], launcher_partners: [] });
    home();
    await flush();
    expect(calls.filter((c) => c.name === "launcher_public_servers")).toHaveLength(1);
    expect(calls.filter((c) => c.name === "launcher_partners")).toHaveLength(1);
    fireEvent.click(screen.getByTestId("promo-cta"));
    expect(calls.at(-1)).toEqual({ name: "open_url", args: { url: "https://account.nuvra.invalid/game-servers/create" } });
    expect(screen.getByTestId("tile-soon").getAttribute("aria-disabled")).toBe("true");
  });
});

describe("public servers", () => {
  it("one server: no scroll buttons; offline: Connect off in card and dialog", async () => {
    answering({ launcher_public_servers: [pub(1, { status: { ...pub(1).status, online: false } })] });
    render(<PublicServersStrip onConnect={() => {}} />);
    await flush();
    expect(screen.queryByTestId("scroll-left")).toBeNull();
    expect((screen.getByTestId("public-connect") as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "View details for Server 1" }));
    expect((screen.getByTestId("public-dialog-connect") as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByTestId("public-players").textContent).toBe("—");
  });

  it("a failed list draws nothing", async () => {
    answering({ launcher_public_servers: new Error("asking for public servers: x") });
    const { container } = render(<PublicServersStrip onConnect={() => {}} />);
    await flush();
    expect(container.innerHTML).toBe("");
  });

  it("copy on A, then B shows Copy address; a refused write shows no Copied", async () => {
    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    answering({ launcher_public_servers: [pub(1), pub(2)] });
    render(<PublicServersStrip onConnect={() => {}} />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "View details for Server 1" }));
    let dialog = screen.getByTestId("public-dialog");
    fireEvent.click(within(dialog).getByTestId("public-copy"));
    await flush();
    expect(within(dialog).getByTestId("public-copy").textContent).toBe("Copied");
    fireEvent.keyDown(dialog, { key: "Escape" });
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "View details for Server 2" }));
    dialog = screen.getByTestId("public-dialog");
    expect(within(dialog).getByTestId("public-copy").textContent).toBe("Copy address");

    writeText.mockRejectedValueOnce(new Error("denied"));
    const cardCopy = screen.getAllByTestId("public-copy")[0];
    fireEvent.click(cardCopy);
    await flush();
    expect(cardCopy.textContent).toBe("Copy address");
  });

  it("connect from the dialog closes it and passes the record's values", async () => {
    answering({ launcher_public_servers: [pub(1), pub(2)] });
    const onConnect = vi.fn();
    render(<PublicServersStrip onConnect={onConnect} />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "View details for Server 2" }));
    fireEvent.click(screen.getByTestId("public-dialog-connect"));
    await flush();
    expect(onConnect).toHaveBeenCalledWith("play2.x:25565", "1.21", "paper", "Server 2");
    expect(screen.queryByTestId("public-dialog")).toBeNull();
  });

  it("remote values never become CSS or a script address", async () => {
    const supports = vi.fn((_p: string, v: string) => v === "#ff0");
    vi.stubGlobal("CSS", { supports });
    answering({
      launcher_public_servers: [
        pub(1, { accentColor: "red;background:url(x)", iconUrl: "javascript:alert(1)" }),
        pub(2, { accentColor: "#ff0", iconUrl: "https://i/x.png" }),
      ],
    });
    render(<PublicServersStrip onConnect={() => {}} />);
    await flush();
    const [a, b] = screen.getAllByTestId("public-card");
    expect(a.getAttribute("style")).toBeNull();
    expect(a.querySelector("img")).toBeNull();
    expect(b.style.borderColor).not.toBe("");
    expect(b.querySelector("img")!.getAttribute("src")).toBe("https://i/x.png");
    vi.unstubAllGlobals();
  });
});

describe("partners", () => {
  it("a live partner comes first, with the pill; a 'both' partner opens its page", async () => {
    const calls = answering({
      launcher_partners: [
        partner(1, { kind: "both" }),
        partner(2, { live: { status: "live", url: "https://live/2" } }),
        partner(3, { live: { status: "offline", url: "https://live/3" } }),
      ],
    });
    render(<PartnersStrip />);
    await flush();
    const shown = screen.getAllByTestId("partner");
    expect(shown.map((p) => p.getAttribute("aria-label"))).toEqual([
      "P2 — Live now",
      "P1 — Streamer & YouTuber",
      "P3 — Streamer",
    ]);
    expect(screen.getByTestId("live-pill")).toBeTruthy();
    fireEvent.click(shown[1]);
    fireEvent.click(shown[0]);
    expect(calls.filter((c) => c.name === "open_url").map((c) => c.args.url)).toEqual(["https://p1", "https://live/2"]);
  });

  it("an answer after the strip is gone is dropped", async () => {
    let answer!: (v: unknown) => void;
    window.__nuvra = { invoke: () => new Promise((r) => (answer = r)), listen: () => () => {} };
    const errors = vi.spyOn(console, "error");
    const { unmount } = render(<PartnersStrip />);
    unmount();
    answer([partner(1)]);
    await flush();
    expect(errors).not.toHaveBeenCalled();
  });
});

describe("scroll buttons", () => {
  it.each(["en", "fa"] as const)("move the rows physically in %s", async (lang) => {
    setLanguage(lang);
    answering({ launcher_public_servers: [pub(1), pub(2)], launcher_partners: [partner(1), partner(2)] });
    const scrolls: [string, number][] = [];
    HTMLElement.prototype.scrollBy = function (this: HTMLElement, o?: ScrollToOptions | number) {
      scrolls.push([this.dataset.testid ?? "", (o as ScrollToOptions).left ?? 0]);
    } as typeof HTMLElement.prototype.scrollBy;
    render(
      <>
        <PublicServersStrip onConnect={() => {}} />
        <PartnersStrip />
      </>,
    );
    await flush();
    const lefts = screen.getAllByTestId("scroll-left");
    const rights = screen.getAllByTestId("scroll-right");
    for (const b of [lefts[0], rights[0], lefts[1], rights[1]]) fireEvent.click(b);
    expect(scrolls).toEqual([
      ["public-row", -300],
      ["public-row", 300],
      ["partners-row", -280],
      ["partners-row", 280],
    ]);
  });
});
