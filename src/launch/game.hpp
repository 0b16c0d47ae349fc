// The game as a child process: its output lines and its end, as events for the interface.
#pragma once

#include <condition_variable>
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

// An unbounded queue of output lines: several senders (one per stream reader), one receiver.
// It closes for the receiver once every sender is gone, and for the senders once the receiver is.
class LineChannel {
  public:
    explicit LineChannel(int senders) : senders_(senders) {}
    // False once the receiver is gone.
    bool send(std::string line);
    void drop_sender();
    // The next line; none once the queue is empty and every sender is gone.
    std::optional<std::string> recv();
    void drop_receiver();

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> queue_;
    int senders_;
    bool receiver_gone_ = false;
};

// The longest line sent whole; the rest of a longer one forms the next lines.
inline constexpr size_t kMaxLine = size_t(1) << 20;

// Cuts a byte stream into lines: at "\n", with one "\r" before it removed; a line longer than the
// limit is cut after that many bytes (moved back to the start of a UTF-8 character it would split),
// and the rest forms the next lines, so no more than about the limit is ever held. Each byte is
// looked at once.
class LineCutter {
  public:
    explicit LineCutter(size_t max_line = kMaxLine) : max_(max_line == 0 ? 1 : max_line) {}
    // Calls `emit` with each line the bytes complete; stops early (answering false) once it does.
    bool feed(std::string_view bytes, const std::function<bool(std::string_view)>& emit);
    // The last unterminated piece, if any.
    std::optional<std::string> finish();

  private:
    size_t max_;
    std::string pending_;  // the start of the current line
};

// Reads `fd` (which it owns and closes) through an 8192-byte buffer and sends each line of a
// LineCutter with `max_line`: the last unterminated piece still a line, empty lines kept, invalid
// UTF-8 repaired with U+FFFD. Ends with the stream, a failed read or a gone receiver, and then drops
// its sender. Runs on the calling thread.
void read_lines(int fd, LineChannel& channel, size_t max_line = kMaxLine);

// Sends every line of the channel as "game:log" until it closes. Runs on the calling thread.
void forward_lines(LineChannel& channel, commands::EventSink* events);
void start_forwarder(std::shared_ptr<LineChannel> channel, std::shared_ptr<commands::EventSink> events);
// Waits up to `limit` until every forwarder `start_forwarder` began in this process has sent its last
// line; false when the time ran out first. "game:exit" can come before a game's last lines, so a
// caller that leaves on it waits here for them.
bool wait_for_forwarders(std::chrono::milliseconds limit);

// Watches `child` in the slot: a look at once, then every 500 ms with the lock released in between.
// When the child ended it empties the slot and answers its exit status (0..255), or -1 for a signal
// or a status that cannot be asked; when the slot no longer holds this child, -1 (the slot is left
// as it is). Runs on the calling thread; `start_watcher` runs it on a thread of its own and sends
// the code as "game:exit".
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
SpawnedGame spawn_game_with_env(const std::filesystem::path& java, const std::vector<std::string>& args,
                                const std::filesystem::path& dir,
                                const std::vector<std::pair<std::string, std::string>>& env);

}  // namespace launcher_lib::install
