// The two usage events of the interface, sent through the native sender in the background.
import { ApiClient } from "./api";

export function trackAppStart(): void {
  void ApiClient.trackEvent("app_start", { language: document.documentElement.lang || "en" });
}

export function trackServerJoin(loader: string, game: string): void {
  void ApiClient.trackEvent("server_join", { loader, game });
}
