#include "shell/backlog.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace launcher_lib::shell {

bool EventBacklog::enter(bool may_wait) {
    std::unique_lock lk(mu_);
    bool in_time = true;
    if (may_wait && !stalled_ && held_ >= max_) {
        in_time = cv_.wait_for(lk, stall_limit_, [&] { return held_ < max_ || stalled_; });
        if (!in_time) {
            stalled_ = true;
            spdlog::warn("the page took no event for {} ms; events are sent on without waiting for it",
                         stall_limit_.count());
        }
    }
    ++held_;
    peak_ = std::max(peak_, held_);
    return in_time;
}

void EventBacklog::leave() {
    std::lock_guard lk(mu_);
    if (held_ > 0) --held_;
    stalled_ = false;
    cv_.notify_all();
}

size_t EventBacklog::held() {
    std::lock_guard lk(mu_);
    return held_;
}

size_t EventBacklog::peak() {
    std::lock_guard lk(mu_);
    return peak_;
}

bool EventBacklog::stalled() {
    std::lock_guard lk(mu_);
    return stalled_;
}

}  // namespace launcher_lib::shell
