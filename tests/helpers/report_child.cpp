// A child program for the usage-event and crash-report tests.
//
//   nuvra-report-child track ROOT CONFIG NAME   sends one usage event, prints "tracked", waits for a
//                                               line on standard input, then returns from main
//   nuvra-report-child crash KIND CONFIG DIR    starts crash reporting and fails on purpose:
//                                               throw-thread, abort-thread, null-main, null-thread
//   nuvra-report-child restart CONFIG DIR       starts crash reporting and releases the guard
//
// Further arguments are ignored (tests pass secrets there that must not reach a report).
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/analytics.hpp"
#include "app.hpp"
#include "core/telemetry.hpp"

using namespace launcher_lib;

namespace {

// Far more than the product's 2 s, so that a busy test machine never runs into it: how long the
// sending takes is not what these tests check.
telemetry::Options options(const std::string& config, const std::string& dir) {
    return telemetry::Options{config, dir, std::chrono::seconds(30)};
}

int track(const std::string& root, const std::string& config, const std::string& name) {
    auto app = App::create(root, {});
    analytics::track(*app, name, json::Value::object(), config);
    std::cout << "tracked" << std::endl;
    std::string line;
    std::getline(std::cin, line);
    return 0;  // a normal exit: static destructors run while the sender still waits for its answer
}

[[noreturn]] void null_store() {
    volatile int* volatile p = nullptr;
    *p = 1;
    std::abort();
}

int crash(const std::string& kind, const std::string& config, const std::string& dir) {
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    prctl(PR_SET_DUMPABLE, 0);
    auto guard = telemetry::init(options(config, dir));
    if (!guard) return 3;
    const char* secret = std::getenv("NUVRA_TEST_SECRET");
    std::string detail = secret ? secret : "";
    if (kind == "throw-thread") {
        std::thread([&] {
            throw std::runtime_error("signing in failed: accessToken=0123456789abcdef0123456789abcdef (" + detail +
                                     ")");
        }).join();
    } else if (kind == "abort-thread") {
        std::thread([] { std::abort(); }).join();
    } else if (kind == "null-main") {
        null_store();
    } else if (kind == "null-thread") {
        std::thread([] { null_store(); }).join();
    }
    return 4;
}

int restart(const std::string& config, const std::string& dir) {
    auto guard = telemetry::init(options(config, dir));
    if (!guard) return 3;
    guard.reset();  // flushes the reports of earlier runs
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "track" && argc >= 5) return track(argv[2], argv[3], argv[4]);
    if (mode == "crash" && argc >= 5) return crash(argv[2], argv[3], argv[4]);
    if (mode == "restart" && argc >= 4) return restart(argv[2], argv[3]);
    std::fprintf(stderr, "usage: nuvra-report-child track|crash|restart ...\n");
    return 2;
}
