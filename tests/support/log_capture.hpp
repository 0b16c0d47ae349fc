// Captures the records of the default logger while it lives, as "LEVEL message" lines.
#pragma once

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <vector>

namespace testutil {

class LogCapture {
  public:
    // Only the latest 256 formatted records are kept; older ones are dropped. The logger is set to
    // trace so every record reaches the sink, whatever level the previous default logger had.
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
        previous_ = spdlog::default_logger();
        auto logger = std::make_shared<spdlog::logger>("capture", sink_);
        logger->set_level(spdlog::level::trace);
        sink_->set_pattern("%l %v");
        spdlog::set_default_logger(logger);
    }
    // Puts back the logger saved at construction, so later records go there again.
    ~LogCapture() { spdlog::set_default_logger(previous_); }
    LogCapture(const LogCapture&) = delete;
    std::vector<std::string> lines() { return sink_->last_formatted(); }
    // Every line, joined.
    std::string text() {
        // Each formatted record is appended as it stands, with no separator added.
        std::string out;
        for (const auto& l : lines()) out += l;
        return out;
    }

  private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace testutil
