#include "launch/game.hpp"

#include <sys/wait.h>
#include <unistd.h>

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

bool LineChannel::send(std::string line) {
    std::lock_guard lk(mu_);
    if (receiver_gone_) return false;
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
    cv_.wait(lk, [&] { return !queue_.empty() || senders_ <= 0; });
    if (queue_.empty()) return std::nullopt;
    std::string line = std::move(queue_.front());
    queue_.pop_front();
    return line;
}

void LineChannel::drop_receiver() {
    std::lock_guard lk(mu_);
    receiver_gone_ = true;
    queue_.clear();
}

void read_lines(int fd, LineChannel& channel) {
    auto send = [&](std::string_view raw) {
        if (raw.ends_with('\r')) raw.remove_suffix(1);
        return channel.send(utf8::valid(raw) ? std::string(raw) : utf8::lossy(raw));
    };
    std::string pending;
    char buf[8192];
    bool open = true;
    while (open) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, size_t(n));
        size_t start = 0;
        for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
            if (!send(std::string_view(pending).substr(start, nl - start))) {
                open = false;
                break;
            }
        }
        pending.erase(0, start);
    }
    if (open && !pending.empty()) send(pending);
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
}

void start_forwarder(std::shared_ptr<LineChannel> channel, std::shared_ptr<commands::EventSink> events) {
    std::thread([channel = std::move(channel), events = std::move(events)] {
        forward_lines(*channel, events.get());
    }).detach();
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
                slot.child.reset();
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
                                const std::vector<std::pair<std::string, std::string>>& env) {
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
    auto child = with_context([&] { return fmt::format("spawning {}", path_text(java)); },
                              [&] { return runtime::ChildProcess::spawn(opts); });

    SpawnedGame game{child, std::make_shared<launch::LineChannel>(2)};
    for (int fd : {child->take_stdout(), child->take_stderr()}) {
        std::thread([fd, lines = game.lines] { launch::read_lines(fd, *lines); }).detach();
    }
    return game;
}

}  // namespace launcher_lib::install
