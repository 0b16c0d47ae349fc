// Events handed to the page and not yet taken by it, held to a bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace launcher_lib::shell {

// How many events may wait for the page at once, and how long a sender waits for room before the
// page counts as stalled.
inline constexpr size_t kMaxEventsWaiting = 1024;
inline constexpr std::chrono::milliseconds kEventStallLimit{5'000};

// A thread that sends faster than the page takes waits for room, so that what waits is held by the
// sender (a game's output in its own bounded queue) instead of piling up in the main loop and in the
// web view's messages. Events sent from the main thread never wait (they are counted all the same).
// A page that takes nothing for the stall limit counts as stalled: senders then go on without
// waiting until it takes an event again, so no sender waits more than the limit for a page that is
// gone or hung.
class EventBacklog {
  public:
    explicit EventBacklog(size_t max_events = kMaxEventsWaiting,
                          std::chrono::milliseconds stall_limit = kEventStallLimit)
        : max_(max_events == 0 ? 1 : max_events), stall_limit_(stall_limit) {}

    // Counts one event in, after waiting for room when `may_wait`; false when the wait ran out.
    bool enter(bool may_wait);
    // One event taken by the page (or given up).
    void leave();

    size_t held();
    size_t peak();
    bool stalled();

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    const size_t max_;
    const std::chrono::milliseconds stall_limit_;
    size_t held_ = 0;
    size_t peak_ = 0;
    bool stalled_ = false;
};

// One event's place in the backlog, given back when the last copy goes.
class BacklogTicket {
  public:
    explicit BacklogTicket(std::shared_ptr<EventBacklog> backlog) : backlog_(std::move(backlog)) {}
    ~BacklogTicket() {
        if (backlog_) backlog_->leave();
    }
    BacklogTicket(const BacklogTicket&) = delete;
    BacklogTicket& operator=(const BacklogTicket&) = delete;

  private:
    std::shared_ptr<EventBacklog> backlog_;
};

}  // namespace launcher_lib::shell
