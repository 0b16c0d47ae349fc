// The one owner of an open file descriptor.
#pragma once

#include <unistd.h>

#include <utility>

namespace launcher_lib {

// Holds a descriptor (or -1, none) and closes it when it goes. Moving hands the descriptor on, so
// it is closed once, by its last holder.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const noexcept { return fd_; }
    // Gives the descriptor up without closing it.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes what is held and holds `fd` instead.
    void reset(int fd = -1) noexcept {
        if (int old = std::exchange(fd_, fd); old >= 0) ::close(old);
    }
    // Closes now and answers what the system did (0, or -1 with errno set): for a file just
    // written, whose close may be the first to report a failed write.
    int close() noexcept { return ::close(release()); }

  private:
    int fd_ = -1;
};

}  // namespace launcher_lib
