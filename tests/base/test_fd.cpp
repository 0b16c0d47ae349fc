#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "base/fd.hpp"

using launcher_lib::Fd;

namespace {

// A pipe whose write end the holder under test owns: the read end tells, without guessing at
// descriptor numbers the system may hand out again, whether that end is still open.
struct Pipe {
    int read_end = -1;
    int write_end = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) ADD_FAILURE() << "pipe2";
        read_end = fds[0];
        write_end = fds[1];
    }
    ~Pipe() { ::close(read_end); }
    bool write_end_open() const {
        char c;
        ssize_t n = ::read(read_end, &c, 1);
        return n < 0 && errno == EAGAIN;
    }
};

}  // namespace

TEST(Fd, ClosesOnceByItsLastHolder) {
    {
        Pipe p;
        std::optional<Fd> moved;
        {
            Fd first(p.write_end);
            moved.emplace(std::move(first));
            EXPECT_EQ(first.get(), -1);
        }
        EXPECT_TRUE(p.write_end_open()) << "a moved-from holder closed what it handed on";
        Fd assigned;
        assigned = std::move(*moved);
        moved.reset();
        EXPECT_TRUE(p.write_end_open());
        EXPECT_EQ(assigned.get(), p.write_end);
        assigned = std::move(assigned);
        EXPECT_TRUE(p.write_end_open()) << "a self-move closed the descriptor";
        assigned.reset();
        EXPECT_FALSE(p.write_end_open());
        EXPECT_EQ(assigned.get(), -1);
    }
    {
        Pipe old_one, new_one;
        Fd holder(old_one.write_end);
        holder = Fd(new_one.write_end);
        EXPECT_FALSE(old_one.write_end_open()) << "the descriptor replaced by a move stayed open";
        EXPECT_TRUE(new_one.write_end_open());
        holder.reset(::fcntl(new_one.write_end, F_DUPFD_CLOEXEC, 0));
        EXPECT_TRUE(new_one.write_end_open());  // the copy still holds the pipe
        holder.reset();
        EXPECT_FALSE(new_one.write_end_open());
    }
    {
        Pipe p;
        Fd holder(p.write_end);
        EXPECT_EQ(holder.close(), 0);
        EXPECT_FALSE(p.write_end_open());
        EXPECT_EQ(holder.get(), -1);  // nothing left for the destructor to close
    }
}

TEST(Fd, ReleaseGivesUpOwnership) {
    Pipe p;
    int raw;
    {
        Fd holder(p.write_end);
        raw = holder.release();
        EXPECT_EQ(holder.get(), -1);
    }
    EXPECT_EQ(raw, p.write_end);
    EXPECT_TRUE(p.write_end_open());
    ::close(raw);
    EXPECT_FALSE(p.write_end_open());
}
