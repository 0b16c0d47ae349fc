// The crash-report client of the interface plugs in here: start-up calls `setupCrashReports` after the
// dictionaries and before mounting, and the error boundary hands rendering failures to
// `reportRenderError`. Until the client exists both do nothing.
import type { ErrorInfo } from "react";

export function setupCrashReports(): void {}

export function reportRenderError(_error: unknown, _info: ErrorInfo): void {}
