// Crash reports of the interface. Set up once at module load, after the dictionaries and before the
// mount, and only when the build names a report address; without one there is no client and nothing
// leaves the page.
import * as Sentry from "@sentry/react";
import type { Breadcrumb, ErrorEvent } from "@sentry/react";
import { buildConfig } from "./config";

export const CRASH_RELEASE = "nuvra-launcher@0.4.4";
export const CRASH_TAGS = { app: "nuvra-launcher", organization: "nuvra", project: "nuvra-launcher" } as const;
const DROPPED_CATEGORIES = new Set(["fetch", "xhr", "console"]);

// Page traffic and console lines stay out of the trail: they can carry addresses and user data.
export function keepBreadcrumb(crumb: Breadcrumb): Breadcrumb | null {
  return crumb.category && DROPPED_CATEGORIES.has(crumb.category) ? null : crumb;
}

// A report leaves without the user and without the request's cookies, body, headers and query.
export function stripReport<E extends ErrorEvent>(event: E): E {
  delete event.user;
  if (event.request) {
    const { cookies: _c, data: _d, headers: _h, query_string: _q, ...rest } = event.request;
    event.request = rest;
  }
  return event;
}

export function crashOptions(dsn: string): Sentry.BrowserOptions {
  return {
    dsn,
    environment: "production",
    release: CRASH_RELEASE,
    // No personal data by default: no user fields, cookies, headers, bodies or query parameters.
    dataCollection: { userInfo: false, cookies: false, httpHeaders: false, httpBodies: [], urlQueryParams: false },
    tracesSampleRate: 0,
    maxBreadcrumbs: 30,
    beforeBreadcrumb: keepBreadcrumb,
    beforeSend: stripReport,
    initialScope: { tags: { ...CRASH_TAGS } },
  };
}

export function setupCrashReports(dsn: string = buildConfig.crashDsn): boolean {
  if (!dsn) return false;
  Sentry.init(crashOptions(dsn));
  Sentry.setTags({ ...CRASH_TAGS });
  return true;
}
