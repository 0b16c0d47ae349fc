// A child program for the secret-store tests: runs account-store steps on the App of a data root, in
// a process of its own (libsecret keeps one bus connection per process), and prints what it found.
//
//   nuvra-accounts-child ROOT STEP...
//     save KIND USERNAME SERVER TOKEN   auth::save of that account ("-" for no server)
//     list                              prints "account KIND USERNAME SERVER TOKEN" per stored account
//     forget USERNAME SERVER            auth::forget ("-" for no server)
//     secret KIND USERNAME SERVER       asks the Secret Service itself: "secret VALUE", "secret (none)"
//                                       or "secret error: ..." (fields separated by tabs)
//
// The log goes to standard error as "LEVEL message" lines.
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "accounts/auth.hpp"
#include "app.hpp"

using namespace launcher_lib;

namespace {

std::optional<std::string> server_arg(const std::string& s) {
    if (s == "-") return std::nullopt;
    return s;
}

int run(const std::vector<std::string>& args) {
    auto app = App::create(args.at(0), {});
    for (size_t i = 1; i < args.size();) {
        const std::string& step = args[i];
        auto arg = [&](size_t n) -> const std::string& { return args.at(i + n); };
        if (step == "save") {
            auth::Account a;
            a.kind = auth::origin_of(arg(1));
            a.username = arg(2);
            a.uuid = auth::offline_uuid(a.username);
            a.server = server_arg(arg(3));
            a.token = arg(4);
            auth::save(app->db, *app->keyring, a);
            i += 5;
        } else if (step == "list") {
            for (const auto& a : auth::list(app->db, *app->keyring)) {
                std::cout << "account\t" << auth::origin_text(a.kind) << '\t' << a.username << '\t'
                          << a.server.value_or("-") << '\t' << a.token << '\n';
            }
            i += 1;
        } else if (step == "forget") {
            auth::forget(app->db, *app->keyring, arg(1), server_arg(arg(2)));
            i += 3;
        } else if (step == "secret") {
            std::cout << "secret\t";
            try {
                auto found = secrets::secret_service()->get({arg(1), arg(2), arg(3)});
                std::cout << found.value_or("(none)") << '\n';
            } catch (const Error& e) {
                std::cout << "error: " << e.text() << '\n';
            }
            i += 4;
        } else {
            std::cerr << "unknown step " << step << '\n';
            return 2;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    auto logger = std::make_shared<spdlog::logger>("child", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    logger->set_pattern("%l %v");
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
    if (argc < 2) return 2;
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << '\n';
        return 1;
    }
}
