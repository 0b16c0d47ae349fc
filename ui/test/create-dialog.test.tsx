import { describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { inEnglish } from "./support/english";
import { CreateInstanceDialog, shownVersions } from "../src/screens/instances/CreateInstanceDialog";
import type { VersionSummary } from "../src/lib/records";
import { fakeBridge } from "./support/fake-bridge";
import { inst, versions } from "./support/instances";

inEnglish();

function open(props: { presetGame?: string; presetLoader?: string; versions?: VersionSummary[] } = {}, answers = {}, deferred: string[] = []) {
  const fake = fakeBridge({ loader_game_versions: [], list_loaders: ["0.16.9", "0.16.5"], ...answers }, deferred);
  const onOpenChange = vi.fn();
  const onCreated = vi.fn();
  const view = (p: typeof props) => (
    <CreateInstanceDialog open versions={versions} onOpenChange={onOpenChange} onCreated={onCreated} {...p} />
  );
  const r = render(view(props));
  return { fake, onOpenChange, onCreated, rerender: (p: typeof props) => r.rerender(view(p)) };
}

const submit = () => screen.getByTestId("create-submit") as HTMLButtonElement;
const creates = (fake: ReturnType<typeof fakeBridge>) => fake.calls.filter((c) => c.name === "create_instance").map((c) => c.args);

describe("shownVersions", () => {
  it.each([
    [true, null, ["1.21.4", "1.21.1", "1.20.1", "1.19.2"]],
    [false, null, ["24w14a", "1.21.4", "1.21.1", "1.20.1", "1.19.2"]],
    [true, [], ["1.21.4", "1.21.1", "1.20.1", "1.19.2"]],
    [true, ["24w14a", "1.20.1"], ["1.20.1"]],
    [false, ["24w14a", "1.20.1"], ["24w14a", "1.20.1"]],
  ])("releases only %s, supported %j", (releasesOnly, supported, want) => {
    expect(shownVersions(versions, releasesOnly, supported).map((v) => v.id)).toEqual(want);
  });
});

describe("CreateInstanceDialog", () => {
  it("starts at the kind choice without presets; custom and back keep the form", async () => {
    const { fake } = open();
    expect(screen.getByTestId("create-dialog").dataset.step).toBe("choose");
    expect(screen.getByText("Install modpack").closest("button")!.disabled).toBe(true);
    fireEvent.click(screen.getByText("Custom setup"));
    fireEvent.change(screen.getByTestId("create-name"), { target: { value: "Mine" } });
    fireEvent.click(screen.getByTestId("create-back"));
    fireEvent.click(screen.getByText("Custom setup"));
    expect((screen.getByTestId("create-name") as HTMLInputElement).value).toBe("Mine");
    expect((screen.getByTestId("create-name") as HTMLInputElement).placeholder).toBe("Vanilla 1.21.4");
    expect(fake.names()).toEqual([]);
  });

  it("drops a list_loaders answer for an earlier game", async () => {
    const { fake, rerender } = open({ presetGame: "1.20.1", presetLoader: "fabric" }, {}, ["list_loaders"]);
    await waitFor(() => expect(fake.waiting()).toEqual(["list_loaders"]));
    rerender({ presetGame: "1.21.1", presetLoader: "fabric" });
    await waitFor(() => expect(fake.waiting()).toEqual(["list_loaders", "list_loaders"]));
    expect(fake.calls.filter((c) => c.name === "list_loaders").map((c) => c.args)).toEqual([
      { kind: "fabric", game: "1.20.1" },
      { kind: "fabric", game: "1.21.1" },
    ]);
    await act(async () => fake.resolve("list_loaders", ["0.16.9"], (a) => a.game === "1.21.1"));
    await act(async () => fake.resolve("list_loaders", ["0.14.21"], (a) => a.game === "1.20.1"));
    expect(screen.getByText("(1 available)")).toBeTruthy();
    fireEvent.click(submit());
    await waitFor(() =>
      expect(creates(fake)).toEqual([{ name: "Fabric 1.21.1", game: "1.21.1", loader: "fabric", loaderVersion: "0.16.9" }]),
    );
  });

  it("a preset snapshot opens the form with Releases only off", async () => {
    open({ presetGame: "24w14a" });
    expect(screen.getByTestId("create-dialog").dataset.step).toBe("custom");
    expect(screen.getByTestId("create-releases-only").dataset.state).toBe("unchecked");
    await waitFor(() => expect(screen.getByTestId("create-game").textContent).toContain("24w14a (snapshot)"));
  });

  it("a preset missing from the list gives way to the first shown version", async () => {
    const { fake } = open({ presetGame: "9.9.9" }, { create_instance: inst("x", "24w14a", "vanilla") });
    expect(screen.getByTestId("create-releases-only").dataset.state).toBe("unchecked");
    await waitFor(() => expect(screen.getByTestId("create-game").textContent).toContain("24w14a"));
    fireEvent.click(submit());
    await waitFor(() => expect(creates(fake)[0]).toMatchObject({ game: "24w14a", loader: "vanilla", loaderVersion: null }));
  });

  it("narrows the versions to the supported ones and counts them after the release filter", async () => {
    open({ presetGame: "1.20.1", presetLoader: "forge" }, { loader_game_versions: ["1.20.1", "1.19.2", "24w14a"] });
    await waitFor(() => expect(screen.getByTestId("create-supported").textContent).toBe(" (2 supported by Forge)"));
  });

  it.each([
    ["", "Fabric 1.21.4"],
    ["  x  ", "x"],
  ])("the name %j is sent as %j and the dialog closes", async (typed, sent) => {
    const made = inst(sent, "1.21.4", "fabric");
    const { fake, onCreated, onOpenChange } = open({ presetGame: "1.21.4", presetLoader: "fabric" }, { create_instance: made });
    await waitFor(() => expect(submit().disabled).toBe(false));
    fireEvent.change(screen.getByTestId("create-name"), { target: { value: typed } });
    fireEvent.click(submit());
    await waitFor(() => expect(onOpenChange).toHaveBeenCalledWith(false));
    expect(creates(fake)).toEqual([{ name: sent, game: "1.21.4", loader: "fabric", loaderVersion: "0.16.9" }]);
    expect(onCreated).toHaveBeenCalledWith(made);
    expect(onCreated.mock.invocationCallOrder[0]).toBeLessThan(onOpenChange.mock.invocationCallOrder[0]);
  });

  it("a taken name shows the native text and the dialog stays with its inputs", async () => {
    const { onOpenChange, onCreated } = open(
      { presetGame: "1.21.4" },
      { create_instance: new Error("an instance called x already exists") },
    );
    fireEvent.change(screen.getByTestId("create-name"), { target: { value: "x" } });
    fireEvent.click(submit());
    await waitFor(() => expect(screen.getByTestId("create-error").textContent).toBe("an instance called x already exists"));
    expect(onOpenChange).not.toHaveBeenCalled();
    expect(onCreated).not.toHaveBeenCalled();
    expect((screen.getByTestId("create-name") as HTMLInputElement).value).toBe("x");
    expect(submit().disabled).toBe(false);
  });

  it("no versions, or no builds, leave Create disabled", async () => {
    open({ versions: [] });
    fireEvent.click(screen.getByText("Custom setup"));
    expect(submit().disabled).toBe(true);
    cleanup();
    open({ presetGame: "1.21.4", presetLoader: "neoforge" }, { list_loaders: [] });
    await waitFor(() => expect(screen.getByTestId("create-no-builds")).toBeTruthy());
    expect(screen.getByTestId("create-no-builds").textContent).toBe(
      "NeoForge has no builds for 1.21.4 yet. It usually lags behind new Minecraft releases — pick an older game version, or a different loader.",
    );
    expect(submit().disabled).toBe(true);
  });

  it("a failed build lookup shows its text and keeps Create disabled", async () => {
    open({ presetGame: "1.21.4", presetLoader: "quilt" }, { list_loaders: new Error("fetching the loader list: 503") });
    await waitFor(() =>
      expect(screen.getByTestId("create-builds-failed").textContent).toBe("Could not list Quilt builds: fetching the loader list: 503"),
    );
    expect(submit().disabled).toBe(true);
  });
});
