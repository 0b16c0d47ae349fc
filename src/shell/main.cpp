/*
 * Starts the launcher. Builds that define NUVRA_PROBE also let environment variables override the
 * updater's settings.
 */
#include "shell/run.hpp"

namespace launcher {

int main() {
#ifdef NUVRA_PROBE
    launcher_lib::run({.update_env_overrides = true});
#else
    launcher_lib::run();
#endif
    return 0;
}

}  // namespace launcher

int main() { return launcher::main(); }
