// Build settings of the page (set by the build from the environment; see vite.config.ts).
export const buildConfig = {
  crashDsn: import.meta.env.NUVRA_CRASH_DSN as string,
  downloadHost: import.meta.env.NUVRA_DOWNLOAD_HOST as string,
  accountSite: import.meta.env.NUVRA_ACCOUNT_SITE as string,
  yggdrasilHost: import.meta.env.NUVRA_YGGDRASIL_HOST as string,
};

// The host name of an address, or the text itself when it does not parse.
export function hostOf(address: string): string {
  try {
    return new URL(address).host || address;
  } catch {
    return address;
  }
}
