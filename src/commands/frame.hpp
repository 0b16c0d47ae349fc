// The command frame as the window layer and the headless driver see it: an invocation goes in,
// exactly one answer comes out (on any thread), events go out through the sink.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace launcher_lib::commands {

// One answer: the JSON text of the value, or the error text the interface shows verbatim.
struct Answer {
    bool ok = true;
    std::string text;
    static Answer value(std::string json) { return {true, std::move(json)}; }
    static Answer error(std::string message) { return {false, std::move(message)}; }
};

// Delivers events to every listener of the interface. Callable from any thread.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void emit(std::string_view name, std::string payload_json) = 0;
};

// Opens a URL or a path with the desktop's handler, without waiting for it.
class Opener {
public:
    virtual ~Opener() = default;
    virtual void open(const std::string& target) = 0;
};

// Runs work on the main (GLib) thread.
class MainThread {
public:
    virtual ~MainThread() = default;
    virtual void post(std::function<void()> fn) = 0;
    virtual bool is_current() const = 0;
};

struct Invocation {
    std::string name;
    // The arguments object; none when the page sent a raw bytes payload.
    std::optional<json::Value> args;
    // Called exactly once, from any thread.
    std::function<void(Answer)> respond;
    // The text `args` was parsed from, when known: arguments are read from their own text, so a
    // key given twice inside a record is refused as it is in a file.
    std::optional<std::string> args_text;
};

}  // namespace launcher_lib::commands
