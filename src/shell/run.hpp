// Process start-up: crash reporting, the shell and its plug-ins, the shared state, the event loop.
#pragma once

namespace launcher_lib {

// Runs start-up and the event loop; ends the process when the last window has closed.
void run();

}  // namespace launcher_lib
