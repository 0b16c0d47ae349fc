/*
 * Builds Error values: every message passes through nul_shown, the chain is kept outermost first,
 * and rebuild() refreshes the joined text after each change so what() stays current. The free
 * functions turn errno values, error codes and in-flight exceptions into Errors.
 */
#include "base/error.hpp"

#include <cstring>
#include <new>

namespace launcher_lib {

std::string nul_shown(std::string message) {
    // The search resumes at at + 2, past the two inserted characters, so each NUL is replaced
    // once.
    for (size_t at = message.find('\0'); at != std::string::npos; at = message.find('\0', at + 2))
        message.replace(at, 1, "\\0");
    return message;
}

Error::Error(std::string message) {
    chain_.push_back(nul_shown(std::move(message)));
    rebuild();
}

Error Error::from_chain(std::vector<std::string> chain) {
    Error e;
    e.chain_ = std::move(chain);
    for (auto& m : e.chain_) m = nul_shown(std::move(m));
    // An empty chain gets one empty message so outermost() and innermost() always have an element.
    if (e.chain_.empty()) e.chain_.emplace_back();
    e.rebuild();
    return e;
}

Error& Error::context(std::string message) & {
    chain_.insert(chain_.begin(), nul_shown(std::move(message)));
    rebuild();
    return *this;
}

Error&& Error::context(std::string message) && {
    context(std::move(message));
    return std::move(*this);
}

void Error::rebuild() {
    text_.clear();
    for (size_t i = 0; i < chain_.size(); ++i) {
        if (i) text_ += ": ";
        text_ += chain_[i];
    }
}

std::string os_message(int errnum) {
    char buf[256];
    const char* msg = strerror_r(errnum, buf, sizeof buf);
    return fmt::format("{} (os error {})", msg, errnum);
}

Error os_error(int errnum) { return Error(os_message(errnum)); }

Error from_error_code(const std::error_code& ec) {
    // These two categories carry errno values here, so they get os_error's phrasing.
    if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
        return os_error(ec.value());
    }
    return Error(ec.message());
}

Error current_error() {
    try {
        // Rethrows the exception being handled, so this works only inside a catch block;
        // filesystem_error is caught before its base system_error, and Error before
        // std::exception.
        throw;
    } catch (const Error& e) {
        return e;
    } catch (const std::filesystem::filesystem_error& e) {
        return from_error_code(e.code());
    } catch (const std::system_error& e) {
        return from_error_code(e.code());
    } catch (const std::bad_alloc&) {
        return Error("out of memory");
    } catch (const std::exception& e) {
        return Error(e.what());
    } catch (...) {
        return Error("unknown failure");
    }
}

std::string path_text(const std::filesystem::path& p) { return p.string(); }

}  // namespace launcher_lib
