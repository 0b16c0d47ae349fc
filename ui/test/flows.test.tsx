import { describe, expect, it } from "vitest";
import { act, renderHook, waitFor } from "@testing-library/react";
import { inEnglish } from "./support/english";
import { useFlowsFrame } from "../src/testing/flows-frame";
import type { Instance } from "../src/lib/records";
import { fakeBridge } from "./support/fake-bridge";
import { inst, steve, versions } from "./support/instances";

inEnglish();

const installDone = (failures: string[] = []) => ({ cached: 0, fetched: 0, bytes: 0, failures });

// The frame over a fake native side whose instance list and installed flags the test holds.
async function frame({
  instances = [] as Instance[],
  installed = (_: Instance): boolean => true,
  accounts = [steve] as unknown[],
  answers = {} as Record<string, unknown>,
  deferred = [] as string[],
} = {}) {
  const list = [...instances];
  const fake = fakeBridge(
    {
      list_versions: versions,
      list_accounts: accounts,
      list_instances: () => [...list],
      is_installed: (a: { spec: { name: string } }) => installed(list.find((i) => i.name === a.spec.name)!),
      list_java: [],
      track_event: null,
      ...answers,
    },
    deferred,
  );
  const hook = renderHook(() => useFlowsFrame());
  await waitFor(() => expect(hook.result.current.versions).toHaveLength(versions.length));
  await waitFor(() => expect(Object.keys(hook.result.current.installed)).toHaveLength(list.length));
  fake.calls.length = 0;
  return { fake, list, hook, s: () => hook.result.current };
}

const launches = (fake: ReturnType<typeof fakeBridge>) => fake.calls.filter((c) => c.name === "launch");

describe("play", () => {
  it("without an account stops with the message; a join sends server_join first", async () => {
    const survival = inst("Survival", "1.20.1", "fabric");
    const { fake, s } = await frame({ instances: [survival], accounts: [] });
    act(() => s().flows.onPlay(survival));
    await waitFor(() => expect(s().error).toBe("Add an account before the game can start."));
    expect(fake.names()).toEqual([]);

    act(() => s().flows.onConnect("mc.example.org", "1.20.1", "fabric", "Lobby"));
    await waitFor(() => expect(s().flows.connectDialog.target?.address).toBe("mc.example.org"));
    act(() => s().flows.connectDialog.onPick(survival));
    await waitFor(() => expect(fake.names()).toEqual(["track_event"]));
    expect(fake.calls[0].args).toEqual({ name: "server_join", data: { loader: "fabric", game: "1.20.1" } });
    expect(s().flows.connectDialog.target).toBeNull();
    await waitFor(() => expect(s().error).toBe("Add an account before the game can start."));
  });

  it("installs an instance whose flag is unknown first, then launches with no memory override", async () => {
    const a = inst("A", "1.21.1", "fabric");
    const { fake, s } = await frame({ instances: [a], deferred: ["install", "launch"] });
    act(() => s().flows.onPlay({ ...a, id: 999, name: "A" }));
    await waitFor(() => expect(fake.waiting()).toEqual(["install"]));
    expect(s().status).toBe("installing");
    expect(s().busyOn).toBe(999);
    await act(async () => fake.resolve("install", installDone()));
    await waitFor(() => expect(fake.waiting()).toEqual(["launch"]));
    expect(fake.names()).toEqual(["install", "is_installed", "list_instances", "is_installed", "launch"]);
    expect(s().status).toBe("running");
    expect(launches(fake)[0].args).toEqual({
      spec: { game: "1.21.1", loader: "fabric", loader_version: null, name: "A" },
      playerName: "Steve",
      server: null,
      memoryMb: null,
      instanceId: 999,
      join: null,
    });
    await act(async () => fake.resolve("launch", "fell_back_offline"));
    await waitFor(() => expect(s().note).toBe("fell_back_offline"));
    await waitFor(() => expect(s().busyOn).toBeNull());
    expect(s().status).toBe("running");
    expect(fake.names().slice(5)).toEqual(["list_instances", "is_installed", "list_java"]);
  });

  it("stops on install failures with the first three in the banner", async () => {
    const a = inst("A", "1.21.1", "fabric");
    const { fake, s } = await frame({ instances: [a], installed: () => false });
    fake.table.install = installDone(["a: 404", "b: 404", "c: 404", "d: 404", "e: 404"]);
    act(() => s().flows.onPlay(a));
    await waitFor(() => expect(s().error).toBe("a: 404\nb: 404\nc: 404"));
    await waitFor(() => expect(s().status).toBe("idle"));
    expect(fake.names()).toEqual(["install", "list_instances", "is_installed"]);
  });

  it("stops silently when the install leaves the instance incomplete", async () => {
    const a = inst("A", "1.21.1", "fabric");
    const { fake, s } = await frame({ instances: [a], installed: () => false });
    fake.table.install = installDone();
    act(() => s().flows.onPlay(a));
    await waitFor(() => expect(fake.names()).toEqual(["install", "is_installed", "list_instances", "is_installed"]));
    await waitFor(() => expect(s().status).toBe("idle"));
    expect(s().error).toBeNull();
    expect(s().busyOn).toBeNull();
  });

  it("a failed launch shows its text and goes back to idle", async () => {
    const a = inst("A", "1.21.1", "fabric");
    const { fake, s } = await frame({ instances: [a], answers: { launch: new Error("a game is already running") } });
    act(() => s().flows.onPlay(a));
    await waitFor(() => expect(s().error).toBe("a game is already running"));
    expect(s().status).toBe("idle");
    expect(fake.names()).toEqual(["launch"]);
  });

  it("a refresh that fails after an accepted launch puts its text in the banner and ends the start", async () => {
    const a = inst("A", "1.21.1", "fabric");
    const { fake, s } = await frame({ instances: [a], deferred: ["launch"] });
    const unhandled: unknown[] = [];
    const keep = (e: unknown) => unhandled.push(e);
    process.on("unhandledRejection", keep);
    try {
      act(() => s().flows.onPlay(a));
      await waitFor(() => expect(fake.waiting()).toEqual(["launch"]));
      fake.table.list_instances = new Error("database is locked");
      await act(async () => fake.resolve("launch", "online"));
      await waitFor(() => expect(s().error).toBe("database is locked"));
      await waitFor(() => expect(s().busyOn).toBeNull());
      // The game runs all the same.
      expect(s()).toMatchObject({ status: "running", runningOn: a.id, note: "online" });
      expect(fake.names()).toEqual(["launch", "list_instances", "list_java"]);
      // A rejection nobody handles is reported once the queued callbacks have run.
      await new Promise((done) => setImmediate(done));
      expect(unhandled).toEqual([]);
    } finally {
      process.off("unhandledRejection", keep);
    }
  });
});

describe("a start while a game runs", () => {
  // Every way to start a game, each refused by the native side because the first game still runs.
  type S = () => ReturnType<typeof useFlowsFrame>;
  const starts: [string, boolean, (s: S, b: Instance) => Promise<void>][] = [
    ["Play", true, async (s, b) => act(() => s().flows.onPlay(b))],
    ["Install & play", false, async (s, b) => act(() => s().flows.onPlay(b))],
    ["a join picked in the connect dialog", true, async (s, b) => {
      act(() => s().flows.onConnect("mc.example.org", "1.20.1", "forge", "Lobby"));
      await waitFor(() => expect(s().flows.connectDialog.target).not.toBeNull());
      act(() => s().flows.connectDialog.onPick(b));
    }],
    ["a join with an instance made for the server", false, async (s) =>
      act(() => s().flows.onConnect("mc.example.org", "1.19.4", null, "Lobby"))],
  ];
  it.each(starts)("%s: a refusal changes nothing of the game that runs", async (_name, bInstalled, go) => {
    const a = inst("A", "1.21.1", "fabric");
    const b = inst("B", "1.20.1", "forge");
    const laidOut = new Set([a.id]);
    const { fake, list, s } = await frame({
      instances: [a, b],
      installed: (i) => laidOut.has(i.id) || bInstalled,
      deferred: ["launch"],
    });
    fake.table.install = (args: { spec: { name: string } }) => {
      laidOut.add(list.find((i) => i.name === args.spec.name)!.id);
      return installDone();
    };
    fake.table.create_instance = (args: Record<string, unknown>) => {
      const made = inst(String(args.name), String(args.game), String(args.loader), null, 77);
      list.push(made);
      return made;
    };
    fake.table.stop_game = null;
    act(() => s().flows.onPlay(a));
    await waitFor(() => expect(fake.waiting()).toEqual(["launch"]));
    await act(async () => fake.resolve("launch", "offline"));
    await waitFor(() => expect(s().busyOn).toBeNull());
    act(() => ["A one", "A two"].forEach((line) => fake.emit("game:log", line)));
    const first = { status: "running", runningOn: a.id, note: "offline", log: ["A one", "A two"] };
    expect(s()).toMatchObject(first);

    await go(s, b);
    await waitFor(() => expect(fake.waiting()).toEqual(["launch"]));
    // While the second launch is asked for, and after its refusal, the first game keeps everything.
    expect(s()).toMatchObject(first);
    act(() => fake.emit("game:log", "A three"));
    await act(async () => fake.reject("launch", "a game is already running"));
    await waitFor(() => expect(s().busyOn).toBeNull());
    expect(s()).toMatchObject({ ...first, log: ["A one", "A two", "A three"], error: "a game is already running" });
    act(() => s().flows.stop.onClick());
    act(() => s().flows.stop.onClick());
    expect(fake.names()).toContain("stop_game");
  });

  it("a launch taken after the first game ended keeps only the lines from its request on", async () => {
    const a = inst("A", "1.21.1", "fabric");
    const b = inst("B", "1.20.1", "forge");
    const { fake, s } = await frame({ instances: [a, b], deferred: ["launch"] });
    act(() => s().flows.onPlay(a));
    await act(async () => fake.resolve("launch", "offline"));
    act(() => fake.emit("game:log", "A one"));
    act(() => s().flows.onPlay(b));
    await waitFor(() => expect(fake.waiting()).toEqual(["launch"]));
    act(() => {
      fake.emit("game:exit", 0);
      fake.emit("game:log", "B one");
    });
    await act(async () => fake.resolve("launch", "online"));
    await waitFor(() => expect(s().busyOn).toBeNull());
    expect(s()).toMatchObject({ status: "running", runningOn: b.id, note: "online", log: ["B one"], error: null });
  });
});

describe("join", () => {
  it("makes the next free name when no instance has the version, and joins with it", async () => {
    const one = inst("Lobby 1.20.1", "1.19.2", "vanilla");
    const two = inst("Lobby 1.20.1 (2)", "1.19.2", "vanilla");
    const { fake, list, s } = await frame({ instances: [one, two], installed: (i) => i.id !== 7 });
    fake.table.create_instance = (a: Record<string, unknown>) => {
      const made = { ...inst(String(a.name), String(a.game), String(a.loader), null, 7) };
      list.unshift(made);
      return made;
    };
    fake.table.install = installDone();
    fake.table.is_installed = true;
    fake.table.launch = "offline";
    act(() => s().flows.onConnect("mc.example.org:25565", "1.20.1", "fabric", "Lobby"));
    await waitFor(() => expect(launches(fake)).toHaveLength(1));
    expect(fake.calls[0]).toEqual({
      name: "create_instance",
      args: { name: "Lobby 1.20.1 (3)", game: "1.20.1", loader: "fabric", loaderVersion: null },
    });
    expect(fake.names().slice(0, 13)).toEqual([
      "create_instance", "list_instances", "is_installed", "is_installed", "is_installed",
      "track_event", "install", "is_installed", "list_instances", "is_installed", "is_installed", "is_installed", "launch",
    ]);
    expect(launches(fake)[0].args.join).toBe("mc.example.org:25565");
    expect(s().selectedInstance).toBe(7);
    expect(s().flows.connectDialog.target).toBeNull();
  });

  it.each([
    ["quilt", "\u202EEvil\nName", "Evil Name 1.20.1", "vanilla"],
    ["paper", "", "mc.example.org 1.20.1", "vanilla"],
    ["neoforge", "Lobby", "Lobby 1.20.1", "neoforge"],
  ])("a %s server named %j makes %j with loader %s", async (loader, name, made, madeLoader) => {
    const { fake, s } = await frame({ answers: { create_instance: new Error("stop here") } });
    act(() => s().flows.onConnect("mc.example.org", "1.20.1", loader, name));
    await waitFor(() => expect(s().error).toBe("stop here"));
    expect(fake.calls).toEqual([
      { name: "create_instance", args: { name: made, game: "1.20.1", loader: madeLoader, loaderVersion: null } },
    ]);
  });

  it("opens the connect dialog when an instance has the version, or when the server has none", async () => {
    const a = inst("Old", "1.20.1", "forge");
    const { fake, s } = await frame({ instances: [a] });
    act(() => s().flows.onConnect("mc.example.org", "1.20.1", "quilt", "Lobby"));
    await waitFor(() =>
      expect(s().flows.connectDialog.target).toEqual({ address: "mc.example.org", gameVersion: "1.20.1", loader: null, name: "Lobby" }),
    );
    act(() => s().flows.connectDialog.onOpenChange(false));
    expect(s().flows.connectDialog.target).toBeNull();
    act(() => s().flows.onConnect("mc.example.org", "", "forge", "Lobby"));
    await waitFor(() => expect(s().flows.connectDialog.target?.gameVersion).toBeNull());
    expect(fake.names()).toEqual([]);
  });

  it.each(["-Xmx1G", "a b", "h:0", "h:65536", "h:", "", "a\nb"])(
    "refuses the address %j with the banner and no call",
    async (address) => {
      const { fake, s } = await frame();
      act(() => s().flows.onConnect(address, "1.20.1", "fabric", "Lobby"));
      await waitFor(() => expect(s().error).toBe(`invalid server address ${address}`));
      act(() => s().flows.onConnect(address, null, "fabric", "Lobby"));
      expect(s().flows.connectDialog.target).toBeNull();
      expect(fake.names()).toEqual([]);
    },
  );

  it("the create dialog from the connect dialog: cancel reopens it, creating joins and leaves it closed", async () => {
    const a = inst("Old", "1.19.2", "forge");
    const { fake, list, s } = await frame({ instances: [a], answers: { launch: "offline", install: installDone() } });
    // A server without a version always asks.
    act(() => s().flows.onConnect("mc.example.org", null, "forge", "Lobby"));
    await waitFor(() => expect(s().flows.connectDialog.target).not.toBeNull());
    const target = s().flows.connectDialog.target;
    act(() => s().flows.connectDialog.onCreate());
    expect(s().flows.connectDialog.target).toBeNull();
    expect(s().flows.createDialog).toMatchObject({ open: true, presetGame: null, presetLoader: "forge" });

    act(() => s().flows.createDialog.onOpenChange(false));
    expect(s().flows.createDialog).toMatchObject({ open: false, presetGame: null, presetLoader: null });
    expect(s().flows.connectDialog.target).toEqual(target);

    act(() => s().flows.connectDialog.onCreate());
    const made = inst("Forge 1.20.1", "1.20.1", "forge", null, 55);
    list.push(made);
    // The dialog reports the new instance, then closes.
    act(() => {
      s().flows.createDialog.onCreated(made);
      s().flows.createDialog.onOpenChange(false);
    });
    await waitFor(() => expect(launches(fake)).toHaveLength(1));
    expect(launches(fake)[0].args).toMatchObject({ instanceId: 55, join: "mc.example.org", memoryMb: null });
    expect(s().flows.connectDialog.target).toBeNull();
    expect(s().selectedInstance).toBe(55);

    // Opened from elsewhere, the dialog has no presets and closing it brings nothing back.
    act(() => s().flows.openCreate());
    expect(s().flows.createDialog).toMatchObject({ open: true, presetGame: null, presetLoader: null });
    act(() => s().flows.createDialog.onOpenChange(false));
    expect(s().flows.connectDialog.target).toBeNull();
  });
});

describe("stop", () => {
  it("arms first, then calls stop_game; the game's end disarms it", async () => {
    const a = inst("A", "1.21.1", "fabric");
    const { fake, s } = await frame({ instances: [a], answers: { launch: "offline", stop_game: null } });
    act(() => s().flows.onPlay(a));
    await waitFor(() => expect(s().status).toBe("running"));
    act(() => s().flows.stop.onClick());
    expect(s().flows.stop.armed).toBe(true);
    expect(fake.names()).not.toContain("stop_game");
    act(() => s().flows.stop.onClick());
    expect(s().flows.stop.armed).toBe(false);
    expect(fake.names()).toContain("stop_game");

    act(() => s().flows.stop.onClick());
    expect(s().flows.stop.armed).toBe(true);
    act(() => fake.emit("game:exit", 0));
    await waitFor(() => expect(s().status).toBe("idle"));
    expect(s().flows.stop.armed).toBe(false);
  });

  it("a failing stop_game shows its text", async () => {
    const { s } = await frame({ answers: { stop_game: new Error("no game is running") } });
    act(() => s().flows.stop.onClick());
    act(() => s().flows.stop.onClick());
    await waitFor(() => expect(s().error).toBe("no game is running"));
  });
});

describe("delete", () => {
  it("a failure keeps the dialog with the banner; success closes the open page and the dialog", async () => {
    const a = inst("A", "1.21.1", "fabric");
    const b = inst("B", "1.20.1", "forge");
    const { fake, list, hook, s } = await frame({ instances: [a, b], deferred: ["delete_instance"] });
    act(() => s().setOpenInstance(b.id));
    act(() => s().flows.onForget(b));
    expect(s().flows.deleteDialog.target).toEqual(b);
    act(() => s().flows.deleteDialog.onConfirm());
    await waitFor(() => expect(s().flows.deleteDialog.deleting).toBe(true));
    expect(fake.calls).toEqual([{ name: "delete_instance", args: { id: b.id } }]);
    await act(async () => fake.reject("delete_instance", "deleting /i/B: busy"));
    await waitFor(() => expect(s().flows.deleteDialog.deleting).toBe(false));
    expect(s().error).toBe("deleting /i/B: busy");
    expect(s().flows.deleteDialog.target).toEqual(b);
    expect(s().openInstance).toBe(b.id);

    act(() => s().flows.deleteDialog.onConfirm());
    await waitFor(() => expect(s().error).toBeNull());
    list.splice(1, 1);
    await act(async () => fake.resolve("delete_instance", null));
    await waitFor(() => expect(s().instances).toHaveLength(1));
    expect(s().openInstance).toBeNull();
    expect(s().flows.deleteDialog).toMatchObject({ target: null, deleting: false });
    hook.unmount();
  });
});
