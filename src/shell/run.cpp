/*
 * Drives start-up: it silences logging, starts telemetry, gives the shell four plug-ins and its
 * hooks, builds the application context on a large dedicated stack and runs the shell's loop.
 * Every path ends in leave, which drops the telemetry guard, flushes stdout and stderr and calls
 * _Exit, so no destructors or atexit handlers run. A failure prints one "nuvra-launcher:" line to
 * stderr and exits with 101, while a normal end exits with 0.
 */
#include "shell/run.hpp"

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "app.hpp"
#include "base/error.hpp"
#include "base/runtime.hpp"
#include "commands/dispatch.hpp"
#include "core/files.hpp"
#include "core/telemetry.hpp"
#include "shell/context.hpp"
#include "shell/plugins.hpp"
#include "shell/webshell.hpp"

namespace launcher_lib {

namespace {

// That is 8 * 1024 * 1024 = 8388608 bytes for the thread that builds the context.
constexpr size_t kContextStack = 8 * 1024 * 1024;

[[noreturn]] void leave(std::unique_ptr<telemetry::Guard>& guard, int status) {
    // Releasing the guard flushes pending crash reports. Tasks may still be running on the executor:
    // leave without tearing shared state down under them.
    guard.reset();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

// The message is prefixed with the program name.
[[noreturn]] void fatal(std::unique_ptr<telemetry::Guard>& guard, const std::string& message) {
    std::fprintf(stderr, "nuvra-launcher: %s\n", message.c_str());
    leave(guard, 101);
}

}  // namespace

void run(const RunOptions& options) {
    // Runs first so that any environment choice it makes is in place before a web view exists.
    shell::prepare_rendering();
    // Warnings go through the logging facade, which writes nowhere in the product.
    spdlog::set_default_logger(
        std::make_shared<spdlog::logger>("nuvra", std::make_shared<spdlog::sinks::null_sink_mt>()));
    // Reset by both leave and the restart hook. Resetting an already empty unique_ptr does
    // nothing.
    auto guard = telemetry::init();

    // Saved before an update can replace the executable: a restart starts the same path again.
    update::Process self = update::current_process();

    shell::Shell shell;
    auto opener = std::make_shared<files::DesktopOpener>();
    // Needs the shell's event sink and main thread, so it is built after the shell.
    commands::Dispatcher dispatcher({shell.events(), opener, shell.main_thread()});
    // The window-close event and the restart plug-in share this, so both do the same close work.
    auto close_requested = [&dispatcher] {
        try {
            commands::on_close_requested(dispatcher.launcher().get());
        } catch (...) {
            // Closing is never prevented.
        }
    };
    shell.add_plugin(shell::opener_plugin(opener));
    shell.add_plugin(shell::dialog_plugin());
    // The same saved self serves as the updater's default target and as the process plug-in's
    // relaunch target.
    shell.add_plugin(shell::updater_plugin(shell.events(), self, options.update_env_overrides));
    shell.add_plugin(shell::process_plugin(
        [&] {
            // What a window close runs, then the crash reports are flushed.
            close_requested();
            guard.reset();
            std::fflush(stdout);
            std::fflush(stderr);
        },
        self));
    dispatcher.manage(commands::new_pending_sign_in());

    // Set only when the setup hook failed, so a run failure can be reported as a setup failure.
    std::optional<std::string> setup_failure;
    shell.on_setup([&](shell::Shell& s) {
        try {
            dispatcher.manage(commands::state_for(s.app_data_dir()));
        } catch (...) {
            setup_failure = current_error().text();
            // Rethrown so that shell.run fails and the catch below reports the error.
            throw;
        }
    });
    shell.on_window_event([&](const shell::WindowEvent& e) {
        if (e.kind == shell::WindowEventKind::CloseRequested) close_requested();
    });
    // Commands the shell and plug-ins do not take reach the dispatcher. Its result tells the shell
    // whether the command was known.
    shell.on_invoke([&](commands::Invocation inv) { return dispatcher.dispatch(std::move(inv)); });

    std::optional<shell::Context> context;
    std::string context_failure;
    try {
        // Build errors are caught on the big-stack thread and carried out as text. Only a failure
        // of run_on_big_stack itself reaches the outer catch.
        runtime::run_on_big_stack("create-context", kContextStack, [&] {
            try {
                context = shell::build_context();
            } catch (...) {
                context_failure = current_error().text();
            }
        });
    } catch (...) {
        fatal(guard, current_error().text());
    }
    // context stays empty when building failed, and context_failure then holds the reason.
    if (!context) {
        std::fprintf(stderr, "nuvra-launcher: the generated application context failed during creation: %s\n",
                     context_failure.c_str());
        leave(guard, 101);
    }

    try {
        shell.run(std::move(*context));
    } catch (...) {
        std::string text = current_error().text();
        // A throwing state_for, for example, ends as "error while setting up the application:
        // <text>".
        if (setup_failure) fatal(guard, "error while setting up the application: " + text);
        fatal(guard, "error while running the application: " + text);
    }
    leave(guard, 0);
}

}  // namespace launcher_lib
