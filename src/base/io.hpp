// The byte stream seam: archive entries, decompressors and the JSON reader meet here.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "base/error.hpp"

namespace launcher_lib::io {

// A source of bytes read front to back.
class ByteReader {
  public:
    virtual ~ByteReader() = default;
    // Fills up to n bytes of buf and returns how many; 0 only at the end of the stream.
    // A failure of the stream throws launcher_lib::Error with the stream's own message.
    virtual size_t read(char* buf, size_t n) = 0;
};

// Reads a buffer that the caller keeps alive.
class MemoryReader final : public ByteReader {
  public:
    explicit MemoryReader(std::string_view bytes) : rest_(bytes) {}
    size_t read(char* buf, size_t n) override {
        n = std::min(n, rest_.size());
        if (n) std::memcpy(buf, rest_.data(), n);
        rest_.remove_prefix(n);
        return n;
    }

  private:
    std::string_view rest_;
};

// Reads an open descriptor that the caller keeps open.
class FdReader final : public ByteReader {
  public:
    explicit FdReader(int fd) : fd_(fd) {}
    size_t read(char* buf, size_t n) override {
        for (;;) {
            ssize_t got = ::read(fd_, buf, n);
            if (got >= 0) return size_t(got);
            if (errno != EINTR) throw last_os_error();
        }
    }

  private:
    int fd_;
};

}  // namespace launcher_lib::io
