#include "launch/game.hpp"

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "app.hpp"
#include "base/error.hpp"
#include "base/utf8.hpp"
#include "commands/frame.hpp"
#include "commands/records.hpp"
#include "core/instances.hpp"

namespace fs = std::filesystem;

namespace launcher_lib::launch {

std::string not_ready_label(const Spec& spec) {
    if (spec.name) return instances::dir_name(*spec.name);
    if (!spec.loader) return spec.game;
    return fmt::format("{}-{}", spec.game, *spec.loader);
}

std::string dropped_notice(uint64_t lines, uint64_t bytes) {
    return fmt::format(
        "[Nuvra Launcher] {} lines ({} bytes) of game output dropped: the game wrote faster than the "
        "log could show",
        lines, bytes);
}

bool LineChannel::send(std::string line) {
    std::lock_guard lk(mu_);
    if (receiver_gone_) return false;
    const size_t need = cost(line);
    auto drop = [&](size_t bytes) {
        ++dropped_lines_;
        dropped_bytes_ += bytes;
    };
    if (need > max_) {
        drop(line.size());
        return true;
    }
    while (held_ + need > max_ && !queue_.empty()) {
        held_ -= cost(queue_.front());
        drop(queue_.front().size());
        queue_.pop_front();
    }
    held_ += need;
    peak_ = std::max(peak_, held_);
    queue_.push_back(std::move(line));
    cv_.notify_one();
    return true;
}

void LineChannel::drop_sender() {
    std::lock_guard lk(mu_);
    --senders_;
    cv_.notify_all();
}

std::optional<std::string> LineChannel::recv() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !queue_.empty() || dropped_lines_ > 0 || senders_ <= 0; });
    // Whatever was dropped came after every line taken so far and before every line still waiting.
    if (dropped_lines_ > 0) {
        std::string notice = dropped_notice(dropped_lines_, dropped_bytes_);
        dropped_lines_ = dropped_bytes_ = 0;
        return notice;
    }
    if (queue_.empty()) return std::nullopt;
    std::string line = std::move(queue_.front());
    queue_.pop_front();
    held_ -= cost(line);
    return line;
}

void LineChannel::drop_receiver() {
    std::lock_guard lk(mu_);
    receiver_gone_ = true;
    std::deque<std::string>().swap(queue_);
    held_ = 0;
}

size_t LineChannel::held() {
    std::lock_guard lk(mu_);
    return held_;
}

size_t LineChannel::peak() {
    std::lock_guard lk(mu_);
    return peak_;
}

namespace {

// Where to cut `line` at most `max` bytes in: not inside a UTF-8 character when its start is near.
size_t cut_point(std::string_view line, size_t max) {
    size_t cut = max;
    for (size_t back = 0; back < 3 && cut > 1 && (uint8_t(line[cut]) & 0xC0) == 0x80; ++back) --cut;
    return (uint8_t(line[cut]) & 0xC0) == 0xC0 ? cut : max;
}

}  // namespace

bool LineCutter::feed(std::string_view bytes, const std::function<bool(std::string_view)>& emit) {
    while (!bytes.empty()) {
        size_t nl = bytes.find('\n');
        if (skipping_) {
            // The rest of a cut line: nothing of it is kept.
            if (nl == std::string_view::npos) return true;
            bytes.remove_prefix(nl + 1);
            skipping_ = false;
            continue;
        }
        // Only the new bytes are searched: what is pending holds no line end.
        std::string_view head = bytes.substr(0, nl);
        // A "\r" before the line end is not the line's; one at the end of the bytes may be, once
        // the next read shows what follows it.
        size_t length = pending_.size() + head.size();
        if (length > 0 && (head.empty() ? pending_ : head).back() == '\r') --length;
        if (length > max_) {
            // Too long: what fits before the mark goes out with it, and one byte more shows whether
            // the cut would split a character.
            const size_t keep = max_ - kCutMark.size();
            size_t taken = pending_.size() > keep ? 0 : keep + 1 - pending_.size();
            pending_.append(head.substr(0, taken));
            bytes.remove_prefix(taken);
            pending_.resize(cut_point(pending_, keep));
            pending_.append(kCutMark);
            bool open = emit(pending_);
            std::string().swap(pending_);
            skipping_ = true;
            if (!open) return false;
            continue;
        }
        if (nl == std::string_view::npos) {
            pending_.append(bytes);
            return true;
        }
        std::string_view line = head;
        if (!pending_.empty()) {
            pending_.append(head);
            line = pending_;
        }
        if (line.ends_with('\r')) line.remove_suffix(1);
        bool open = emit(line);
        pending_.clear();
        bytes.remove_prefix(nl + 1);
        if (!open) return false;
    }
    return true;
}

std::optional<std::string> LineCutter::finish() {
    skipping_ = false;
    if (pending_.empty()) return std::nullopt;
    std::string last = std::move(pending_);
    pending_.clear();
    if (last.ends_with('\r')) last.pop_back();
    return last;
}

void read_lines(int fd, LineChannel& channel, size_t max_line) {
    const std::function<bool(std::string_view)> send = [&](std::string_view raw) {
        return channel.send(utf8::valid(raw) ? std::string(raw) : utf8::lossy(raw));
    };
    LineCutter cutter(max_line);
    char buf[8192];
    bool open = true;
    while (open) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        open = cutter.feed(std::string_view(buf, size_t(n)), send);
    }
    if (open) {
        if (auto last = cutter.finish()) send(*last);
    }
    ::close(fd);
    channel.drop_sender();
}

void forward_lines(LineChannel& channel, commands::EventSink* events) {
    while (auto line = channel.recv()) {
        try {
            commands::emit(events, "game:log", *line);
        } catch (...) {
            // A listener that cannot take the line loses it; the game goes on.
        }
    }
    channel.drop_receiver();
    give_back_memory();
}

void give_back_memory() {
    // What a chatty game's lines took on their way is free now, but the allocator keeps freed heap
    // for reuse and the process would go on holding its peak: hand it back to the system.
    malloc_trim(0);
}

namespace {

struct Forwarders {
    std::mutex mu;
    std::condition_variable done;
    int running = 0;
};

Forwarders& forwarders() {
    static Forwarders* f = new Forwarders;  // never destroyed: detached threads may outlive main
    return *f;
}

}  // namespace

void start_forwarder(std::shared_ptr<LineChannel> channel, std::shared_ptr<commands::EventSink> events) {
    auto& f = forwarders();
    {
        std::lock_guard lk(f.mu);
        ++f.running;
    }
    std::thread([channel = std::move(channel), events = std::move(events), &f] {
        forward_lines(*channel, events.get());
        std::lock_guard lk(f.mu);
        --f.running;
        f.done.notify_all();
    }).detach();
}

bool wait_for_forwarders(std::chrono::milliseconds limit) {
    auto& f = forwarders();
    std::unique_lock lk(f.mu);
    return f.done.wait_for(lk, limit, [&] { return f.running == 0; });
}

int watch_exit(commands::GameSlot& slot, const std::shared_ptr<runtime::ChildProcess>& child,
               std::chrono::milliseconds every) {
    for (;;) {
        {
            std::lock_guard lk(slot.lock);
            // Stopped, or reaped by a later launch: this game's end is no longer ours to read.
            if (slot.child != child) return -1;
            std::optional<int> code;
            try {
                if (auto status = child->try_wait()) code = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
            } catch (const Error&) {
                code = -1;  // its status cannot be read: the process is left alone and the slot freed
            }
            if (code) {
                slot.clear();
                return *code;
            }
        }
        std::this_thread::sleep_for(every);
    }
}

void start_watcher(std::shared_ptr<commands::GameSlot> slot, std::shared_ptr<runtime::ChildProcess> child,
                   std::shared_ptr<commands::EventSink> events) {
    std::thread([slot = std::move(slot), child = std::move(child), events = std::move(events)]() mutable {
        int code = watch_exit(*slot, child);
        child.reset();
        try {
            commands::emit(events.get(), "game:exit", code);
        } catch (...) {
        }
    }).detach();
}

}  // namespace launcher_lib::launch

namespace launcher_lib::install {

SpawnedGame spawn_game_with_env(const fs::path& java, const std::vector<std::string>& args, const fs::path& dir,
                                const std::vector<std::pair<std::string, std::string>>& env, size_t max_queued,
                                int held) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        throw Error(
            fmt::format("the instance directory {} does not exist; install it before launching", path_text(dir)));
    }
    runtime::ChildProcess::Options opts;
    opts.argv.reserve(args.size() + 1);
    opts.argv.push_back(java.string());
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.cwd = dir.string();
    opts.env = env;
    opts.pipe_stdout = true;
    opts.pipe_stderr = true;
    opts.pass_fd = held;
    auto child = with_context([&] { return fmt::format("spawning {}", path_text(java)); },
                              [&] { return runtime::ChildProcess::spawn(opts); });

    SpawnedGame game{child, std::make_shared<launch::LineChannel>(2, max_queued)};
    for (int fd : {child->take_stdout(), child->take_stderr()}) {
        std::thread([fd, lines = game.lines] { launch::read_lines(fd, *lines); }).detach();
    }
    return game;
}

}  // namespace launcher_lib::install
