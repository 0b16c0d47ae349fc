// The one error type of the launcher: a chain of short messages, outermost first.
#pragma once

#include <cerrno>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace launcher_lib {

// A NUL in a message (a name, a path or an address from outside) would cut the text wherever it is
// shown as a C string: `text` with each NUL written as a backslash and a zero instead. Every Error
// message goes through it; a text shown elsewhere (a log line) goes through it by hand.
std::string nul_shown(std::string text);

class Error : public std::exception {
public:
    explicit Error(std::string message);
    // Builds a chain from messages given outermost first.
    static Error from_chain(std::vector<std::string> chain);

    // Adds an outer context message ("reading {}", "migration {}").
    Error& context(std::string message) &;
    Error&& context(std::string message) &&;

    // Messages, outermost first.
    const std::vector<std::string>& chain() const { return chain_; }
    const std::string& outermost() const { return chain_.front(); }
    const std::string& innermost() const { return chain_.back(); }
    // The whole chain joined by ": ", the text the interface shows.
    const std::string& text() const { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }

private:
    Error() = default;
    void rebuild();
    std::vector<std::string> chain_;
    std::string text_;
};

// An operating-system error message for an errno value, e.g. "No such file or directory (os error 2)".
std::string os_message(int errnum);
Error os_error(int errnum);
inline Error last_os_error() { return os_error(errno); }
Error from_error_code(const std::error_code& ec);

// Turns any exception in flight into an Error (an Error stays itself, other exceptions keep their what()).
Error current_error();

// Runs f; a failure leaves with `ctx` added as the outermost message. `ctx` may be a string
// or a callable producing one (built only on failure).
template <class Ctx, class F>
auto with_context(Ctx&& ctx, F&& f) -> decltype(f()) {
    try {
        return std::forward<F>(f)();
    } catch (...) {
        Error e = current_error();
        if constexpr (std::is_invocable_v<Ctx>) {
            e.context(std::string(ctx()));
        } else {
            e.context(std::string(std::forward<Ctx>(ctx)));
        }
        throw e;
    }
}

// Context helpers with the system's own phrasing.
std::string path_text(const std::filesystem::path& p);
inline std::string ctx_reading(const std::filesystem::path& p) { return fmt::format("reading {}", path_text(p)); }
inline std::string ctx_writing(const std::filesystem::path& p) { return fmt::format("writing {}", path_text(p)); }
inline std::string ctx_creating(const std::filesystem::path& p) { return fmt::format("creating {}", path_text(p)); }
inline std::string ctx_opening(const std::filesystem::path& p) { return fmt::format("opening {}", path_text(p)); }
inline std::string ctx_removing(const std::filesystem::path& p) { return fmt::format("removing {}", path_text(p)); }
inline std::string ctx_renaming(const std::filesystem::path& a, const std::filesystem::path& b) {
    return fmt::format("renaming {} -> {}", path_text(a), path_text(b));
}

}  // namespace launcher_lib
