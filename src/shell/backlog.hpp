// Events handed to the page and not yet taken by it, held to a bound in events and in bytes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>

namespace launcher_lib::shell {

// How many events, and how many bytes of them, may wait for the page at once, and how long a sender
// waits for room before the page counts as stalled.
inline constexpr size_t kMaxEventsWaiting = 1024;
inline constexpr size_t kMaxEventBytesWaiting = size_t(4) << 20;
inline constexpr std::chrono::milliseconds kEventStallLimit{5'000};

struct BacklogLimits {
    size_t events = kMaxEventsWaiting;
    size_t bytes = kMaxEventBytesWaiting;
    std::chrono::milliseconds stall = kEventStallLimit;
};

// A thread that sends faster than the page takes waits for room, so that what waits is held by the
// sender (a game's output in its own bounded queue) instead of piling up in the main loop and in the
// web view's messages. An event larger than the whole byte bound goes in once nothing else waits.
// Events sent from the main thread never wait (they are counted all the same).
// A page that takes nothing for the stall limit counts as stalled: senders then go on without
// waiting until it takes an event again, so no sender waits more than the limit for a page that is
// gone or hung.
// Once what waited is out, the heap the events took is given back to the system, so a burst (a
// chatty game) leaves nothing resident behind it.
class EventBacklog {
  public:
    explicit EventBacklog(BacklogLimits limits = {});

    // What one event costs while it waits: its name and payload, and the copies' overhead.
    static size_t cost(std::string_view name, std::string_view payload) { return name.size() + payload.size() + 256; }

    // Counts one event of `bytes` in, after waiting for room when `may_wait`; false when the wait
    // ran out.
    bool enter(size_t bytes, bool may_wait);
    // One event of `bytes` taken by the page (or given up).
    void leave(size_t bytes);

    size_t held();
    size_t held_bytes();
    size_t peak();
    size_t peak_bytes();
    // Senders waiting for room now.
    size_t waiting();
    bool stalled();

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    const BacklogLimits limits_;
    size_t held_ = 0;
    size_t held_bytes_ = 0;
    size_t peak_ = 0;
    size_t peak_bytes_ = 0;
    size_t waiting_ = 0;
    size_t since_given_back_ = 0;  // bytes that went through since the heap was last given back
    bool stalled_ = false;
};

// One event's place in the backlog, given back when the last copy goes.
class BacklogTicket {
  public:
    BacklogTicket(std::shared_ptr<EventBacklog> backlog, size_t bytes) : backlog_(std::move(backlog)), bytes_(bytes) {}
    ~BacklogTicket() {
        if (backlog_) backlog_->leave(bytes_);
    }
    BacklogTicket(const BacklogTicket&) = delete;
    BacklogTicket& operator=(const BacklogTicket&) = delete;

  private:
    std::shared_ptr<EventBacklog> backlog_;
    size_t bytes_;
};

}  // namespace launcher_lib::shell
