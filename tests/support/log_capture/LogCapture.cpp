/*
 * Collects every record the registry's loggers route to this sink into a vector, guarded by the
 * mutex that spdlog's base_sink holds while it calls sink_it_. The readers take the same mutex to
 * copy, scan or swap out the lines, so they never see a half-added line. install() puts the
 * capture in front of the caller's other sinks and hands the whole list to the registry.
 */
#include "log_capture/LogCapture.h"

#include "software-common/Logging/LoggerRegistry.h"

#include <thread>
#include <utility>

namespace helix::logcapture {

std::shared_ptr<LogCapture> LogCapture::install(std::vector<spdlog::sink_ptr> alsoTo) {
    auto capture = std::make_shared<LogCapture>();
    // The capture goes first, ahead of any sinks the caller passes along.
    alsoTo.insert(alsoTo.begin(), capture);
    Corvanta::Logging::LoggerRegistryFactory::getRegistry()->registerSinks(alsoTo);
    return capture;
}

std::vector<LogLine> LogCapture::lines() {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> LogCapture::messages() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> result;
    result.reserve(lines_.size());
    for (const auto& line : lines_)
        result.push_back(line.message);
    return result;
}

std::vector<LogLine> LogCapture::take() {
    std::lock_guard lock(mutex_);
    // The lines are moved out and an empty vector is left, so a line logged afterwards shows up in
    // the next take and none is lost or returned twice.
    return std::exchange(lines_, {});
}

bool LogCapture::waitFor(spdlog::level::level_enum level, const std::string& text,
                         std::chrono::milliseconds limit) {
    // Scans under the lock, then releases it before sleeping 10 ms, so logging threads are never
    // held up by the wait; with a zero limit the lines are scanned exactly once.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            for (const auto& line : lines_) {
                if (line.level == level && line.message.find(text) != std::string::npos) return true;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void LogCapture::sink_it_(const spdlog::details::log_msg& message) {
    // No lock here, since base_sink already holds mutex_ while it calls this; the logger name and
    // payload are views into the message, so they are copied into strings.
    lines_.push_back({message.level, std::string(message.logger_name.begin(), message.logger_name.end()),
                      std::string(message.payload.begin(), message.payload.end())});
}

} // namespace helix::logcapture
