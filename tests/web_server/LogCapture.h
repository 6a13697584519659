#pragma once
// Collects the messages of every registry logger, so a test can wait for a line the server logs.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "software-common/Logging/LoggerRegistry.h"

namespace WebServerTest {

class LogCapture : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Routes the registry's output to a new capture (and on to standard output).
    static std::shared_ptr<LogCapture> install() {
        auto capture = std::make_shared<LogCapture>();
        Corvanta::Logging::LoggerRegistryFactory::getRegistry()->registerSinks(
            {capture, std::make_shared<spdlog::sinks::stdout_sink_mt>()});
        return capture;
    }

    // Whether a message at level containing text arrives within 5 s.
    bool waitFor(spdlog::level::level_enum level, const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        do {
            {
                std::lock_guard lock(mutex_);
                for (const auto& [lineLevel, line] : _lines) {
                    if (lineLevel == level && line.find(text) != std::string::npos) return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        _lines.emplace_back(message.level, std::string(message.payload.begin(), message.payload.end()));
    }
    void flush_() override {}

private:
    std::vector<std::pair<spdlog::level::level_enum, std::string>> _lines;
};

} // namespace WebServerTest
