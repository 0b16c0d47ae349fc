// The date of Unix seconds in the user's locale and time zone, short date and short time; "—" when
// absent or 0. Tests pass a fixed locale and zone.
export function formatUnixTime(seconds: number | null | undefined, locale?: string, timeZone?: string): string {
  if (!seconds) return "—";
  return new Intl.DateTimeFormat(locale, { dateStyle: "short", timeStyle: "short", timeZone }).format(
    new Date(seconds * 1000),
  );
}

// A file name without the ".disabled" suffix a switched-off entry carries on disk.
export function withoutDisabled(filename: string): string {
  return filename.endsWith(".disabled") ? filename.slice(0, -".disabled".length) : filename;
}
