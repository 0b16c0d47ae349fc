#include "commands/dispatch.hpp"

#include "catalogue/modrinth.hpp"
#include "commands/table.hpp"
#include "base/runtime.hpp"
#include "core/settings.hpp"
#include "core/spec.hpp"

namespace launcher_lib::commands {

std::string not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

Opener& Call::opener() const {
    if (!shell || !shell->opener) throw Error("no opener is available");
    return *shell->opener;
}

std::any decode(Kind kind, const json::Value& v) {
    switch (kind) {
        case Kind::Integer: return json::from_value<int64_t>(v);
        case Kind::Count: return json::from_value<uint32_t>(v);
        case Kind::Text: return json::from_value<std::string>(v);
        case Kind::Flag: return json::from_value<bool>(v);
        case Kind::Texts: return json::from_value<std::vector<std::string>>(v);
        case Kind::Json: return v;
        case Kind::Spec: return json::from_value<Spec>(v);
        case Kind::Settings: return json::from_value<settings::Settings>(v);
        case Kind::Versions: return modrinth::versions_from_value(v);
    }
    throw Error("unknown argument kind");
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
    Answer run(const Command& cmd, const std::optional<json::Value>& args) {
        Call call;
        call.command = cmd.name;
        call.shell = &shell;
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
                auto it = args->is_object() ? args->find(std::string(a.key)) : args->end();
                if (it == args->end()) {
                    if (a.optional) continue;
                    throw Error(fmt::format("command {} missing required key {}", cmd.name, a.key));
                }
                if (a.optional && it->is_null()) continue;
                call.set(a.key, decode(a.kind, *it));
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

Answer Dispatcher::run_row(const Command& cmd, const std::optional<json::Value>& args) { return impl_->run(cmd, args); }

bool Dispatcher::dispatch(Invocation inv) {
    const Command* cmd = find(inv.name, *impl_->rows);
    if (!cmd) return false;
    if (cmd->runs == Runs::Main) {
        inv.respond(impl_->run(*cmd, inv.args));
        return true;
    }
    auto impl = impl_;
    runtime::global().spawn([impl, cmd, inv = std::move(inv)]() mutable { inv.respond(impl->run(*cmd, inv.args)); });
    return true;
}

}  // namespace launcher_lib::commands
