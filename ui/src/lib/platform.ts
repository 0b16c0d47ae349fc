// The shell's own services for the page: the native file-open dialog and the files dropped on the
// window. Like ApiClient, this is the only place that names the shell's operations and events.
import { invoke, listen, type Unlisten } from "./shell";

export interface FileFilter {
  name: string;
  extensions: string[];
}

export interface OpenOptions {
  multiple?: boolean;
  directory?: boolean;
  filters?: FileFilter[];
  title?: string;
}

// The chosen paths, or null when the dialog was cancelled.
export async function openFiles(options: OpenOptions): Promise<string[] | null> {
  const picked = await invoke<string | string[] | null>("plugin:dialog|open", { options: { ...options, multiple: true } });
  if (picked === null) return null;
  return Array.isArray(picked) ? picked : [picked];
}

// One drag of files over the window: "enter" and "drop" carry the dropped files' paths.
export type DragDrop = { type: "enter"; paths: string[] } | { type: "over" } | { type: "drop"; paths: string[] } | { type: "leave" };

export const DRAG_DROP_EVENT = "window:drag-drop";

export function onDragDrop(handler: (e: DragDrop) => void): Promise<Unlisten> {
  return listen<DragDrop>(DRAG_DROP_EVENT, handler);
}
