// The command dispatcher: the one place where a command name becomes a call.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "app.hpp"
#include "commands/frame.hpp"

namespace launcher_lib::commands {

// What the shell hands every command besides its JSON arguments.
struct ShellState {
    std::shared_ptr<EventSink> events;  // H: the application handle, for events
    std::shared_ptr<Opener> opener;     // O
    std::shared_ptr<MainThread> main;
};

class Dispatcher {
public:
    // `rows` replaces the command table (tests); by default the build's table.
    explicit Dispatcher(ShellState shell, const std::vector<struct Command>* rows = nullptr);
    // Registers shared state (before the loop: PendingSignIn; in the setup hook: Launcher).
    void manage(std::shared_ptr<PendingSignIn> pending);
    void manage(std::shared_ptr<Launcher> launcher);
    std::shared_ptr<Launcher> launcher() const;

    // Called on the main thread. False when the name is not a command (the caller answers
    // "Command {} not found"). Main-thread commands answer before this returns; tasks answer later.
    bool dispatch(Invocation inv);

    // Decodes one row's inputs and runs its body on the calling thread (dispatch uses it too).
    Answer run_row(const struct Command& cmd, const std::optional<json::Value>& args,
                   const std::optional<std::string>& args_text = std::nullopt);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// "Command {} not found"
std::string not_found_text(std::string_view name);

}  // namespace launcher_lib::commands
