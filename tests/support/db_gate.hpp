// Holds an application's database lock from a thread of its own, so that what needs it (a store
// commit, a journal write) waits while a test looks at what happens meanwhile. Released when told,
// or at the latest at a generous deadline, so a test that never tells it still ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/db.hpp"

namespace testutil {

class DbGate {
  public:
    explicit DbGate(launcher_lib::db::Shared db, std::chrono::milliseconds limit = std::chrono::seconds(60))
        : db_(std::move(db)), limit_(limit) {}
    ~DbGate() {
        open();
        if (thread_.joinable()) thread_.join();
    }
    DbGate(const DbGate&) = delete;
    DbGate& operator=(const DbGate&) = delete;

    // Takes the lock (once); answers when it is held, false when that took past the deadline.
    bool close() {
        std::unique_lock lk(mu_);
        if (!thread_.joinable()) {
            thread_ = std::thread([this] {
                auto guard = db_->lock();
                std::unique_lock lk(mu_);
                held_ = true;
                cv_.notify_all();
                cv_.wait_for(lk, limit_, [&] { return opened_; });
                held_ = false;
            });
        }
        return cv_.wait_for(lk, limit_, [&] { return held_ || opened_; }) && held_;
    }
    // Lets the lock go.
    void open() {
        std::lock_guard lk(mu_);
        opened_ = true;
        cv_.notify_all();
    }

  private:
    launcher_lib::db::Shared db_;
    std::chrono::milliseconds limit_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool held_ = false;
    bool opened_ = false;
    std::thread thread_;
};

}  // namespace testutil
