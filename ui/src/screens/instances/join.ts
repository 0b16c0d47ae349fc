// What a join takes from a server card: its loader, its address and its name. The address and the name
// come from remote services, so both are checked or cleaned before they reach a command.
import type { Instance } from "../../lib/records";

// Loaders an instance made for a server can have; anything else (quilt, vanilla, paper, none) is none.
const JOIN_LOADERS = new Set(["fabric", "forge", "neoforge"]);

export function joinLoader(loader: string | null | undefined): string | null {
  return loader && JOIN_LOADERS.has(loader) ? loader : null;
}

const LABEL = /^[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?$/;

function isHostName(host: string): boolean {
  const labels = host.split(".");
  if (!labels.every((l) => LABEL.test(l))) return false;
  // All-number labels read as an IPv4 address, which then has to be a whole one.
  if (labels.every((l) => /^[0-9]+$/.test(l))) {
    return labels.length === 4 && labels.every((l) => l.length <= 3 && Number(l) <= 255);
  }
  return true;
}

function isIPv6(inner: string): boolean {
  if (!/^[0-9A-Fa-f:.]+$/.test(inner) || !inner.includes(":")) return false;
  try {
    new URL(`http://[${inner}]/`);
    return true;
  } catch {
    return false;
  }
}

// The host and port of an address, or null when it is not a host name, an IPv4 address or a bracketed
// IPv6 address with an optional port of 1 to 65535. Nothing that could read as an option, no blank or
// control character, at most 255 characters.
export function parseJoinAddress(address: string): { host: string; port: number | null } | null {
  if (address.length === 0 || address.length > 255 || address.startsWith("-")) return null;
  const m = /^(\[[^\]]*\]|[^:[\]]+)(?::([0-9]{1,5}))?$/.exec(address);
  if (!m) return null;
  const [, hostPart, portText] = m;
  const port = portText === undefined ? null : Number(portText);
  if (port !== null && (port < 1 || port > 65535)) return null;
  if (hostPart.startsWith("[")) {
    const inner = hostPart.slice(1, -1);
    return isIPv6(inner) ? { host: inner, port } : null;
  }
  return isHostName(hostPart) ? { host: hostPart, port } : null;
}

export function isJoinAddress(address: string): boolean {
  return parseJoinAddress(address) !== null;
}

const NAME_LIMIT = 64;
// Control characters other than white space, and the bidirectional marks, embeddings and isolates.
const DROPPED = /(?![\t\n\v\f\r\u0085])[\p{Cc}\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/gu;

// A server's display name made fit to name an instance: white-space runs become one blank, control
// and bidirectional-control characters go, trimmed and cut at 64 characters; blank gives the host.
export function cleanServerName(name: string, address: string): string {
  const cleaned = name.replace(DROPPED, "").replace(/\s+/gu, " ").trim();
  const cut = Array.from(cleaned).slice(0, NAME_LIMIT).join("").trim();
  if (cut) return cut;
  return parseJoinAddress(address)?.host ?? address;
}

// "{server} {version}", then "{server} {version} (2)", "(3)" and so on, until no instance has that name.
export function joinInstanceName(server: string, version: string, instances: readonly Instance[]): string {
  const taken = new Set(instances.map((i) => i.name));
  const base = `${server} ${version}`;
  let name = base;
  for (let n = 2; taken.has(name); n++) name = `${base} (${n})`;
  return name;
}
