// Process start-up: crash reporting, the shell and its plug-ins, the shared state, the event loop.
#pragma once

namespace launcher_lib {

struct RunOptions {
    // The updater's endpoint, key, CA file and target may come from the environment (test builds only).
    bool update_env_overrides = false;
};

// Runs start-up and the event loop; ends the process when the last window has closed.
void run(const RunOptions& options = {});

}  // namespace launcher_lib
