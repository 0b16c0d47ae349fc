/*
 * Runs a command by name. find looks the name up in the command table, and Dispatcher::Impl::run
 * decodes each declared argument, attaches shared state registered through manage, calls the body,
 * and wraps its result or error as an Answer. Arguments are decoded from their own text when the
 * raw argument text is known, and from the parsed JSON value otherwise; decode_as gives one switch
 * over the argument kinds for both paths. dispatch answers main-thread commands at once and hands
 * the rest to the global runtime.
 */
#include "commands/dispatch.hpp"

#include "catalogue/modrinth.hpp"
#include <map>

#include "commands/table.hpp"
#include "base/runtime.hpp"
#include "core/settings.hpp"
#include "core/spec.hpp"

namespace launcher_lib::commands {

// Built as an error is, so that a NUL in the name shows as \0 like in every other error text.
std::string not_found_text(std::string_view name) { return Error(fmt::format("Command {} not found", name)).text(); }

// Throws rather than returning null, so a command that needs to open something fails with an error
// when the shell has no opener.
Opener& Call::opener() const {
    if (!shell || !shell->opener) throw Error("no opener is available");
    return *shell->opener;
}

namespace {

// One switch over the kinds for both sources of an argument.
template <class Read>
std::any decode_as(Kind kind, Read&& read) {
    switch (kind) {
        case Kind::Integer: return read.template operator()<int64_t>();
        case Kind::Count: return read.template operator()<uint32_t>();
        case Kind::Text: return read.template operator()<std::string>();
        case Kind::Flag: return read.template operator()<bool>();
        case Kind::Texts: return read.template operator()<std::vector<std::string>>();
        case Kind::Json: break;
        case Kind::Spec: return read.template operator()<Spec>();
        case Kind::Settings: return read.template operator()<settings::Settings>();
        case Kind::Versions: return read.template operator()<std::vector<modrinth::Version>>();
    }
    // Reached for Kind::Json, which decode and decode_text handle before calling here, and for any
    // value outside the listed kinds.
    throw Error("unknown argument kind");
}

}  // namespace

std::any decode(Kind kind, const json::Value& v) {
    if (kind == Kind::Json) return v;
    return decode_as(kind, [&]<class T>() { return json::from_value<T>(v); });
}

std::any decode_text(Kind kind, std::string_view text) {
    if (kind == Kind::Json) return json::parse(text);
    return decode_as(kind, [&]<class T>() { return json::from_member_text<T>(text); });
}

const Command* find(std::string_view name, const std::vector<Command>& rows) {
    // Every name is 6 to 26 bytes long; others are not compared at all.
    if (name.size() < 6 || name.size() > 26) return nullptr;
    for (const auto& c : rows) {
        if (c.name.size() == name.size() && c.name == name) return &c;
    }
    return nullptr;
}

struct Dispatcher::Impl {
    ShellState shell;
    const std::vector<Command>* rows = nullptr;
    mutable std::mutex mu;
    std::shared_ptr<Launcher> launcher;
    std::shared_ptr<PendingSignIn> pending;

    // Decodes the inputs in table order and runs the body; the answer is always produced.
    Answer run(const Command& cmd, const std::optional<json::Value>& args, const std::optional<std::string>& text) {
        // Each argument's own text, the last of a repeated key (as the parsed value keeps it).
        std::map<std::string, std::string_view, std::less<>> raw;
        // Raw texts are gathered only when both the value and its text are present; otherwise
        // every argument is decoded from the value.
        if (args && text) {
            try {
                for (auto& [key, value] : json::members(*text)) raw[key] = value;
            } catch (const Error&) {
                raw.clear();  // not the text of `args`: read from the value alone
            }
        }
        Call call;
        call.command = cmd.name;
        call.shell = &shell;
        // Each state is checked under the mutex, so a concurrent manage call is seen whole. A
        // command needing state that was never registered gets an error answer before any argument
        // is read.
        for (State s : cmd.state) {
            if (s == State::Launcher) {
                std::lock_guard lk(mu);
                if (!launcher) return Answer::error(state_missing("state", cmd.name));
                call.launcher = launcher;
            } else if (s == State::Pending) {
                std::lock_guard lk(mu);
                if (!pending) return Answer::error(state_missing("pending", cmd.name));
                call.pending = pending;
            }
        }
        for (const Arg& a : cmd.args) {
            try {
                if (!args) {
                    throw Error(fmt::format(
                        "command {} expected a value for key {} but the IPC call used a bytes payload", cmd.name,
                        a.key));
                }
                // A payload that is not an object has no keys, so its required arguments fail as
                // missing and its optional ones are skipped.
                auto it = args->is_object() ? args->find(std::string(a.key)) : args->end();
                if (it == args->end()) {
                    if (a.optional) continue;
                    throw Error(fmt::format("command {} missing required key {}", cmd.name, a.key));
                }
                // An explicit null counts as absent for an optional argument; for a required one
                // it goes on to decoding.
                if (a.optional && it->is_null()) continue;
                auto own = raw.find(a.key);
                // From its text where known: a key given twice inside a record is then refused.
                call.set(a.key, own != raw.end() ? decode_text(a.kind, own->second) : decode(a.kind, *it));
            } catch (const Error& e) {
                return Answer::error(fmt::format("invalid args `{}` for command `{}`: {}", a.key, cmd.name, e.text()));
            }
        }
        try {
            return Answer::value(json::dump(cmd.body(call)));
        } catch (...) {
            return Answer::error(err(current_error()));
        }
    }

    static std::string state_missing(std::string_view field, std::string_view name) {
        return fmt::format(
            "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command",
            field, name);
    }
};

Dispatcher::Dispatcher(ShellState shell, const std::vector<Command>* rows) : impl_(std::make_shared<Impl>()) {
    impl_->shell = std::move(shell);
    // A null rows pointer selects the build's table. The vector given must outlive the dispatcher,
    // since found commands are kept by pointer, including inside spawned tasks.
    impl_->rows = rows ? rows : &table();
}

void Dispatcher::manage(std::shared_ptr<PendingSignIn> pending) {
    std::lock_guard lk(impl_->mu);
    impl_->pending = std::move(pending);
}

void Dispatcher::manage(std::shared_ptr<Launcher> launcher) {
    std::lock_guard lk(impl_->mu);
    impl_->launcher = std::move(launcher);
}

std::shared_ptr<Launcher> Dispatcher::launcher() const {
    std::lock_guard lk(impl_->mu);
    return impl_->launcher;
}

Answer Dispatcher::run_row(const Command& cmd, const std::optional<json::Value>& args,
                           const std::optional<std::string>& args_text) {
    return impl_->run(cmd, args, args_text);
}

bool Dispatcher::dispatch(Invocation inv) {
    const Command* cmd = find(inv.name, *impl_->rows);
    if (!cmd) return false;
    if (cmd->runs == Runs::Main) {
        inv.respond(impl_->run(*cmd, inv.args, inv.args_text));
        return true;
    }
    // The task holds its own shared pointer to Impl, so the shell, state and mutex stay alive
    // until it responds, even if the Dispatcher is gone first.
    auto impl = impl_;
    runtime::global().spawn([impl, cmd, inv = std::move(inv)]() mutable { inv.respond(impl->run(*cmd, inv.args, inv.args_text)); });
    return true;
}

}  // namespace launcher_lib::commands
