import { describe, expect, it, vi } from "vitest";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { inEnglish } from "./support/english";
import { ConnectDialog, InstancesPage } from "../src/screens/instances";
import type { ConnectTarget } from "../src/screens/instances";
import type { Instance } from "../src/lib/records";
import { inst } from "./support/instances";

inEnglish();

function page(instances: Instance[], installed: Record<number, boolean>, { busyOn = null as number | null, disabled = false } = {}) {
  const cb = { onOpen: vi.fn(), onCreate: vi.fn(), onPlay: vi.fn(), onForget: vi.fn() };
  render(<InstancesPage instances={instances} installed={installed} busyOn={busyOn} disabled={disabled} {...cb} />);
  return cb;
}

const cards = () => screen.queryAllByTestId("instance-card");
const plays = () => screen.getAllByTestId("instance-play") as HTMLButtonElement[];
const forgets = () => screen.getAllByTestId("instance-forget") as HTMLButtonElement[];

describe("InstancesPage", () => {
  it("with no instances shows the blurb and still the create tile", () => {
    const cb = page([], {});
    expect(screen.getByTestId("instances-summary").textContent).toBe(
      "None yet. An instance is one Minecraft setup: a version, a loader, and its own worlds and mods.",
    );
    expect(cards()).toHaveLength(0);
    fireEvent.click(screen.getByTestId("instances-create-tile"));
    fireEvent.click(screen.getByTestId("instances-create"));
    expect(cb.onCreate).toHaveBeenCalledTimes(2);
  });

  it("labels each card by its installed value and the busy one as working", () => {
    const a = { ...inst("A", "1.21.1", "fabric"), loader_version: "0.16.9" };
    const b = inst("B", "1.20.4", "vanilla");
    const c = inst("C", "1.20.1", "forge");
    page([a, b, c], { [a.id]: true, [b.id]: false });
    expect(screen.getByTestId("instances-summary").textContent).toBe("3 instances.");
    expect(plays().map((p) => [p.textContent, p.disabled])).toEqual([
      ["Play", false],
      ["Install & play", false],
      ["Checking…", true],
    ]);
    expect(screen.getByText("Fabric 1.21.1 · 0.16.9")).toBeTruthy();
    expect(screen.getByText("Vanilla 1.20.4")).toBeTruthy();
    cleanup();
    page([a, b], { [a.id]: true, [b.id]: false }, { busyOn: a.id, disabled: true });
    expect(plays().map((p) => [p.textContent, p.disabled])).toEqual([
      ["Working…", true],
      ["Install & play", true],
    ]);
    expect(forgets().every((f) => f.disabled)).toBe(true);
  });

  it("play and delete never open the card; the card itself does", () => {
    const a = inst("A", "1.21.1", "fabric");
    const cb = page([a], { [a.id]: true });
    fireEvent.click(plays()[0]);
    fireEvent.click(forgets()[0]);
    expect(cb.onPlay).toHaveBeenCalledWith(a);
    expect(cb.onForget).toHaveBeenCalledWith(a);
    expect(cb.onOpen).not.toHaveBeenCalled();
    fireEvent.click(cards()[0]);
    fireEvent.keyDown(cards()[0], { key: "Enter" });
    expect(cb.onOpen).toHaveBeenCalledTimes(2);
  });
});

const DAY = 86400;
const NOW = 1_750_000_000;

function connect(target: ConnectTarget, instances: Instance[], preferred: number | null = null) {
  const cb = { onOpenChange: vi.fn(), onPick: vi.fn(), onCreate: vi.fn() };
  render(<ConnectDialog target={target} instances={instances} preferred={preferred} {...cb} />);
  return cb;
}

const entries = () => screen.queryAllByTestId("connect-entry");

describe("ConnectDialog", () => {
  const A = inst("A", "1.20.1", "fabric", NOW - DAY);
  const B = inst("B", "1.20.1", "forge");
  const C = inst("C", "1.19.2", "forge", NOW);

  it("ranks, recommends the best match, marks other versions amber and shows the hint", () => {
    const cb = connect({ address: "mc.example.org", gameVersion: "1.20.1", loader: "forge", name: "Lobby" }, [A, B, C], C.id);
    expect(screen.getByText("Join Lobby")).toBeTruthy();
    expect(entries().map((e) => e.textContent?.includes("Recommended") ? `${e.dataset.instance}*` : e.dataset.instance)).toEqual([
      `${B.id}*`,
      `${A.id}`,
      `${C.id}`,
    ]);
    const amber = screen.getAllByTestId("connect-version").map((v) => v.className.includes("amber"));
    expect(amber).toEqual([false, false, true]);
    expect(entries()[2].className).toContain("opacity-80");
    expect(screen.getByTestId("connect-hint").textContent).toContain("Versions in amber are not 1.20.1.");
    expect(screen.getByTestId("connect-create").textContent).toBe("Create a 1.20.1 instance");
    expect(screen.queryByTestId("connect-scroll")).toBeNull();
    fireEvent.click(entries()[1]);
    expect(cb.onPick).toHaveBeenCalledWith(A);
    fireEvent.click(screen.getByTestId("connect-create"));
    expect(cb.onCreate).toHaveBeenCalled();
  });

  it("without a version: none recommended, no hint, the plain create button", () => {
    connect({ address: "mc.example.org", gameVersion: null, loader: "forge", name: "Lobby" }, [A, B, C], A.id);
    expect(entries().map((e) => e.dataset.instance)).toEqual([`${C.id}`, `${B.id}`, `${A.id}`]);
    expect(screen.queryByTestId("connect-recommended")).toBeNull();
    expect(screen.queryByTestId("connect-hint")).toBeNull();
    expect(screen.getByTestId("connect-create").textContent).toBe("Create a new instance");
    expect(screen.getByText("We could not read this server's version, so pick an instance yourself.")).toBeTruthy();
  });

  it("scrolls inside 18 rem above four instances, and shows the empty box with none", () => {
    const target = { address: "h", gameVersion: "1.20.1", loader: null, name: "S" };
    const many = [1, 2, 3, 4, 5].map((n) => inst(`I${n}`, "1.20.1", "vanilla"));
    connect(target, many.slice(0, 4));
    expect(screen.queryByTestId("connect-scroll")).toBeNull();
    cleanup();
    connect(target, many);
    expect(screen.getByTestId("connect-scroll").className).toContain("h-[18rem]");
    cleanup();
    connect(target, []);
    expect(screen.getByTestId("connect-empty").textContent).toBe("You have no instances yet. Create one to join this server.");
    expect(entries()).toHaveLength(0);
  });

  it("draws nothing without a target", () => {
    render(<ConnectDialog target={null} instances={[A]} preferred={null} onOpenChange={() => {}} onPick={() => {}} onCreate={() => {}} />);
    expect(screen.queryByTestId("connect-dialog")).toBeNull();
  });
});
