#pragma once
// A sink that keeps every message the process's loggers write, so a test can check what was logged.
//
//   auto capture = helix::logcapture::LogCapture::install();        // before the code under test logs
//   ... run the code ...
//   EXPECT_TRUE(capture->waitFor(spdlog::level::err, "could not")); // a line logged on another thread
//   EXPECT_EQ(capture->messages(), expected);                       // or everything, in order
//
// install() hands the registry's distributing sink a new set of sinks, so it replaces whatever an earlier
// install (or the configuration) put there; pass further sinks (standard output, say) to keep them too.

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace helix::logcapture {

struct LogLine {
    spdlog::level::level_enum level;
    std::string logger; // the logger's name
    std::string message;
};

class LogCapture : public spdlog::sinks::base_sink<std::mutex> {
public:
    static std::shared_ptr<LogCapture> install(std::vector<spdlog::sink_ptr> alsoTo = {});

    // Everything captured so far, oldest first.
    std::vector<LogLine> lines();
    // The messages alone.
    std::vector<std::string> messages();
    // Everything captured so far; the capture starts empty again.
    std::vector<LogLine> take();
    // Whether a message at that level containing text has been logged, or is within the time limit.
    bool waitFor(spdlog::level::level_enum level, const std::string& text,
                 std::chrono::milliseconds limit = std::chrono::seconds(5));

protected:
    void sink_it_(const spdlog::details::log_msg& message) override;
    void flush_() override {}

private:
    std::vector<LogLine> lines_;
};

} // namespace helix::logcapture
