import { describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import i18next from "i18next";
import type { InstanceFit, ModrinthVersion, Project, SearchHit, SearchResponse } from "../src/lib/records";
import { cardBadges, environmentLabel, formatAgo, formatCount, formatDate } from "../src/screens/catalogue/catalogue";
import { DiscoverPage } from "../src/screens/catalogue/DiscoverPage";
import { ContentBrowser } from "../src/screens/catalogue/ContentBrowser";
import { ProjectPage } from "../src/screens/catalogue/ProjectPage";
import { InstallProjectDialog } from "../src/screens/catalogue/InstallProjectDialog";
import { fakeBridge, screenTests, settle } from "./support/fake-bridge";

screenTests();

// Radix's select asks for pointer capture and scrolls its items into view; jsdom has neither.
Element.prototype.hasPointerCapture ??= () => false;
Element.prototype.releasePointerCapture ??= () => {};
Element.prototype.scrollIntoView ??= () => {};

const hit = (id: string, extra: Partial<SearchHit> = {}): SearchHit => ({
  project_id: id,
  slug: id,
  title: `Project ${id}`,
  description: "A project.",
  categories: [],
  project_type: "mod",
  downloads: 10,
  icon_url: null,
  author: "someone",
  follows: 2,
  date_modified: null,
  client_side: "required",
  server_side: "unsupported",
  display_categories: [],
  ...extra,
});

const answer = (hits: SearchHit[], total = hits.length): SearchResponse => ({ hits, offset: 0, limit: 20, total_hits: total });

const build = (id: string, extra: Partial<ModrinthVersion> = {}): ModrinthVersion => ({
  id,
  project_id: `p-${id}`,
  name: `Build ${id}`,
  version_number: `1.0-${id}`,
  version_type: "release",
  loaders: ["fabric"],
  game_versions: ["1.20.1"],
  dependencies: [],
  files: [],
  date_published: "2024-05-01T10:00:00Z",
  offline: false,
  content_kind: "mod",
  ...extra,
});

const FABRIC = { id: 1, name: "Survival", game: "1.20.1", loader: "fabric" };
const VANILLA = { id: 2, name: "Plain", game: "1.20.4", loader: "vanilla" };

const TAGS = {
  modrinth_categories: [
    { name: "optimization", project_type: "mod", header: "categories" },
    { name: "world-gen", project_type: "mod", header: "categories" },
  ],
  modrinth_loaders: ["fabric", "quilt"],
  modrinth_game_versions: ["1.21.1", "1.20.1"],
};

// Opens a select by its trigger and chooses the option with the label.
async function pick(trigger: HTMLElement, label: string) {
  fireEvent.pointerDown(trigger, { button: 0, ctrlKey: false, pointerType: "mouse" });
  await idle();
  fireEvent.keyDown(screen.getByRole("option", { name: label }), { key: "Enter" });
  await idle();
}

// Lets the zero-delay search timer fire and every answer travel.
async function idle() {
  await act(() => new Promise((r) => setTimeout(r, 1)));
  await settle();
}

const searches = (fake: ReturnType<typeof fakeBridge>, name = "modrinth_discover") => fake.named(name).map((c) => c.args);

describe("formatting", () => {
  const now = Date.parse("2026-06-15T12:00:00Z");
  const daysAgo = (d: number) => new Date(now - d * 86_400_000).toISOString();
  it.each([
    [3, "3 days ago"],
    [1, "Yesterday"],
    [0, "Today"],
    [7, "1 week ago"],
    [29, "4 weeks ago"],
    [45, "Last month"],
    [59, "Last month"],
    [60, "2 months ago"],
    [364, "12 months ago"],
    [400, "1 year ago"],
    [-5, "Today"],
  ])("formatAgo of %i days → %s", (days, text) => {
    expect(formatAgo(daysAgo(days), i18next.t, now)).toBe(text);
  });

  it("formatAgo of nothing or an unreadable date is empty", () => {
    for (const d of [null, undefined, "", "not a date"]) expect(formatAgo(d, i18next.t, now)).toBe("");
  });

  it.each([
    [0, "0"],
    [999, "999"],
    [1000, "1.0K"],
    [1250, "1.3K"],
    [1049, "1.0K"],
    [999_999, "1000.0K"],
    [1_000_000, "1.00M"],
    [1_125_000, "1.13M"],
    [1_005_000, "1.01M"],
    [23_456_789, "23.46M"],
  ])("formatCount(%i) → %s", (n, text) => {
    expect(formatCount(n)).toBe(text);
  });

  it("formatDate gives the local short date, nothing for an absent or unreadable text", () => {
    expect(formatDate("2024-05-01T10:00:00Z")).toBe(new Date("2024-05-01T10:00:00Z").toLocaleDateString(undefined, { dateStyle: "short" }));
    for (const d of [null, "", "soon"]) expect(formatDate(d)).toBe("");
  });

  it("badges: loaders from categories, topics from display categories or else categories, at most three", () => {
    expect(cardBadges({ categories: ["fabric", "optimization", "quilt"], display_categories: [] })).toEqual({
      loaders: ["fabric", "quilt"],
      topics: ["optimization"],
    });
    expect(
      cardBadges({ categories: ["forge", "magic"], display_categories: ["a", "fabric", "b", "c", "d"] }),
    ).toEqual({ loaders: ["forge"], topics: ["a", "b", "c"] });
  });

  it.each([
    ["required", "optional", "env.either"],
    ["optional", "unsupported", "env.client"],
    ["unknown", "required", "env.server"],
    ["unsupported", "unknown", null],
  ])("environment of client %s, server %s → %s", (client_side, server_side, key) => {
    expect(environmentLabel({ client_side, server_side })).toBe(key);
  });

  it("a card shows Optimization, then Fabric and Quilt, after the environment badge", async () => {
    fakeBridge({ ...TAGS, modrinth_discover: answer([hit("a", { categories: ["fabric", "optimization", "quilt"] })]) });
    render(<DiscoverPage onInstalled={() => {}} />);
    await idle();
    const badges = within(screen.getByTestId("hit-a")).getByTestId("badges");
    expect([...badges.children].map((b) => b.textContent)).toEqual(["Client", "Optimization", "Fabric", "Quilt"]);
  });
});

describe("search and pager", () => {
  it("no hits: one page, both ends disabled, no footer, the nothing-found text", async () => {
    fakeBridge({ ...TAGS, modrinth_discover: answer([], 0) });
    render(<DiscoverPage onInstalled={() => {}} />);
    await idle();
    expect(screen.getByTestId("pager-label").textContent).toBe("1 / 1");
    for (const b of ["first", "previous", "next", "last"]) expect((screen.getByTestId(`pager-${b}`) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.queryByTestId("list-footer")).toBeNull();
    expect(screen.getByTestId("nothing").textContent).toBe("Nothing matches those filters.");
  });

  it("45 matches at 20: the last page reads 41–45 of 45 and asks for offset 40", async () => {
    const fake = fakeBridge({ ...TAGS, modrinth_discover: answer([hit("a"), hit("b"), hit("c"), hit("d"), hit("e")], 45) });
    render(<DiscoverPage onInstalled={() => {}} />);
    await idle();
    fireEvent.click(screen.getAllByTestId("pager-last")[0]);
    await idle();
    expect(searches(fake).at(-1)).toMatchObject({ offset: 40, limit: 20 });
    expect(screen.getByTestId("range").textContent).toBe("41–45 of 45");
    expect((screen.getAllByTestId("pager-next")[0] as HTMLButtonElement).disabled).toBe(true);
  });

  it("typing sends one search 300 ms after the last letter; emptying searches at once", async () => {
    vi.useFakeTimers();
    const fake = fakeBridge({ ...TAGS, modrinth_discover: answer([hit("a")]) });
    render(<DiscoverPage onInstalled={() => {}} />);
    await act(async () => vi.advanceTimersByTime(0));
    await settle();
    expect(searches(fake)).toHaveLength(1);
    const input = screen.getByTestId("search");
    for (const q of ["s", "so", "sod", "sodi", "sodiu", "sodium"]) {
      fireEvent.change(input, { target: { value: q } });
      await act(async () => vi.advanceTimersByTime(200));
    }
    expect(searches(fake)).toHaveLength(1);
    await act(async () => vi.advanceTimersByTime(100));
    expect(searches(fake).map((a) => a.query)).toEqual(["", "sodium"]);
    fireEvent.change(input, { target: { value: "" } });
    await act(async () => vi.advanceTimersByTime(0));
    expect(searches(fake).map((a) => a.query)).toEqual(["", "sodium", ""]);
  });

  it("an answer for an older query that arrives last is dropped", async () => {
    vi.useFakeTimers();
    const fake = fakeBridge(TAGS, ["modrinth_discover"]);
    render(<DiscoverPage onInstalled={() => {}} />);
    await act(async () => vi.advanceTimersByTime(0));
    fake.named("modrinth_discover")[0].resolve(answer([]));
    const input = screen.getByTestId("search");
    fireEvent.change(input, { target: { value: "sod" } });
    await act(async () => vi.advanceTimersByTime(300));
    fireEvent.change(input, { target: { value: "sodium" } });
    await act(async () => vi.advanceTimersByTime(300));
    const [, sod, sodium] = fake.named("modrinth_discover");
    sodium.resolve(answer([hit("sodium")]));
    await settle();
    sod.resolve(answer([hit("sod")]));
    await settle();
    expect(screen.queryByTestId("hit-sod")).toBeNull();
    expect(screen.getByTestId("hit-sodium")).toBeTruthy();
  });

  it("changing the sort or the page size on page 3 goes back to the first page", async () => {
    const fake = fakeBridge({ ...TAGS, modrinth_discover: answer([hit("a")], 300) });
    render(<DiscoverPage onInstalled={() => {}} />);
    await idle();
    for (const [trigger, label, key, value] of [
      ["sort", "Downloads", "index", "downloads"],
      ["page-size", "50", "limit", 50],
    ] as const) {
      fireEvent.click(screen.getAllByTestId("pager-next")[0]);
      await idle();
      fireEvent.click(screen.getAllByTestId("pager-next")[0]);
      await idle();
      expect(screen.getAllByTestId("pager-label")[0].textContent).toBe("3 / " + Math.ceil(300 / Number(searches(fake).at(-1)!.limit)));
      await pick(screen.getByTestId(trigger), label);
      expect(searches(fake).at(-1)).toMatchObject({ [key]: value, offset: 0 });
      expect(screen.getAllByTestId("pager-label")[0].textContent).toMatch(/^1 \//);
    }
  });

  it("a failed search shows the unreachable box and empties the list", async () => {
    fakeBridge({ ...TAGS, modrinth_discover: new Error("modrinth search response: timed out") });
    render(<DiscoverPage onInstalled={() => {}} />);
    await idle();
    expect(screen.getByTestId("unreachable").textContent).toContain("Content you have already downloaded");
    expect(screen.queryByTestId("nothing")).toBeNull();
  });
});

describe("discover page", () => {
  it("sends any as the empty text; Mods → Shaders hides the loader, clears categories and loader, keeps the version", async () => {
    const fake = fakeBridge({ ...TAGS, modrinth_discover: answer([hit("a")]) });
    render(<DiscoverPage onInstalled={() => {}} />);
    await idle();
    expect(searches(fake)[0]).toEqual({
      kind: "mod", loader: "", game: "", query: "", index: "relevance", categories: [], limit: 20, offset: 0,
    });
    fireEvent.click(screen.getByText("Game version"));
    fireEvent.click(screen.getByText("Loader"));
    await pick(screen.getByTestId("game-select"), "1.20.1");
    await pick(screen.getByTestId("loader-select"), "Fabric");
    fireEvent.click(screen.getByLabelText("World Gen"));
    fireEvent.click(screen.getByLabelText("Optimization"));
    await idle();
    expect(searches(fake).at(-1)).toMatchObject({ loader: "fabric", game: "1.20.1", categories: ["world-gen", "optimization"] });

    fireEvent.mouseDown(screen.getByTestId("kind-shader"));
    await idle();
    expect(screen.queryByText("Loader")).toBeNull();
    expect(searches(fake).at(-1)).toMatchObject({ kind: "shader", loader: "", game: "1.20.1", categories: [], offset: 0 });
    expect(fake.named("modrinth_categories").map((c) => c.args.kind)).toEqual(["mod", "shader"]);
    expect(fake.named("modrinth_game_versions")).toHaveLength(1);
  });

  it("a project opens in place of the list and the list comes back without a new search", async () => {
    const fake = fakeBridge({
      ...TAGS,
      modrinth_discover: answer([hit("a")]),
      modrinth_project: project(),
      modrinth_project_versions: [],
    });
    render(<DiscoverPage onInstalled={() => {}} />);
    await idle();
    fireEvent.click(screen.getByLabelText("Open Project a"));
    await idle();
    expect(fake.named("modrinth_project_versions")[0].args).toEqual({ kind: "mod", project: "a", loader: "", game: "" });
    fireEvent.click(screen.getByTestId("project-back"));
    await idle();
    expect(screen.getByTestId("hit-a")).toBeTruthy();
    expect(searches(fake)).toHaveLength(1);
  });

  it("Add to an instance opens the dialog with the hit and the kind", async () => {
    const fake = fakeBridge({ ...TAGS, modrinth_discover: answer([hit("a")]), modrinth_instance_fit: [] });
    render(<DiscoverPage onInstalled={() => {}} />);
    await idle();
    fireEvent.click(screen.getByTestId("add-to-instance"));
    await idle();
    expect(fake.named("modrinth_instance_fit")[0].args).toEqual({ kind: "mod", project: "a" });
    expect(screen.getByTestId("fit-compatible").textContent).toBe("0 compatible instances");
  });
});

describe("content browser", () => {
  const browse = (props: Partial<Parameters<typeof ContentBrowser>[0]> = {}) => {
    const onInstalled = vi.fn();
    const endProgress = vi.fn();
    render(
      <ContentBrowser
        instance={FABRIC}
        kind="mod"
        onBack={() => {}}
        onOpen={() => {}}
        onInstalled={onInstalled}
        endProgress={endProgress}
        {...props}
      />,
    );
    return { onInstalled, endProgress };
  };

  it("a vanilla instance asked for mods opens on Resource Packs with two tabs and no loader badge", async () => {
    const fake = fakeBridge({ ...TAGS, modrinth_search: answer([]), modrinth_installed: [] });
    browse({ instance: VANILLA });
    await idle();
    expect(screen.getAllByRole("tab").map((t) => t.textContent)).toEqual(["Resource Packs", "Datapacks"]);
    expect(fake.named("modrinth_search")[0].args).toMatchObject({ instanceId: 2, kind: "resourcepack" });
    expect(screen.queryByTestId("fixed-loader")).toBeNull();
    expect(screen.getByTestId("nothing").textContent).toBe("Nothing for vanilla 1.20.4.");
  });

  it("a modded instance locks its version and loader for mods", async () => {
    fakeBridge({ ...TAGS, modrinth_search: answer([]), modrinth_installed: [] });
    browse();
    await idle();
    expect(screen.getByTestId("fixed-filters").textContent).toBe("1.20.1Fabric");
    expect(screen.getAllByRole("tab")).toHaveLength(4);
  });

  it("installed hits are marked; hiding them all leaves the nothing-found text while the pager still counts", async () => {
    fakeBridge({
      ...TAGS,
      modrinth_search: answer([hit("a"), hit("b")], 45),
      modrinth_installed: [
        { filename: "a.jar", enabled: true, project_id: "a", version_id: null, version_number: null, size: 1 },
        { filename: "b.jar", enabled: false, project_id: "b", version_id: null, version_number: null, size: 1 },
      ],
    });
    browse();
    await idle();
    expect(screen.getAllByTestId("installed")).toHaveLength(2);
    fireEvent.click(screen.getByRole("switch"));
    await idle();
    expect(screen.getByTestId("nothing").textContent).toBe("Nothing for fabric 1.20.1.");
    expect(screen.getByTestId("pager-label").textContent).toBe("1 / 3");
  });

  it("a one-entry plan installs at once and the installed list is read again", async () => {
    const fake = fakeBridge({
      ...TAGS,
      modrinth_search: answer([hit("a")]),
      modrinth_installed: [],
      modrinth_plan: [build("a")],
      modrinth_install: ["a.jar"],
    });
    const { onInstalled } = browse();
    await idle();
    fireEvent.click(screen.getByTestId("install"));
    await idle();
    expect(fake.named("modrinth_plan")[0].args).toEqual({ instanceId: 1, kind: "mod", project: "a", versionId: null });
    expect(fake.named("modrinth_install")[0].args).toEqual({ instanceId: 1, kind: "mod", versions: [build("a")] });
    expect(screen.getByRole("status").textContent).toContain("Installed a.jar");
    expect(fake.named("modrinth_installed")).toHaveLength(2);
    expect(onInstalled).toHaveBeenCalledTimes(1);
  });

  it("one install at a time: while a plan is asked for, every Install button is disabled", async () => {
    const fake = fakeBridge(
      { ...TAGS, modrinth_search: answer([hit("a"), hit("b")]), modrinth_installed: [], modrinth_install: ["a.jar"] },
      ["modrinth_plan"],
    );
    browse();
    await idle();
    fireEvent.click(screen.getAllByTestId("install")[0]);
    await idle();
    const buttons = () => screen.getAllByTestId("install") as HTMLButtonElement[];
    expect(buttons().map((b) => b.disabled)).toEqual([true, true]);
    expect(buttons()[0].querySelector(".animate-spin")).toBeTruthy();
    fake.named("modrinth_plan")[0].resolve([build("a")]);
    await idle();
    expect(buttons().map((b) => b.disabled)).toEqual([false, false]);
  });

  it("three entries wait on the bar with two badges and Install all 3; confirming installs the whole plan", async () => {
    const plan = [build("d1", { offline: true }), build("d2", { name: "", content_kind: null }), build("a")];
    const fake = fakeBridge({
      ...TAGS,
      modrinth_search: answer([hit("a")]),
      modrinth_installed: [],
      modrinth_plan: plan,
      modrinth_install: ["d1.jar", "d2.jar", "a.jar"],
    });
    browse();
    await idle();
    fireEvent.click(screen.getByTestId("install"));
    await idle();
    expect(fake.named("modrinth_install")).toHaveLength(0);
    const bar = screen.getByTestId("confirm-bar");
    expect(within(bar).getAllByTestId("plan-entry").map((b) => b.textContent)).toEqual([
      "Build d1 · mod · downloaded",
      "1.0-d2 · content",
    ]);
    expect(within(bar).getByText("2 required dependencies come with it:")).toBeTruthy();
    fireEvent.click(within(bar).getByText("Install all 3"));
    await idle();
    expect(fake.named("modrinth_install")[0].args.versions).toEqual(plan);
    expect(screen.queryByTestId("confirm-bar")).toBeNull();
    expect(screen.getByRole("status").textContent).toContain("Installed 3 file(s) for Project a");
  });

  it("a failure reads as the title and the native text; a failed confirmation keeps the bar", async () => {
    const fake = fakeBridge({
      ...TAGS,
      modrinth_search: answer([hit("abcd1234", { title: "Example" })]),
      modrinth_installed: [],
      modrinth_plan: new Error("no build of abcd1234 for fabric 1.20.1"),
    });
    browse();
    await idle();
    fireEvent.click(screen.getByTestId("install"));
    await idle();
    expect(screen.getByRole("status").textContent).toContain("Example: no build of abcd1234 for fabric 1.20.1");
    expect((screen.getByTestId("install") as HTMLButtonElement).disabled).toBe(false);

    fake.table.modrinth_plan = [build("d"), build("abcd1234")];
    fake.table.modrinth_install = new Error("1 of 2 downloads failed, first: d: timed out");
    fireEvent.click(screen.getByTestId("install"));
    await idle();
    fireEvent.click(screen.getByTestId("confirm-install"));
    await idle();
    expect(screen.getByRole("status").textContent).toContain("Example: 1 of 2 downloads failed");
    expect(screen.getByTestId("confirm-bar")).toBeTruthy();
  });

  it("with a world: datapacks only, the world's commands, and the progress card put away when the install settles", async () => {
    const fake = fakeBridge({
      ...TAGS,
      modrinth_search: answer([hit("a", { project_type: "datapack" })]),
      world_datapacks: [],
      world_datapack_plan: [build("a", { content_kind: "datapack" })],
      install_world_datapack: new Error("Minecraft 1.12.2 does not support datapacks"),
    });
    const { endProgress, onInstalled } = browse({ world: "New World" });
    await idle();
    expect(screen.getAllByRole("tab").map((t) => t.textContent)).toEqual(["Datapacks"]);
    expect(fake.named("world_datapacks")[0].args).toEqual({ instanceId: 1, world: "New World" });
    expect(screen.getByText("Installing datapacks into New World · Minecraft 1.20.1")).toBeTruthy();
    fireEvent.click(screen.getByTestId("install"));
    await idle();
    expect(fake.named("world_datapack_plan")[0].args).toEqual({ instanceId: 1, world: "New World", project: "a", versionId: null });
    expect(endProgress).toHaveBeenCalledTimes(1);
    expect(onInstalled).not.toHaveBeenCalled();

    fake.table.install_world_datapack = ["a.zip"];
    fireEvent.click(screen.getByTestId("install"));
    await idle();
    expect(endProgress).toHaveBeenCalledTimes(2);
    expect(screen.getByRole("status").textContent).toContain("Installed a.zip");
  });
});

function project(extra: Partial<Project> = {}): Project {
  return {
    id: "a",
    slug: "a",
    title: "Sodium",
    icon_url: null,
    project_type: "mod",
    description: "Fast rendering.",
    body: "# About\n\nFast.",
    categories: ["optimization"],
    additional_categories: [],
    downloads: 1_250,
    followers: 999,
    game_versions: Array.from({ length: 20 }, (_, i) => `1.${i}`),
    loaders: ["fabric", "quilt"],
    client_side: "required",
    server_side: "optional",
    issues_url: "https://example.org/issues",
    source_url: null,
    wiki_url: "",
    discord_url: "https://example.org/discord",
    gallery: [],
    ...extra,
  };
}

describe("project page", () => {
  const show = (props: Partial<Parameters<typeof ProjectPage>[0]> = {}) => {
    const onInstalled = vi.fn();
    render(<ProjectPage kind="mod" projectId="a" onBack={() => {}} onInstalled={onInstalled} {...props} />);
    return onInstalled;
  };

  it("no gallery tab when empty; Gallery (3) in order, enlarged by a press and closed by Escape", async () => {
    const fake = fakeBridge({ modrinth_project: project(), modrinth_project_versions: [] });
    show();
    await idle();
    expect(screen.queryByTestId("tab-gallery")).toBeNull();
    const img = (url: string, ordering: number, title: string | null = null) => ({ url, featured: false, title, description: null, ordering });
    fake.table.modrinth_project = project({ gallery: [img("https://x/c", 5), img("https://x/a", -1, "First"), img("https://x/b", 5)] });
    cleanup();
    show();
    await idle();
    const tab = screen.getByTestId("tab-gallery");
    expect(tab.textContent).toBe("Gallery (3)");
    fireEvent.mouseDown(tab);
    await idle();
    const shown = screen.getAllByTestId("gallery-image");
    expect(shown.map((b) => b.querySelector("img")!.getAttribute("src"))).toEqual(["https://x/a", "https://x/c", "https://x/b"]);
    expect(shown.map((b) => b.querySelector("img")!.getAttribute("loading"))).toEqual(["lazy", "lazy", "lazy"]);
    fireEvent.click(shown[1]);
    expect(screen.getByTestId("lightbox").querySelector("img")!.getAttribute("src")).toBe("https://x/c");
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByTestId("lightbox")).toBeNull();
  });

  it("header, description, compatibility and links", async () => {
    const fake = fakeBridge({ modrinth_project: project(), modrinth_project_versions: [], open_url: null });
    show();
    await idle();
    expect(screen.getByText("1.3K downloads")).toBeTruthy();
    expect(screen.getByText("999 followers")).toBeTruthy();
    expect(screen.getByTestId("tab-body").querySelector("h2")!.textContent).toBe("About");
    const badges = [...screen.getByTestId("compatibility").querySelectorAll("[data-slot=badge]")].map((b) => b.textContent);
    expect(badges.slice(0, 14)).toEqual(Array.from({ length: 14 }, (_, i) => `1.${19 - i}`));
    expect(badges.slice(14)).toEqual(["Fabric", "Quilt", "Client-side", "Server-side"]);
    const links = screen.getByTestId("links");
    expect(within(links).getAllByRole("button").map((b) => b.textContent)).toEqual(["Report issues", "Join Discord server"]);
    fireEvent.click(within(links).getByText("Join Discord server"));
    await idle();
    expect(fake.named("open_url")[0].args).toEqual({ url: "https://example.org/discord" });
  });

  it("a blank body reads as no description; a failed project read shows the failed view", async () => {
    const fake = fakeBridge({ modrinth_project: project({ body: "  \n\n \n" }), modrinth_project_versions: new Error("offline") });
    show();
    await idle();
    expect(screen.getByTestId("tab-body").textContent).toBe("The author hasn't written a description.");
    fireEvent.mouseDown(screen.getByTestId("tab-versions"));
    await idle();
    expect(screen.getByTestId("no-versions").textContent).toBe("This project has no published versions.");
    fake.table.modrinth_project = new Error("modrinth project: 404");
    cleanup();
    show();
    await idle();
    expect(screen.getByTestId("project-failed").textContent).toContain("This page needs the project's details");
  });

  it("with an instance: no fitting build, then an install that turns the header to Installed", async () => {
    const fake = fakeBridge({
      modrinth_project: project(),
      modrinth_versions: [],
      modrinth_installed: [],
      modrinth_plan: [build("a")],
      modrinth_install: ["sodium.jar"],
    });
    const onInstalled = show({ instance: FABRIC });
    await idle();
    expect(fake.named("modrinth_versions")[0].args).toEqual({ instanceId: 1, kind: "mod", project: "a" });
    expect(screen.getByTestId("compatibility").querySelector("[data-here]")).toBeNull();
    fireEvent.mouseDown(screen.getByTestId("tab-versions"));
    await idle();
    expect(screen.getByTestId("no-versions").textContent).toBe("No build of this fits fabric 1.20.1.");
    fake.table.modrinth_installed = [
      { filename: "sodium.jar", enabled: true, project_id: "a", version_id: "a", version_number: "1.0-a", size: 1 },
    ];
    fireEvent.click(screen.getByTestId("project-install"));
    await idle();
    expect(fake.named("modrinth_plan")[0].args).toEqual({ instanceId: 1, kind: "mod", project: "a", versionId: null });
    expect(screen.getByRole("status").textContent).toContain("Installed sodium.jar");
    const header = screen.getByTestId("project-install") as HTMLButtonElement;
    expect(header.textContent).toBe("Installed");
    expect(header.disabled).toBe(true);
    expect(onInstalled).toHaveBeenCalledTimes(1);
  });

  it("a version's Install plans that version; three entries wait on the bar; the instance's version is ringed", async () => {
    const plan = [build("d1"), build("d2"), build("v2")];
    const fake = fakeBridge({
      modrinth_project: project({ game_versions: ["1.19.4", "1.20.1"] }),
      modrinth_versions: [build("v1"), build("v2", { version_type: "beta", offline: true })],
      modrinth_installed: [],
      modrinth_plan: plan,
      modrinth_install: ["d1.jar", "d2.jar", "v2.jar"],
    });
    show({ instance: FABRIC });
    await idle();
    expect(screen.getByTestId("compatibility").querySelector("[data-here]")!.textContent).toBe("1.20.1");
    fireEvent.mouseDown(screen.getByTestId("tab-versions"));
    await idle();
    const rows = screen.getAllByTestId("version-row");
    expect(rows[1].textContent).toContain("Beta");
    expect(rows[1].textContent).toContain("available offline");
    fireEvent.click(within(rows[1]).getByTestId("version-install"));
    await idle();
    expect(fake.named("modrinth_plan")[0].args.versionId).toBe("v2");
    expect(within(screen.getByTestId("confirm-bar")).getAllByTestId("plan-entry")).toHaveLength(2);
    fireEvent.click(screen.getByText("Install all 3"));
    await idle();
    expect(screen.getByRole("status").textContent).toContain("Installed 3 files");
  });

  it("without an instance a version's Install opens the dialog, as the header's does", async () => {
    const fake = fakeBridge({ modrinth_project: project(), modrinth_project_versions: [build("v1")], modrinth_instance_fit: [] });
    show();
    await idle();
    fireEvent.mouseDown(screen.getByTestId("tab-versions"));
    await idle();
    fireEvent.click(screen.getByTestId("version-install"));
    await idle();
    expect(screen.getByTestId("install-dialog")).toBeTruthy();
    expect(fake.named("modrinth_instance_fit")[0].args).toEqual({ kind: "mod", project: "a" });
    expect(fake.named("modrinth_plan")).toHaveLength(0);
  });

  it("an answer for a project no longer shown is dropped", async () => {
    const fake = fakeBridge({ modrinth_project_versions: [] }, ["modrinth_project"]);
    const view = render(<ProjectPage kind="mod" projectId="a" onBack={() => {}} onInstalled={() => {}} />);
    await idle();
    view.rerender(<ProjectPage kind="mod" projectId="b" onBack={() => {}} onInstalled={() => {}} />);
    await idle();
    const [a, b] = fake.named("modrinth_project");
    b.resolve(project({ id: "b", title: "Lithium" }));
    await idle();
    a.resolve(project({ title: "Sodium" }));
    await idle();
    expect(screen.getByTestId("project-title").textContent).toBe("Lithium");
  });
});

describe("install dialog", () => {
  const fit = (id: number, extra: Partial<InstanceFit> = {}): InstanceFit => ({
    id,
    name: `Instance ${id}`,
    game: "1.20.1",
    loader: "fabric",
    installed: false,
    status: "ok",
    ...extra,
  });
  const open = (onClose = vi.fn()) => {
    const onInstalled = vi.fn();
    render(<InstallProjectDialog hit={{ project_id: "a", title: "Sodium" }} kind="mod" onClose={onClose} onInstalled={onInstalled} />);
    return onInstalled;
  };

  it("no instances: the empty text and 0 compatible instances; a failed read reads the same", async () => {
    for (const answerOf of [[], new Error("database is poisoned")]) {
      fakeBridge({ modrinth_instance_fit: answerOf });
      open();
      await idle();
      expect(screen.getByTestId("no-instances").textContent).toBe("You have no instances yet. Create one first.");
      expect(screen.getByTestId("fit-compatible").textContent).toBe("0 compatible instances");
      cleanup();
    }
  });

  it("rows: Can't with the native reason and no button, installed wins, a warning Install for no build; the count ignores the filter", async () => {
    const reason = "Vanilla instances cannot load mods. Create one with Fabric, Quilt, Forge or NeoForge.";
    fakeBridge({
      modrinth_instance_fit: [
        fit(1, { name: "Plain", loader: "vanilla", status: "unsupported", reason }),
        fit(2, { name: "Done", installed: true, status: "no_build", reason: "No build of this exists for fabric 1.20.1." }),
        fit(3, { name: "Old", status: "no_build", reason: "Has a 1.16.5 build, but not for fabric." }),
        fit(4, { name: "Good" }),
      ],
    });
    open();
    await idle();
    const row = (id: number) => screen.getByTestId(`fit-${id}`);
    expect(within(row(1)).getByTestId("fit-cant").textContent).toBe("Can't");
    expect(within(row(1)).getByTestId("fit-reason").textContent).toBe(reason);
    expect(within(row(1)).queryByRole("button")).toBeNull();
    expect(within(row(2)).getByTestId("fit-installed").textContent).toBe("Installed");
    expect(within(row(2)).queryByTestId("fit-reason")).toBeNull();
    expect(within(row(3)).getByTestId("fit-install").getAttribute("data-variant")).toBe("outline");
    expect(within(row(4)).getByTestId("fit-install").getAttribute("data-variant")).toBe("default");
    expect(screen.getByTestId("fit-compatible").textContent).toBe("1 compatible instance");
    fireEvent.change(screen.getByTestId("fit-filter"), { target: { value: "  zzz " } });
    expect(screen.queryByTestId("fit-4")).toBeNull();
    expect(screen.queryByTestId("no-instances")).toBeNull();
    expect(screen.getByTestId("fit-compatible").textContent).toBe("1 compatible instance");
    fireEvent.change(screen.getByTestId("fit-filter"), { target: { value: " GOO" } });
    expect(screen.getAllByRole("listitem")).toHaveLength(1);
  });

  it("two dependencies: two badges and Install all 3; Cancel installs nothing", async () => {
    const fake = fakeBridge({
      modrinth_instance_fit: [fit(1)],
      modrinth_plan: [build("d1", { offline: true }), build("d2", { name: "" }), build("a")],
      modrinth_install: ["x.jar"],
    });
    open();
    await idle();
    fireEvent.click(screen.getByTestId("fit-install"));
    await idle();
    const panel = screen.getByTestId("fit-pending");
    expect(within(panel).getAllByTestId("plan-entry").map((b) => `${b.textContent}:${b.getAttribute("data-variant")}`)).toEqual([
      "Build d1:secondary",
      "1.0-d2:outline",
    ]);
    expect(within(panel).getByText("2 required dependencies come with it")).toBeTruthy();
    expect(within(panel).getByTestId("fit-install-all").textContent).toBe("Install all 3");
    fireEvent.click(within(panel).getByText("Cancel"));
    expect(screen.queryByTestId("fit-pending")).toBeNull();
    expect(fake.named("modrinth_install")).toHaveLength(0);
  });

  it("success: Installed a.jar in the footer, verdicts re-read without clearing the list, the dialog stays", async () => {
    const onClose = vi.fn();
    const fake = fakeBridge(
      { modrinth_plan: [build("a")], modrinth_install: ["a.jar"] },
      ["modrinth_instance_fit"],
    );
    const onInstalled = open(onClose);
    await idle();
    fake.named("modrinth_instance_fit")[0].resolve([fit(1)]);
    await idle();
    fireEvent.click(screen.getByTestId("fit-install"));
    await idle();
    expect(fake.named("modrinth_install")[0].args).toEqual({ instanceId: 1, kind: "mod", versions: [build("a")] });
    expect(screen.getByTestId("fit-message").textContent).toBe("Installed a.jar");
    expect(fake.named("modrinth_instance_fit")).toHaveLength(2);
    expect(screen.getByTestId("fit-1")).toBeTruthy();
    fake.named("modrinth_instance_fit")[1].resolve([fit(1, { installed: true })]);
    await idle();
    expect(within(screen.getByTestId("fit-1")).getByTestId("fit-installed")).toBeTruthy();
    expect(onInstalled).toHaveBeenCalledTimes(1);
    expect(onClose).not.toHaveBeenCalled();
  });

  it("a failed plan shows the native text in the footer and enables the button again", async () => {
    fakeBridge({ modrinth_instance_fit: [fit(1)], modrinth_plan: new Error("no build of a for fabric 1.20.1") });
    open();
    await idle();
    fireEvent.click(screen.getByTestId("fit-install"));
    await idle();
    expect(screen.getByTestId("fit-message").textContent).toBe("no build of a for fabric 1.20.1");
    expect((screen.getByTestId("fit-install") as HTMLButtonElement).disabled).toBe(false);
  });
});
