// A child program for the Nuvra session tests with a real secret store (libsecret keeps one bus
// connection per process): runs session steps on the App of a data root and prints what it found.
//
//   nuvra-session-child ROOT STEP...
//     save TOKEN USER_ID   nuvra::save of that session
//     token                prints "token VALUE" or "token (none)"
//     clear                nuvra::clear
//
// The log goes to standard error as "LEVEL message" lines.
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <iostream>
#include <string>
#include <vector>

#include "app.hpp"
#include "online/nuvra.hpp"

using namespace launcher_lib;

int main(int argc, char** argv) {
    auto logger = std::make_shared<spdlog::logger>("child", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    logger->set_pattern("%l %v");
    spdlog::set_default_logger(logger);
    if (argc < 2) return 2;
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        auto app = App::create(args.at(0), {});
        for (size_t i = 1; i < args.size();) {
            if (args[i] == "save") {
                nuvra::save(app->db, *app->keyring, args.at(i + 1), {args.at(i + 2), std::nullopt, std::nullopt});
                i += 3;
            } else if (args[i] == "token") {
                std::cout << "token " << nuvra::stored_token(app->db, *app->keyring).value_or("(none)") << '\n';
                i += 1;
            } else if (args[i] == "clear") {
                nuvra::clear(app->db, *app->keyring);
                i += 1;
            } else {
                std::cerr << "unknown step " << args[i] << '\n';
                return 2;
            }
        }
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << '\n';
        return 1;
    }
}
