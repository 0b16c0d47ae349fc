// A mutex that remembers a holder leaving by an error, and tells every later taker.
#pragma once

#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "base/error.hpp"

namespace launcher_lib {

template <class T>
class Poisonable {
public:
    class Guard {
    public:
        Guard(Poisonable& owner) : owner_(&owner), lock_(owner.mutex_), uncaught_(std::uncaught_exceptions()) {}
        Guard(Guard&& other) noexcept = default;
        ~Guard() {
            // Leaving while an exception unwinds the holder: the value may be half-changed.
            if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > uncaught_) owner_->poisoned_ = true;
        }
        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }
        // Marks the value poisoned on purpose (a holder that failed without throwing through the guard).
        void poison() { owner_->poisoned_ = true; }

    private:
        Poisonable* owner_;
        std::unique_lock<std::mutex> lock_;
        int uncaught_;
    };

    Poisonable(std::string poisoned_message, T value)
        : message_(std::move(poisoned_message)), value_(std::move(value)) {}

    // Takes the lock; fails with the poisoned message when an earlier holder left by an error.
    Guard lock() {
        Guard g(*this);
        if (poisoned_) throw Error(message_);
        return g;
    }
    bool poisoned() const { return poisoned_; }

private:
    std::string message_;
    std::mutex mutex_;
    bool poisoned_ = false;
    T value_;
};

}  // namespace launcher_lib
