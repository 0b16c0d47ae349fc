// Crash reporting.
#pragma once

#include <memory>

namespace launcher_lib::telemetry {

// Held while the process runs; flushes pending reports when released.
class Guard {
public:
    virtual ~Guard() = default;
};

// Starts crash reporting from the compiled-in configuration; none when reporting is off.
std::unique_ptr<Guard> init();

}  // namespace launcher_lib::telemetry
