// The game as a child process: its output lines and its end, as events for the interface.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/runtime.hpp"
#include "core/spec.hpp"

namespace launcher_lib::commands {
class EventSink;
struct GameSlot;
}  // namespace launcher_lib::commands

namespace launcher_lib::launch {

// What the not-installed message calls an instance: the directory name of its name, else its game
// version, else "{game}-{loader}".
std::string not_ready_label(const Spec& spec);

// What the output lines waiting for the forwarder may hold, in bytes (each line its length and a
// fixed overhead): a game writing faster than the page takes lines costs no more than this.
inline constexpr size_t kMaxQueuedOutput = size_t(16) << 20;

// A queue of output lines held to `max_bytes`: several senders (one per stream reader), one
// receiver. Senders never wait, so the game is never blocked: a line that does not fit pushes out
// the oldest lines waiting (the newest output, a crash report at the end among it, is what the
// user needs), and the receiver then gets one line saying how many were dropped, in their place.
// It closes for the receiver once every sender is gone, and for the senders once the receiver is.
class LineChannel {
  public:
    explicit LineChannel(int senders, size_t max_bytes = kMaxQueuedOutput) : senders_(senders), max_(max_bytes) {}
    // False once the receiver is gone.
    bool send(std::string line);
    void drop_sender();
    // The next line; none once the queue is empty and every sender is gone.
    std::optional<std::string> recv();
    void drop_receiver();

    // What a line costs while it waits.
    static size_t cost(const std::string& line) { return line.size() + 64; }
    // Bytes held by the waiting lines now, and the most they ever held.
    size_t held();
    size_t peak();

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> queue_;
    int senders_;
    bool receiver_gone_ = false;
    size_t max_;
    size_t held_ = 0;
    size_t peak_ = 0;
    uint64_t dropped_lines_ = 0;  // since the receiver last heard of a drop
    uint64_t dropped_bytes_ = 0;
};

// The line the receiver gets in place of lines dropped from a full queue.
std::string dropped_notice(uint64_t lines, uint64_t bytes);

// The longest line the interface gets, in bytes, its cut mark included: far more than a console
// line shows. The game's own log file keeps its lines whole.
inline constexpr size_t kMaxLine = size_t(8) << 10;
// What ends a line cut for the interface.
inline constexpr std::string_view kCutMark = " \xE2\x80\xA6 [line cut]";  // " … [line cut]"

// Cuts a byte stream into lines: at "\n", with one "\r" before it removed. A line longer than the
// limit is cut (moved back to the start of a UTF-8 character it would split) so that with the cut
// mark after it it takes the limit, and the rest of it is skipped up to its line end, so no more
// than about the limit is ever held. Each byte is looked at once.
class LineCutter {
  public:
    explicit LineCutter(size_t max_line = kMaxLine) : max_(std::max(max_line, kCutMark.size() + 1)) {}
    // Calls `emit` with each line the bytes complete; stops early (answering false) once it does.
    bool feed(std::string_view bytes, const std::function<bool(std::string_view)>& emit);
    // The last unterminated piece, if any.
    std::optional<std::string> finish();

  private:
    size_t max_;
    std::string pending_;    // the start of the current line
    bool skipping_ = false;  // the current line was cut: its rest goes up to its line end
};

// Reads `fd` (which it owns and closes) through an 8192-byte buffer and sends each line of a
// LineCutter with `max_line`: the last unterminated piece still a line, empty lines kept, invalid
// UTF-8 repaired with U+FFFD. Ends with the stream, a failed read or a gone receiver, and then drops
// its sender. Runs on the calling thread.
void read_lines(int fd, LineChannel& channel, size_t max_line = kMaxLine);

// Sends every line of the channel as "game:log" until it closes, then gives the memory its lines
// took back to the system. Runs on the calling thread.
void forward_lines(LineChannel& channel, commands::EventSink* events);
// Returns the heap the process no longer uses to the system.
void give_back_memory();
void start_forwarder(std::shared_ptr<LineChannel> channel, std::shared_ptr<commands::EventSink> events);
// Waits up to `limit` until every forwarder `start_forwarder` began in this process has sent its last
// line; false when the time ran out first. "game:exit" can come before a game's last lines, so a
// caller that leaves on it waits here for them.
bool wait_for_forwarders(std::chrono::milliseconds limit);

// Watches `child` in the slot: a look at once, then every 500 ms with the lock released in between.
// When the child ended it empties the slot (its hold on the instance with it) and answers its exit
// status (0..255), or -1 for a signal or a status that cannot be asked; when the slot no longer
// holds this child, -1 (the slot is left as it is). Runs on the calling thread; `start_watcher` runs
// it on a thread of its own and sends the code as "game:exit".
int watch_exit(commands::GameSlot& slot, const std::shared_ptr<runtime::ChildProcess>& child,
               std::chrono::milliseconds every = std::chrono::milliseconds(500));
void start_watcher(std::shared_ptr<commands::GameSlot> slot, std::shared_ptr<runtime::ChildProcess> child,
                   std::shared_ptr<commands::EventSink> events);

}  // namespace launcher_lib::launch

namespace launcher_lib::install {

struct SpawnedGame {
    std::shared_ptr<runtime::ChildProcess> child;
    std::shared_ptr<launch::LineChannel> lines;
};

// Starts the game from its argument vector (no shell) in `dir`, with `env` replacing inherited
// variables of the same names and the launcher's standard input; a reader thread per output stream
// feeds the returned channel. Fails with "the instance directory {} does not exist; install it
// before launching" before anything starts, or "spawning {java}" over the system's error.
// `max_queued` bounds the lines waiting in the channel (see LineChannel). `held`, when not -1, is a
// descriptor the game keeps open for as long as it runs (its only one of the launcher's past
// standard error, at runtime::ChildProcess::kPassedFd): a lock that lasts as long as the game.
SpawnedGame spawn_game_with_env(const std::filesystem::path& java, const std::vector<std::string>& args,
                                const std::filesystem::path& dir,
                                const std::vector<std::pair<std::string, std::string>>& env,
                                size_t max_queued = launch::kMaxQueuedOutput, int held = -1);

}  // namespace launcher_lib::install
