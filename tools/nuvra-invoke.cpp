// Headless driver: runs one command through the launcher's dispatcher and state, without a window.
//
//   nuvra-invoke [--root DIR] [--mirror BASE]... [--until EVENT] [--wait-limit MS] COMMAND ['JSON-ARGS']
//   nuvra-invoke --table
//
// Prints the JSON answer on stdout (nothing else goes there) and exits 0, or the error text on stderr
// and exits 1. Events are printed on stderr as "event NAME PAYLOAD", one a line; opened targets as
// "open TARGET"; log records as "log LEVEL MESSAGE". With --until, a command that answered stays until
// the event EVENT has been printed (a launch until "game:exit") and every game output line forwarded
// by then has been printed too (waiting at most 10 s for a game's streams to close), then leaves
// with the command's status. --wait-limit bounds every wait on another launcher process (a store
// file it writes, stalled, an instance it installs or deletes, and a Java runtime it lays out) at MS
// milliseconds instead of the defaults.
//
// A plain-http --mirror on this machine (a test mirror) is trusted like an https one for files that
// have no published hash; any other plain-http mirror is not.
#include <glib.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <iostream>
#include <mutex>

#include "app.hpp"
#include "base/json.hpp"
#include "commands/dispatch.hpp"
#include "commands/table.hpp"
#include "download/fetch.hpp"
#include "launch/game.hpp"

using namespace launcher_lib;

namespace {

std::mutex out_mu;

void print_err(const std::string& line) {
    std::lock_guard lk(out_mu);
    std::cerr << line << std::endl;
}

// Log records go to standard error, line by line among the events, never to standard output.
class StderrLog : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const auto level = spdlog::level::to_string_view(msg.level);
        print_err(fmt::format("log {} {}", std::string_view(level.data(), level.size()),
                              std::string_view(msg.payload.data(), msg.payload.size())));
    }
    void flush_() override {}
};

class StderrEvents : public commands::EventSink {
public:
    // Called after the event `until` was printed.
    std::string until;
    std::function<void()> on_until;
    void emit(std::string_view name, std::string payload) override {
        print_err(fmt::format("event {} {}", name, payload));
        if (on_until && name == until) on_until();
    }
};

class RecordingOpener : public commands::Opener {
public:
    void open(const std::string& target) override { print_err("open " + target); }
};

class LoopThread : public commands::MainThread {
public:
    void post(std::function<void()> fn) override {
        auto* boxed = new std::function<void()>(std::move(fn));
        // Always queued, never run in place: the first post happens before the loop runs.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
                (*static_cast<std::function<void()>*>(p))();
                return G_SOURCE_REMOVE;
            },
            boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    }
    bool is_current() const override { return g_main_context_is_owner(g_main_context_default()); }
};

// How long, after the awaited event, the game's streams may stay open (a process it left behind
// can hold them) before the driver leaves without their last lines.
constexpr std::chrono::seconds kOutputDrain{10};

int usage() {
    std::cerr << "usage: nuvra-invoke [--root DIR] [--mirror BASE]... [--until EVENT] [--wait-limit MS] COMMAND "
                 "['JSON-ARGS'] | nuvra-invoke --table\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("nuvra-invoke", std::make_shared<StderrLog>()));
    std::optional<std::filesystem::path> root;
    std::vector<std::string> mirrors;
    std::vector<std::string> rest;
    std::optional<std::string> until;
    std::optional<std::chrono::milliseconds> wait_limit;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--root" && i + 1 < argc) {
            root = argv[++i];
        } else if (a == "--mirror" && i + 1 < argc) {
            mirrors.push_back(argv[++i]);
        } else if (a == "--until" && i + 1 < argc) {
            until = argv[++i];
        } else if (a == "--wait-limit" && i + 1 < argc) {
            std::string_view v = argv[++i];
            long long ms = 0;
            auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
            if (ec != std::errc() || end != v.data() + v.size() || ms < 0) return usage();
            wait_limit = std::chrono::milliseconds(ms);
        } else {
            rest.push_back(a);
        }
    }
    if (rest.size() == 1 && rest[0] == "--table") {
        // The command table as JSON: each row's name and argument keys, in table order.
        json::Value rows = json::Value::array();
        for (const auto& c : commands::table()) {
            json::Value keys = json::Value::array();
            for (const auto& a : c.args) keys.push_back(std::string(a.key));
            rows.push_back({{"name", std::string(c.name)}, {"args", keys}});
        }
        std::cout << json::dump(rows) << std::endl;
        return 0;
    }
    if (rest.empty() || rest.size() > 2) return usage();
    if (mirrors.empty()) mirrors = commands::builtin_mirrors();

    commands::Invocation inv;
    inv.name = rest[0];
    try {
        inv.args_text = rest.size() > 1 ? rest[1] : "{}";
        inv.args = json::parse(*inv.args_text);
    } catch (const Error& e) {
        std::cerr << "arguments are not JSON: " << e.text() << std::endl;
        return 2;
    }
    if (!inv.args->is_object()) inv.args.reset();  // anything but an object counts as a bytes payload

    auto main_thread = std::make_shared<LoopThread>();
    auto events = std::make_shared<StderrEvents>();
    commands::Dispatcher dispatcher({events, std::make_shared<RecordingOpener>(), main_thread});
    dispatcher.manage(commands::new_pending_sign_in());
    try {
        auto launcher = std::make_shared<commands::Launcher>();
        launcher->app = App::create(root ? *root : commands::data_root(std::nullopt), mirrors);
        for (std::string base : mirrors) {
            if (!fetch::loopback_http(base)) continue;
            while (base.ends_with('/')) base.pop_back();
            launcher->app->fetcher.options.trusted_http_origins.push_back(base);
        }
        if (wait_limit) {
            launcher->app->fetcher.options.writer_stall = *wait_limit;
            launcher->app->instance_wait = *wait_limit;
            launcher->app->runtime_wait = *wait_limit;
        }
        dispatcher.manage(launcher);
    } catch (const Error& e) {
        std::cerr << e.text() << std::endl;
        return 1;
    }

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    int status = 0;
    bool answered = false, seen = false;  // both only touched on the loop's thread
    auto maybe_quit = [&] {
        if (answered && (!until || seen || status != 0)) g_main_loop_quit(loop);
    };
    if (until) {
        events->until = *until;
        events->on_until = [&] {
            main_thread->post([&] {
                seen = true;
                maybe_quit();
            });
        };
    }
    inv.respond = [&](commands::Answer a) {
        main_thread->post([&, a] {
            if (a.ok) {
                std::lock_guard lk(out_mu);
                std::cout << a.text << std::endl;
            } else {
                print_err(a.text);
                status = 1;
            }
            answered = true;
            maybe_quit();
        });
    };
    main_thread->post([&] {
        std::string name = inv.name;
        auto respond = inv.respond;
        if (!dispatcher.dispatch(std::move(inv))) respond(commands::Answer::error(commands::not_found_text(name)));
    });
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    // The game's last lines can still be on their way when its end is announced.
    if (seen && !launch::wait_for_forwarders(kOutputDrain)) {
        spdlog::warn("the game's output was still open {} s after {}; leaving without the rest of it",
                     kOutputDrain.count(), *until);
    }
    std::fflush(stdout);
    // Detached tasks may still be running: leave without tearing down shared state under them.
    std::_Exit(status);
}
