/*
 * Counts events waiting for the page under one mutex. enter adds one, blocking the sender for room
 * up to the stall limit unless the page is already stalled; leave removes one, clears the stall,
 * wakes waiters and, once the backlog empties after a burst, gives heap memory back.
 */
#include "shell/backlog.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "launch/game.hpp"

namespace launcher_lib::shell {

namespace {
// What has to go through before a drained backlog gives the heap back: a burst, not every event.
constexpr size_t kGiveBackAfter = size_t(1) << 20;
}  // namespace

EventBacklog::EventBacklog(BacklogLimits limits) : limits_(limits) {}

bool EventBacklog::enter(size_t bytes, bool may_wait) {
    std::unique_lock lk(mu_);
    // At least one event is always allowed, so an events limit of 0 does not make every sender
    // wait out the stall.
    const size_t max_events = std::max<size_t>(limits_.events, 1);
    auto room = [&] { return held_ < max_events && (held_ == 0 || held_bytes_ + bytes <= limits_.bytes); };
    bool in_time = true;
    if (may_wait && !stalled_ && !room()) {
        ++waiting_;
        in_time = cv_.wait_for(lk, limits_.stall, [&] { return room() || stalled_; });
        --waiting_;
        if (!in_time) {
            stalled_ = true;
            spdlog::warn("the page took no event for {} ms; events are sent on without waiting for it",
                         limits_.stall.count());
        }
    }
    // The event is counted even when the wait ran out, so held_ can pass the bounds while the page
    // is stalled.
    ++held_;
    held_bytes_ += bytes;
    since_given_back_ += bytes;
    peak_ = std::max(peak_, held_);
    peak_bytes_ = std::max(peak_bytes_, held_bytes_);
    return in_time;
}

void EventBacklog::leave(size_t bytes) {
    bool give_back = false;
    {
        std::lock_guard lk(mu_);
        if (held_ > 0) --held_;
        // Saturating, so a leave without a matching enter cannot wrap the byte count below zero.
        held_bytes_ -= std::min(held_bytes_, bytes);
        stalled_ = false;
        if (held_ == 0 && since_given_back_ >= kGiveBackAfter) {
            since_given_back_ = 0;
            give_back = true;
        }
        cv_.notify_all();
    }
    // Called outside the lock so senders are not held up while memory is returned.
    if (give_back) launch::give_back_memory();
}

size_t EventBacklog::held() {
    std::lock_guard lk(mu_);
    return held_;
}

size_t EventBacklog::held_bytes() {
    std::lock_guard lk(mu_);
    return held_bytes_;
}

size_t EventBacklog::peak() {
    std::lock_guard lk(mu_);
    return peak_;
}

size_t EventBacklog::peak_bytes() {
    std::lock_guard lk(mu_);
    return peak_bytes_;
}

size_t EventBacklog::waiting() {
    std::lock_guard lk(mu_);
    return waiting_;
}

bool EventBacklog::stalled() {
    std::lock_guard lk(mu_);
    return stalled_;
}

}  // namespace launcher_lib::shell
