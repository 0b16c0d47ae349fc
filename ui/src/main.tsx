// The interface's entry.
import { start } from "./start";
import { AppShell } from "./app/AppShell";
import { wordmarkReady } from "./app/TitleBar";

// Mounted once the title bar's picture is decoded (it is by the time the code has run), so the first
// frame shows it.
void wordmarkReady.then(() => start(<AppShell />));
