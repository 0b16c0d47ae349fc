// The interface's entry.
import { start } from "./start";
import { AppShell } from "./app/AppShell";

start(<AppShell />);
