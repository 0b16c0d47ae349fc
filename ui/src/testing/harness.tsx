// Test page: mounts one screen with props from a fixture, through the interface's own start. The
// fixture is `window.__fixture` (set by the test before the page runs) or the query's "fixture" JSON.
import { start } from "../start";
import { screens } from "./screens";

type Fixture = { screen: string; props?: Record<string, unknown> };

declare global {
  interface Window {
    __fixture?: Fixture;
  }
}

function fixture(): Fixture {
  if (window.__fixture) return window.__fixture;
  const raw = new URLSearchParams(window.location.search).get("fixture");
  return raw ? (JSON.parse(raw) as Fixture) : { screen: "AppShell" };
}

const { screen, props = {} } = fixture();
const Screen = screens[screen];
if (!Screen) throw new Error(`no screen named ${screen}`);
start(<Screen {...props} />);
