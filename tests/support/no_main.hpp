// A main thread for tests that have none: what is posted runs at once, on the caller's thread.
#pragma once

#include <functional>

#include "commands/frame.hpp"

namespace testutil {

class NoMain : public launcher_lib::commands::MainThread {
  public:
    void post(std::function<void()> fn) override { fn(); }
    bool is_current() const override { return true; }
};

}  // namespace testutil
