// Values of remote services used in the page only in forms that cannot change what the page does,
// and the one way a strip loads its list.
import { useEffect, useState } from "react";

// The list `load` answers once the component is shown; empty until then, and when it fails. An answer
// after the component has gone is dropped.
export function useList<T>(load: () => Promise<T[]>): T[] {
  const [list, setList] = useState<T[]>([]);
  useEffect(() => {
    let gone = false;
    load().then(
      (l) => !gone && setList(l),
      () => {},
    );
    return () => {
      gone = true;
    };
  }, [load]);
  return list;
}

// A colour the browser reads as one colour, else none (never a text spliced into CSS).
export function safeColor(value: string | null | undefined): string | undefined {
  if (!value) return undefined;
  try {
    return typeof CSS !== "undefined" && CSS.supports?.("color", value) ? value : undefined;
  } catch {
    return undefined;
  }
}

// An http(s) image address, else none.
export function safeImage(url: string | null | undefined): string | undefined {
  if (!url) return undefined;
  try {
    const p = new URL(url).protocol;
    return p === "https:" || p === "http:" ? url : undefined;
  } catch {
    return undefined;
  }
}

// Writes the text to the clipboard; true only when the write went through.
export async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}
