// Joins class lists and lets the later of two conflicting utility classes win, so a screen's "h-8"
// replaces a primitive's own height.
import { clsx, type ClassValue } from "clsx";
import { twMerge } from "tailwind-merge";

export type { ClassValue };

export function cn(...inputs: ClassValue[]): string {
  return twMerge(clsx(inputs));
}
