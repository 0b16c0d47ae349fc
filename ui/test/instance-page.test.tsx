import { describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { inEnglish } from "./support/english";
import { setLanguage } from "../src/lib/i18n";
import { fakeBridge } from "./support/fake-bridge";
import { inst } from "./support/instances";
import {
  ContentTab,
  FilesTab,
  InstancePage,
  LogsTab,
  WorldsTab,
  crumbs,
  formatUnixTime,
  shownEntries,
} from "../src/screens/instance";
import type { ContentKind, Entry, Installed, Instance, WorldSummary } from "../src/lib/records";
import type { Entry as ContentEntry } from "../src/screens/instance/ContentTab";

inEnglish();

const file = (filename: string, extra: Partial<Installed> = {}): Installed => ({
  filename,
  enabled: !filename.endsWith(".disabled"),
  project_id: null,
  version_id: null,
  version_number: null,
  size: 1000,
  ...extra,
});

const dirEntry = (name: string, items: number | null = 0): Entry => ({
  name, is_dir: true, size: null, items, modified: 1704207840, created: null,
});
const fileEntry = (name: string, size: number | null = 10): Entry => ({
  name, is_dir: false, size, items: null, modified: 1704207840, created: null,
});

// The content folders as the fake answers them, by kind.
function content(byKind: Partial<Record<ContentKind, Installed[]>>, answers: Record<string, unknown> = {}, deferred: string[] = []) {
  return fakeBridge(
    {
      modrinth_installed: (a: { kind: ContentKind }) => byKind[a.kind] ?? [],
      modrinth_shader_support: true,
      modrinth_projects: [],
      open_instance_path: null,
      ...answers,
    },
    deferred,
  );
}

const rows = () => screen.queryAllByTestId("content-row");
const names = () => screen.queryAllByTestId("content-name").map((n) => n.textContent);
const settle = () => act(async () => {});

describe("formatUnixTime", () => {
  it("gives a dash for nothing and the short date and time otherwise", () => {
    expect(formatUnixTime(null)).toBe("—");
    expect(formatUnixTime(0)).toBe("—");
    expect(formatUnixTime(undefined)).toBe("—");
    expect(formatUnixTime(1704207840, "en-US", "UTC")).toMatch(/^1\/2\/24, 3:04[\s\u202f]PM$/);
  });
});

describe("InstancePage", () => {
  const survival = { ...inst("Survival", "1.21.1", "fabric", null), loader_version: "0.16.9" };
  const props = (instance: Instance, extra: Partial<Parameters<typeof InstancePage>[0]> = {}) => ({
    instance,
    installed: true,
    busy: false,
    disabled: false,
    note: null,
    onBack: vi.fn(),
    onPlay: vi.fn(),
    onForget: vi.fn(),
    ...extra,
  });

  it("shows the header, the note with blanks, Never played, and the buttons' callbacks", async () => {
    const fake = content({});
    const p = props(survival, { note: "fell_back_offline" });
    render(<InstancePage {...p} />);
    expect(screen.getByTestId("instance-note").textContent).toBe("fell back offline");
    expect(screen.getByTestId("instance-played").textContent).toBe("Never played");
    expect(screen.getByText("Fabric 1.21.1 · 0.16.9")).toBeTruthy();
    fireEvent.click(screen.getByTestId("instance-page-play"));
    fireEvent.click(screen.getByTestId("instance-page-forget"));
    fireEvent.click(screen.getByTestId("instance-page-folder"));
    fireEvent.click(screen.getByTestId("instance-back"));
    expect(p.onPlay).toHaveBeenCalledWith(survival);
    expect(p.onForget).toHaveBeenCalledWith(survival);
    expect(p.onBack).toHaveBeenCalled();
    await settle();
    expect(fake.calls.find((c) => c.name === "open_instance_path")?.args).toEqual({ id: survival.id, path: "" });
  });

  it("plays as the card does: Checking… while unknown, Working… while busy", () => {
    content({});
    const { rerender } = render(<InstancePage {...props(survival, { installed: undefined })} />);
    const play = () => screen.getByTestId("instance-page-play") as HTMLButtonElement;
    expect([play().textContent, play().disabled]).toEqual(["Checking…", true]);
    rerender(<InstancePage {...props(survival, { installed: false })} />);
    expect([play().textContent, play().disabled]).toEqual(["Install & play", false]);
    rerender(<InstancePage {...props(survival, { busy: true })} />);
    expect([play().textContent, play().disabled]).toEqual(["Working…", true]);
    rerender(<InstancePage {...props({ ...survival, last_played: 1704207840 }, { disabled: true })} />);
    expect(play().disabled).toBe(true);
    expect((screen.getByTestId("instance-page-forget") as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByTestId("instance-played").textContent).not.toBe("Never played");
  });

  // The catalogue's answers for the content browser and the project page of one datapack.
  const catalogue = {
    modrinth_categories: [],
    modrinth_search: {
      hits: [
        {
          project_id: "terralith", slug: "terralith", title: "Terralith", description: "Worlds.", categories: [],
          project_type: "datapack", downloads: 10, icon_url: null, author: "someone", follows: 1, date_modified: null,
          client_side: "unsupported", server_side: "required", display_categories: [],
        },
      ],
      offset: 0,
      limit: 20,
      total_hits: 1,
    },
    modrinth_project: {
      id: "terralith", slug: "terralith", title: "Terralith", icon_url: null, project_type: "datapack", description: "Worlds.",
      body: "", categories: [], additional_categories: [], downloads: 10, followers: 1, game_versions: ["1.21.1"],
      loaders: ["datapack"], client_side: "unsupported", server_side: "required", issues_url: null, source_url: null,
      wiki_url: null, discord_url: null, gallery: [],
    },
    modrinth_versions: [],
    world_datapack_plan: [{ id: "t1", project_id: "terralith", name: "Terralith", version_number: "2.5.5" }],
    install_world_datapack: ["terralith.zip"],
  };
  // Lets the catalogue's zero-delay search timer fire and its answers travel.
  const idle = () => act(() => new Promise((r) => setTimeout(r, 1)));
  const heading = () => screen.getByTestId("content-browser").querySelector("h1 + p")?.textContent;

  it("keeps the tab across a visit to the browser, whose back reloads the content tab", async () => {
    const fake = content({ mod: [file("a.jar")] }, catalogue);
    const endProgress = vi.fn();
    render(<InstancePage {...props(survival, { endProgress })} />);
    await waitFor(() => expect(rows()).toHaveLength(1));
    fireEvent.click(screen.getByTestId("content-browse"));
    await idle();
    expect(heading()).toBe("Installing content · Minecraft 1.21.1 · Fabric");
    expect(fake.calls.filter((c) => c.name === "modrinth_search").at(-1)?.args).toMatchObject({ instanceId: survival.id, kind: "mod" });
    fireEvent.click(screen.getByTestId("browser-back"));
    expect(screen.getByTestId("content-loading")).toBeTruthy();
    await waitFor(() => expect(rows()).toHaveLength(1));
    expect(fake.calls.filter((c) => c.name === "modrinth_shader_support")).toHaveLength(2);

    // The worlds tab browses datapacks for its world, on to a project page that installs into it and
    // puts the frame's install card away; the tab is still chosen on return.
    fake.table.list_worlds = [world("New World", "1.21.1")];
    fake.table.world_datapacks = [];
    fireEvent.click(screen.getAllByTestId("instance-tab").find((t) => t.dataset.tab === "worlds")!);
    fireEvent.click(await screen.findByTestId("world"));
    fireEvent.click(await screen.findByTestId("world-browse"));
    await idle();
    expect(heading()).toBe("Installing datapacks into New World · Minecraft 1.21.1");
    expect(screen.getAllByRole("tab").map((t) => t.textContent)).toEqual(["Datapacks"]);
    fireEvent.click(screen.getByRole("button", { name: "Open Terralith" }));
    await screen.findByTestId("project-page");
    expect(fake.calls.find((c) => c.name === "modrinth_project")?.args).toEqual({ project: "terralith" });
    fireEvent.click(screen.getByTestId("project-install"));
    await waitFor(() => expect(endProgress).toHaveBeenCalledTimes(1));
    expect(fake.calls.find((c) => c.name === "world_datapack_plan")?.args).toEqual({
      instanceId: survival.id, world: "New World", project: "terralith", versionId: null,
    });
    expect(fake.calls.filter((c) => c.name === "install_world_datapack").map((c) => c.args.world)).toEqual(["New World"]);
    fireEvent.click(screen.getByTestId("project-back"));
    await idle();
    expect(heading()).toBe("Installing datapacks into New World · Minecraft 1.21.1");
    fireEvent.click(screen.getByTestId("browser-back"));
    expect(screen.getByTestId("instance-tab-body").dataset.tab).toBe("worlds");
    await screen.findByTestId("worlds-tab");

    // Browsing from the content tab afterwards is for the instance again, not that world, also for
    // its datapacks.
    fireEvent.click(screen.getAllByTestId("instance-tab").find((t) => t.dataset.tab === "content")!);
    await waitFor(() => expect(rows()).toHaveLength(1));
    fireEvent.click(screen.getByTestId("content-browse"));
    await idle();
    expect(heading()).toBe("Installing content · Minecraft 1.21.1 · Fabric");
    expect(screen.getAllByRole("tab")).toHaveLength(4);
    fireEvent.mouseDown(screen.getByTestId("kind-datapack"));
    await idle();
    expect(fake.calls.filter((c) => c.name === "modrinth_search").at(-1)?.args).toMatchObject({ kind: "datapack" });
    expect(fake.calls.filter((c) => c.name === "modrinth_installed").at(-1)?.args).toEqual({ instanceId: survival.id, kind: "datapack" });
    expect(heading()).toBe("Installing content · Minecraft 1.21.1 · Fabric");
  });
});

describe("ContentTab", () => {
  const fabric = inst("Fabric", "1.21.1", "fabric");
  const vanilla = inst("Plain", "1.20.4", "vanilla");
  const optifine = inst("Opti", "1.20.1", "optifine");

  it.each([
    ["vanilla", vanilla, ["all", "resourcepack", "datapack"], "resourcepack"],
    ["fabric", fabric, ["all", "mod", "resourcepack", "shader", "datapack"], "mod"],
  ])("%s: its filter buttons, folders asked and the kind Browse opens", async (_, instance, filters, browses) => {
    const fake = content({ resourcepack: [file("pack.zip")] });
    const onBrowse = vi.fn();
    render(<ContentTab instance={instance} onBrowse={onBrowse} />);
    await waitFor(() => expect(rows()).toHaveLength(1));
    expect(screen.getAllByTestId("content-filter").map((b) => b.dataset.kind)).toEqual(filters);
    expect(fake.calls.filter((c) => c.name === "modrinth_installed").map((c) => c.args.kind)).toEqual(filters.slice(1));
    fireEvent.click(screen.getByTestId("content-browse"));
    expect(onBrowse).toHaveBeenCalledWith(browses);
    fireEvent.click(screen.getByTestId("content-open-folder"));
    fireEvent.click(screen.getAllByTestId("content-filter")[2]);
    fireEvent.click(screen.getByTestId("content-open-folder"));
    await settle();
    expect(fake.calls.filter((c) => c.name === "open_instance_path").map((c) => c.args.path)).toEqual([
      "mods",
      instance === vanilla ? "datapacks" : "resourcepacks",
    ]);
  });

  it("shows a disabled mod struck through without its suffix and switches it on by its file name", async () => {
    const fake = content({ mod: [file("sodium.jar.disabled", { project_id: "AANobbMI", version_number: "0.6.0" })] }, {
      modrinth_projects: [{ id: "AANobbMI", title: "Sodium", icon_url: null }],
      modrinth_set_enabled: null,
    });
    render(<ContentTab instance={fabric} onBrowse={() => {}} />);
    await waitFor(() => expect(names()).toEqual(["Sodium"]));
    expect(screen.getByTestId("content-name").className).toContain("line-through");
    expect(screen.getByTestId("content-file").textContent).toBe("sodium.jar");
    expect(screen.getByTestId("content-version").textContent).toBe("0.6.0");
    expect(screen.queryByTestId("content-by-hand")).toBeNull();
    expect(screen.getByTestId("content-switch").getAttribute("aria-checked")).toBe("false");
    fireEvent.click(screen.getByTestId("content-switch"));
    await waitFor(() => expect(fake.names().filter((n) => n === "modrinth_installed")).toHaveLength(8));
    expect(fake.calls.find((c) => c.name === "modrinth_set_enabled")?.args).toEqual({
      instanceId: fabric.id,
      kind: "mod",
      filename: "sodium.jar.disabled",
      enabled: true,
    });
  });

  it("marks a file placed by hand and shows its size", async () => {
    content({ mod: [file("handmade.jar", { size: 2048 })] });
    render(<ContentTab instance={fabric} onBrowse={() => {}} />);
    await waitFor(() => expect(names()).toEqual(["handmade.jar"]));
    expect(screen.getByTestId("content-by-hand").textContent).toBe("added by hand");
    expect(screen.getByTestId("content-version").textContent).toBe("2.0 KB");
  });

  it.each([
    ["fabric without a shader loader", fabric, false, true],
    ["fabric with one", fabric, true, false],
    ["optifine", optifine, true, false],
    ["vanilla, whatever the answer", vanilla, false, false],
  ])("shader warning: %s", async (_, instance, support, warned) => {
    content({ shader: [file("bsl.zip")], resourcepack: [file("r.zip")] }, { modrinth_shader_support: support });
    render(<ContentTab instance={instance} onBrowse={() => {}} />);
    await waitFor(() => expect(rows().length).toBeGreaterThan(0));
    expect(!!screen.queryByTestId("content-shader-warning")).toBe(warned);
  });

  it("searches titles and file names ignoring case; a filter without rows keeps the header", async () => {
    content(
      { mod: [file("sodium-0.6.jar", { project_id: "s" }), file("lithium.jar"), file("Iris.jar")], datapack: [] },
      { modrinth_projects: [{ id: "s", title: "Sodium Extra", icon_url: null }] },
    );
    render(<ContentTab instance={fabric} onBrowse={() => {}} />);
    await waitFor(() => expect(names()).toContain("Sodium Extra"));
    const search = screen.getByTestId("content-search") as HTMLInputElement;
    expect(search.placeholder).toBe("Search 3 projects…");
    fireEvent.change(search, { target: { value: "EXTRA" } });
    expect(names()).toEqual(["Sodium Extra"]);
    fireEvent.change(search, { target: { value: "SODIUM-0" } });
    expect(names()).toEqual(["Sodium Extra"]);
    fireEvent.change(search, { target: { value: " iris" } });
    expect(names()).toEqual([]);
    fireEvent.change(search, { target: { value: "iris" } });
    expect(names()).toEqual(["Iris.jar"]);
    fireEvent.change(search, { target: { value: "   " } });
    expect(names()).toHaveLength(3);
    fireEvent.click(screen.getAllByTestId("content-filter").find((b) => b.dataset.kind === "datapack")!);
    expect(rows()).toHaveLength(0);
    expect(within(screen.getByTestId("content-table")).getByText("Project")).toBeTruthy();
    expect(screen.queryByTestId("content-empty")).toBeNull();
  });

  it("selects every shown row from the header and clears them again", async () => {
    content({ mod: [file("a.jar"), file("b.jar")] });
    render(<ContentTab instance={fabric} onBrowse={() => {}} />);
    await waitFor(() => expect(rows()).toHaveLength(2));
    const all = screen.getByTestId("content-select-all");
    fireEvent.click(all);
    expect(screen.getAllByTestId("content-select").map((c) => c.getAttribute("aria-checked"))).toEqual(["true", "true"]);
    fireEvent.click(screen.getAllByTestId("content-select")[0]);
    expect(all.getAttribute("aria-checked")).toBe("false");
    fireEvent.click(screen.getAllByTestId("content-select")[0]);
    expect(all.getAttribute("aria-checked")).toBe("true");
    fireEvent.click(all);
    expect(screen.getAllByTestId("content-select").map((c) => c.getAttribute("aria-checked"))).toEqual(["false", "false"]);
  });

  it("sorts by name both ways and by size, largest first", () => {
    const e = (filename: string, size: number): ContentEntry => ({ ...file(filename, { size }), kind: "mod" });
    const list = [e("b.jar", 5), e("a.jar", 50), e("c.jar", 1)];
    const order = (sort: "az" | "za" | "size") => shownEntries(list, {}, "all", "", sort).map((x) => x.filename);
    expect(order("az")).toEqual(["a.jar", "b.jar", "c.jar"]);
    expect(order("za")).toEqual(["c.jar", "b.jar", "a.jar"]);
    expect(order("size")).toEqual(["a.jar", "b.jar", "c.jar"]);
    expect(list.map((x) => x.filename)).toEqual(["b.jar", "a.jar", "c.jar"]);
  });

  it("shows a removal failure in the alert box until dismissed, and reloads only after a success", async () => {
    const fake = content({ mod: [file("a.jar")] }, { modrinth_remove: new Error("boom") });
    render(<ContentTab instance={fabric} onBrowse={() => {}} />);
    await waitFor(() => expect(rows()).toHaveLength(1));
    fireEvent.click(screen.getByTestId("content-remove"));
    expect((await screen.findByTestId("content-error")).textContent).toContain("Could not remove a.jar: boom");
    expect(fake.names().filter((n) => n === "modrinth_installed")).toHaveLength(4);
    fireEvent.click(screen.getByTestId("content-error-close"));
    expect(screen.queryByTestId("content-error")).toBeNull();
    fake.table.modrinth_set_enabled = new Error("busy");
    fireEvent.click(screen.getByTestId("content-switch"));
    expect((await screen.findByTestId("content-error")).textContent).toContain("Could not disable a.jar: busy");
  });

  it("drops the answer of a first load that arrives after a later one", async () => {
    const fake = content({}, {}, ["modrinth_installed"]);
    render(<ContentTab instance={vanilla} onBrowse={() => {}} />);
    await settle();
    expect(screen.getByTestId("content-loading")).toBeTruthy();
    fake.resolve("modrinth_installed", []);
    fake.resolve("modrinth_installed", []);
    await screen.findByTestId("content-empty");
    fireEvent.click(screen.getByTestId("content-refresh"));
    fireEvent.click(screen.getByTestId("content-refresh"));
    await settle();
    const [older, newer] = [0, 1].map((n) =>
      fake.calls.filter((c) => c.name === "modrinth_installed").slice(2 + 2 * n, 4 + 2 * n).map((c) => c.args),
    );
    const answer = (load: Record<string, unknown>[], list: Installed[]) =>
      act(async () => {
        for (const args of load) fake.resolve("modrinth_installed", list, (a) => a === args);
      });
    await answer(newer, [file("new.zip")]);
    await waitFor(() => expect(names()).toEqual(["new.zip", "new.zip"]));
    await answer(older, [file("old.zip")]);
    await settle();
    expect(names()).toEqual(["new.zip", "new.zip"]);
  });
});

function world(id: string, game: string, extra: Partial<WorldSummary> = {}): WorldSummary {
  return { id, name: id, game, modified_at: null, datapack_count: 0, supports_datapacks: true, ...extra };
}

describe("WorldsTab", () => {
  const survival = inst("Survival", "1.21.1", "fabric");
  // The fake with worlds and datapacks; imports answer per file from `imports` (an Error fails it).
  function worlds(answers: Record<string, unknown> = {}, deferred: string[] = []) {
    return fakeBridge(
      {
        list_worlds: [world("New World", "1.21.1", { datapack_count: 1 }), world("Old", "1.12.2", { supports_datapacks: false })],
        world_datapacks: [file("in-world.zip")],
        modrinth_installed: [file("in-world.zip"), file("staged.zip")],
        modrinth_projects: [],
        import_world_datapack: (a: { source: string }) => (a.source.includes("bad") ? Promise.reject("not a datapack: " + a.source) : [a.source]),
        ...answers,
      },
      deferred,
    );
  }
  const imports = (fake: ReturnType<typeof fakeBridge>) =>
    fake.calls.filter((c) => c.name === "import_world_datapack").map((c) => c.args.source);
  async function open(fake: ReturnType<typeof fakeBridge>) {
    render(<WorldsTab instance={survival} onBrowse={() => {}} />);
    const buttons = await screen.findAllByTestId("world");
    fireEvent.click(buttons[0]);
    await screen.findByTestId("world-view");
    await waitFor(() => expect(screen.queryAllByTestId("world-pack")).toHaveLength(1));
    return fake;
  }
  const drop = (fake: ReturnType<typeof fakeBridge>, type: string, paths?: string[]) =>
    act(async () => fake.emit("window:drag-drop", paths ? { type, paths } : { type }));

  it("dims a world without datapack support and does not open it", async () => {
    worlds();
    render(<WorldsTab instance={survival} onBrowse={() => {}} />);
    const [modern, old] = await screen.findAllByTestId("world");
    expect(modern.textContent).toContain("Minecraft 1.21.1 · 1 datapack");
    expect(old.textContent).toContain("Minecraft 1.12.2 · Datapacks require Minecraft 1.13 or newer");
    expect((old as HTMLButtonElement).disabled).toBe(true);
    expect(old.className).toContain("opacity-60");
    fireEvent.click(old);
    expect(screen.queryByTestId("world-view")).toBeNull();
  });

  it("offers only the instance's datapacks the world does not hold", async () => {
    await open(worlds());
    expect(screen.getAllByTestId("world-offer").map((o) => o.dataset.file)).toEqual(["staged.zip"]);
  });

  it("imports the dropped ZIPs in order, in any letter case, and skips the rest", async () => {
    const fake = await open(worlds());
    await drop(fake, "enter", ["/d/a.ZIP", "/d/b.txt", "/d/c.zip"]);
    expect(screen.getByTestId("world-drop").textContent).toBe("Drop to install into this world");
    await drop(fake, "drop", ["/d/a.ZIP", "/d/b.txt", "/d/c.zip"]);
    await waitFor(() => expect(screen.getByTestId("world-drop").dataset.active).toBe("false"));
    expect(imports(fake)).toEqual(["/d/a.ZIP", "/d/c.zip"]);
    expect(fake.calls.find((c) => c.name === "import_world_datapack")?.args).toEqual({
      instanceId: survival.id, world: "New World", source: "/d/a.ZIP",
    });
  });

  it("stops at the first failing import, keeps the earlier one and shows the text", async () => {
    const fake = await open(worlds());
    await drop(fake, "drop", ["/d/one.zip", "/d/bad.zip", "/d/three.zip"]);
    expect((await screen.findByTestId("worlds-error")).textContent).toBe("not a datapack: /d/bad.zip");
    expect(imports(fake)).toEqual(["/d/one.zip", "/d/bad.zip"]);
  });

  it("clears the highlight of a drop without a ZIP and imports nothing", async () => {
    const fake = await open(worlds());
    await drop(fake, "enter", ["/d/readme.txt"]);
    expect(screen.getByTestId("world-drop").dataset.active).toBe("true");
    await drop(fake, "drop", ["/d/readme.txt"]);
    expect(screen.getByTestId("world-drop").dataset.active).toBe("false");
    await drop(fake, "enter", ["/d/x.zip"]);
    await drop(fake, "leave");
    expect(screen.getByTestId("world-drop").dataset.active).toBe("false");
    expect(imports(fake)).toEqual([]);
  });

  it("runs a drop that comes during an import after it", async () => {
    const fake = await open(worlds({}, ["import_world_datapack"]));
    await drop(fake, "drop", ["/d/first.zip"]);
    expect((screen.getByTestId("world-import") as HTMLButtonElement).disabled).toBe(true);
    await drop(fake, "drop", ["/d/second.zip"]);
    expect(fake.waiting()).toEqual(["import_world_datapack"]);
    await act(async () => fake.resolve("import_world_datapack", ["first.zip"]));
    await waitFor(() => expect(fake.waiting()).toEqual(["import_world_datapack"]));
    expect(imports(fake)).toEqual(["/d/first.zip", "/d/second.zip"]);
    await act(async () => fake.resolve("import_world_datapack", ["second.zip"]));
    await waitFor(() => expect((screen.getByTestId("world-import") as HTMLButtonElement).disabled).toBe(false));
  });

  it("imports what the file dialog picked; a cancelled dialog imports nothing", async () => {
    const fake = await open(worlds({ "plugin:dialog|open": ["/d/picked.zip"] }));
    fireEvent.click(screen.getByTestId("world-import"));
    await waitFor(() => expect(imports(fake)).toEqual(["/d/picked.zip"]));
    expect(fake.calls.find((c) => c.name === "plugin:dialog|open")?.args).toEqual({
      options: { multiple: true, directory: false, title: "Import ZIP", filters: [{ name: "Minecraft datapacks", extensions: ["zip"] }] },
    });
    fake.table["plugin:dialog|open"] = null;
    fireEvent.click(screen.getByTestId("world-import"));
    await settle();
    expect(imports(fake)).toEqual(["/d/picked.zip"]);
  });

  it("asks before removing; declining sends nothing", async () => {
    const fake = await open(worlds({ remove_world_datapack: null }));
    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
    fireEvent.click(screen.getByTestId("world-pack-remove"));
    expect(confirm).toHaveBeenCalledWith("Remove in-world.zip from this world?");
    expect(fake.names()).not.toContain("remove_world_datapack");
    confirm.mockReturnValue(true);
    fireEvent.click(screen.getByTestId("world-pack-remove"));
    await waitFor(() => expect(fake.names()).toContain("remove_world_datapack"));
    confirm.mockRestore();
  });

  it("drops a world's datapacks that answer after another world was chosen", async () => {
    const fake = worlds(
      { list_worlds: [world("A", "1.21.1"), world("B", "1.21.1")], modrinth_installed: [] },
      ["world_datapacks"],
    );
    render(<WorldsTab instance={survival} onBrowse={() => {}} />);
    fireEvent.click((await screen.findAllByTestId("world"))[0]);
    await settle();
    fireEvent.click(screen.getByTestId("world-back"));
    fireEvent.click(screen.getAllByTestId("world")[1]);
    await settle();
    await act(async () => fake.resolve("world_datapacks", [file("b-pack.zip")], (a) => a.world === "B"));
    await act(async () => fake.resolve("world_datapacks", [file("a-pack.zip")], (a) => a.world === "A"));
    await waitFor(() => expect(screen.getAllByTestId("world-pack").map((p) => p.dataset.file)).toEqual(["b-pack.zip"]));
  });
});

describe("FilesTab", () => {
  const survival = inst("Survival", "1.21.1", "fabric");
  const tree: Record<string, Entry[]> = {
    "": [dirEntry("saves", 3), fileEntry("options.txt", 2048)],
    saves: [dirEntry("New World", 5), dirEntry("Old", null), fileEntry("a")],
    "saves/New World": [],
  };

  it("enters folders, shows both crumbs, and Top returns; sizes and counts as text", async () => {
    const fake = fakeBridge({ instance_files: (a: { path: string }) => tree[a.path] ?? [] });
    render(<FilesTab instance={survival} root="" />);
    const sizes = () => screen.getAllByTestId("files-size").map((s) => s.textContent);
    await waitFor(() => expect(sizes()).toEqual(["3 items", "2.0 KB"]));
    fireEvent.click(screen.getAllByTestId("files-folder")[0]);
    await waitFor(() => expect(sizes()).toEqual(["5 items", "0 items", "10 B"]));
    fireEvent.click(screen.getAllByTestId("files-folder")[0]);
    await waitFor(() => expect(screen.getByTestId("files-empty").textContent).toBe("This folder is empty."));
    expect(screen.getAllByTestId("files-crumb").map((c) => c.textContent)).toEqual(["saves", "New World"]);
    expect(fake.calls.map((c) => c.args.path)).toEqual(["", "saves", "saves/New World"]);
    fireEvent.click(screen.getAllByTestId("files-crumb")[0]);
    await waitFor(() => expect(screen.getByTestId("files-tab").dataset.path).toBe("saves"));
    fireEvent.click(screen.getByTestId("files-top"));
    await waitFor(() => expect(sizes()).toEqual(["3 items", "2.0 KB"]));
    expect(screen.queryAllByTestId("files-crumb")).toHaveLength(0);
    fireEvent.change(screen.getByTestId("files-search"), { target: { value: "zzz" } });
    expect(screen.getByTestId("files-empty").textContent).toBe("Nothing matches.");
    fireEvent.change(screen.getByTestId("files-search"), { target: { value: " OPT " } });
    expect(screen.getAllByTestId("files-row")).toHaveLength(1);
  });

  it.each([
    ["en", ["0 items", "1 item", "2 items"]],
    // Persian takes the singular for 0 and 1; its two forms read the same.
    ["fa", ["\u20660\u2069 مورد", "\u20661\u2069 مورد", "\u20662\u2069 مورد"]],
  ] as const)("a folder's count takes the singular for one (%s)", async (lang, shown) => {
    setLanguage(lang);
    fakeBridge({ instance_files: [dirEntry("a", 0), dirEntry("b", 1), dirEntry("c", 2)] });
    render(<FilesTab instance={survival} root="" />);
    await waitFor(() => expect(screen.getAllByTestId("files-size").map((s) => s.textContent)).toEqual(shown));
  });

  it("shows a failing listing's error above an empty table", async () => {
    fakeBridge({ instance_files: new Error("path escapes the instance directory") });
    render(<FilesTab instance={survival} root="" empty="Nothing here yet." />);
    expect((await screen.findByTestId("files-error")).textContent).toBe("path escapes the instance directory");
    expect(screen.getByTestId("files-empty").textContent).toBe("Nothing here yet.");
  });

  it("builds crumbs below the root only", () => {
    expect(crumbs("", "saves/New World")).toEqual([
      { name: "saves", path: "saves" },
      { name: "New World", path: "saves/New World" },
    ]);
    expect(crumbs("saves", "saves/W/data")).toEqual([
      { name: "W", path: "saves/W" },
      { name: "data", path: "saves/W/data" },
    ]);
    expect(crumbs("", "")).toEqual([]);
  });
});

describe("LogsTab", () => {
  const survival = inst("Survival", "1.21.1", "fabric");

  it("lists only files; a folder of folders gives an empty list", async () => {
    fakeBridge({ instance_files: [dirEntry("old"), dirEntry("crash")] });
    render(<LogsTab instance={survival} />);
    await screen.findByTestId("logs-tab");
    expect(screen.queryAllByTestId("logs-file")).toHaveLength(0);
    expect(screen.getByText("Pick a log.")).toBeTruthy();
  });

  it("says there are no logs when the folder is empty or missing", async () => {
    fakeBridge({ instance_files: new Error("no such folder") });
    render(<LogsTab instance={survival} />);
    expect((await screen.findByTestId("logs-none")).textContent).toBe("No logs yet — they appear once the game has run.");
  });

  it("shows the log chosen last, as text", async () => {
    const fake = fakeBridge({ instance_files: [fileEntry("latest.log", 2048), fileEntry("debug.log")] }, ["instance_file_tail"]);
    render(<LogsTab instance={survival} />);
    const [latest, debug] = await screen.findAllByTestId("logs-file");
    expect(latest.title).toMatch(/^2\.0 KB · /);
    fireEvent.click(latest);
    fireEvent.click(debug);
    expect(screen.getByTestId("logs-reading")).toBeTruthy();
    await act(async () => fake.resolve("instance_file_tail", "<b>debug</b> line", (a) => a.path === "logs/debug.log"));
    await act(async () => fake.resolve("instance_file_tail", "latest text", (a) => a.path === "logs/latest.log"));
    const text = screen.getByTestId("logs-text");
    expect(text.textContent).toBe("<b>debug</b> line");
    expect(text.querySelector("b")).toBeNull();
    expect(text.getAttribute("dir")).toBe("ltr");
    expect(debug.getAttribute("aria-pressed")).toBe("true");
  });
});
