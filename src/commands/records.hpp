// Answers, error text and the install event payloads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/frame.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace launcher_lib::commands {

// The "install:progress" payload.
struct InstallProgress {
    uint64_t done = 0;
    uint64_t total = 0;
    uint64_t bytes = 0;
    uint64_t total_bytes = 0;
    uint64_t failed = 0;
    std::string current;
    // Files waiting for another writer of their store path (another launcher process, or another
    // download of this one), or 1 in a stage while the instance waits for another install or delete
    // of it; the key is left out while nothing waits.
    std::optional<uint64_t> waiting;
    static constexpr std::string_view json_name = "InstallProgress";
    static constexpr auto json_fields() {
        return std::tuple{json::defaulted("done", &InstallProgress::done),
                          json::defaulted("total", &InstallProgress::total),
                          json::defaulted("bytes", &InstallProgress::bytes),
                          json::defaulted("total_bytes", &InstallProgress::total_bytes),
                          json::defaulted("failed", &InstallProgress::failed),
                          json::defaulted("current", &InstallProgress::current),
                          json::omitted_if_none("waiting", &InstallProgress::waiting)};
    }
};

// The "install:done" payload and the install answer.
struct InstallDone {
    uint64_t cached = 0;
    uint64_t fetched = 0;
    uint64_t bytes = 0;
    std::vector<std::string> failures;  // "{url}: {error}"
    static constexpr std::string_view json_name = "InstallDone";
    static constexpr auto json_fields() {
        return std::tuple{json::defaulted("cached", &InstallDone::cached),
                          json::defaulted("fetched", &InstallDone::fetched),
                          json::defaulted("bytes", &InstallDone::bytes),
                          json::defaulted("failures", &InstallDone::failures)};
    }
};

// The text of an error: its chain, outermost first, joined by ": ".
inline std::string err(const Error& e) { return e.text(); }

// Encodes a command's value as its answer.
template <class T>
Answer answer(const T& value) {
    return Answer::value(json::to_text(value));
}

// Sends an event to every listener; a failure to deliver is dropped.
template <class T>
void emit(EventSink* sink, std::string_view name, const T& payload) {
    if (!sink) return;
    try {
        sink->emit(name, json::to_text(payload));
    } catch (...) {
    }
}

}  // namespace launcher_lib::commands
