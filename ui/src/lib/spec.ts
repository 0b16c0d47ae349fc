// The `Spec` the interface sends for an instance: `is_installed`, `install` and `launch` all take this form.
import type { Instance, Spec } from "./records";

export function specOf(instance: Instance): Spec {
  return {
    game: instance.game,
    loader: instance.loader === "vanilla" ? null : instance.loader,
    loader_version: instance.loader_version,
    name: instance.name,
  };
}
