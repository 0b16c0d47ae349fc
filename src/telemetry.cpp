#include "telemetry.hpp"

namespace launcher_lib::telemetry {

// The compiled-in report address is empty in this build: reporting is off.
std::unique_ptr<Guard> init() { return nullptr; }

}  // namespace launcher_lib::telemetry
