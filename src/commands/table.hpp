// The command table: name, where it runs, the shell state it takes, its arguments, and its body.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatch.hpp"
#include "commands/records.hpp"

namespace launcher_lib::commands {

enum class Runs { Main, Task };

// Shell inputs, decoded before the JSON arguments in table order.
enum class State { Launcher, Pending, Handle, Opener };

enum class Kind {
    Integer,   // signed 64-bit
    Count,     // unsigned 32-bit
    Text,
    Flag,
    Texts,     // list of texts
    Json,      // any JSON value
    Spec,
    Settings,
    Versions,  // list of modrinth::Version
};

struct Arg {
    std::string_view key;
    Kind kind;
    bool optional = false;
};

// One invocation with its decoded inputs, handed to the body.
class Call {
public:
    std::string_view command;
    std::shared_ptr<Launcher> launcher;
    std::shared_ptr<PendingSignIn> pending;
    const ShellState* shell = nullptr;

    App& app() const { return *launcher->app; }
    EventSink* events() const { return shell ? shell->events.get() : nullptr; }
    Opener& opener() const;

    template <class T>
    const T& get(std::string_view key) const {
        return std::any_cast<const T&>(args_.at(std::string(key)));
    }
    template <class T>
    std::optional<T> opt(std::string_view key) const {
        auto it = args_.find(std::string(key));
        if (it == args_.end() || !it->second.has_value()) return std::nullopt;
        return std::any_cast<const T&>(it->second);
    }
    void set(std::string_view key, std::any v) { args_[std::string(key)] = std::move(v); }

private:
    std::map<std::string, std::any> args_;
};

// A body answers its value as JSON, or throws an Error.
using Body = std::function<json::Value(Call&)>;

struct Command {
    std::string_view name;
    Runs runs;
    std::vector<State> state;
    std::vector<Arg> args;
    Body body;
};

// Every command of the build, in table order.
const std::vector<Command>& table();
const Command* find(std::string_view name, const std::vector<Command>& rows = table());

// Decodes one argument of `kind` from its JSON value (messages without a position).
std::any decode(Kind kind, const json::Value& v);

}  // namespace launcher_lib::commands
