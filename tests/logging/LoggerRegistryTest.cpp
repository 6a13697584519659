/*
 * Checks how the registry routes per-file loggers to sinks. createLogger hands out loggers at
 * debug that write to the console until registerSinks installs a list, and from then on write only
 * to that list, with an empty list silencing them. Only "default" is registered with spdlog, so
 * the other loggers share the sinks but cannot be found by name. CollectingSink records each
 * message as "logger|level|message" so tests can look for whole lines. The last cases cover
 * delivery to a real file through the periodic flush, and sink swaps made while other threads are
 * logging.
 */
#include "software-common/Logging/LoggerRegistry.h"
#include "test_wait/Eventually.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using Corvanta::Logging::createLogger;
using Corvanta::Logging::LoggerRegistryFactory;

namespace {

// Made before main, as in every source file that logs: this creates the registry.
std::shared_ptr<spdlog::logger> logger = createLogger("LoggerRegistryTest");

// Keeps "logger|level|message" of everything it receives.
class CollectingSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Returns a copy taken under base_sink's mutex_, so callers can walk it while other threads
    // keep logging into the sink.
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return _lines;
    }
    // Matches a substring of any recorded line, so a fragment such as "start-up" finds every
    // message that contains it.
    bool has(const std::string& text) {
        for (const auto& line : lines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

protected:
    // base_sink calls this with mutex_ already held, so the push needs no lock of its own.
    // to_string_view gives spdlog's level names, for example "warning" for warn.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        _lines.push_back(
            fmt::format("{}|{}|{}", msg.logger_name, spdlog::level::to_string_view(msg.level), msg.payload));
    }
    // Lines are kept in memory only, so a flush has nothing to do.
    void flush_() override {}

private:
    std::vector<std::string> _lines;
};

// Reads the whole file as it stands at the call; it is called over and over while waiting for a
// flush.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace

// Runs first: it sees the registry as the process starts with it (CTest runs every case in its own process).
TEST(LoggerRegistry, ConsoleUntilSinksAreRegisteredThenOnlyThoseSinks) {
    // This local shadows the file-static logger; it is made before any sinks are registered, so it
    // starts on the console.
    auto logger = createLogger("Lifecycle");

    // Before registration, output goes to stdout, with the logger name in brackets, for both
    // per-file loggers and spdlog's default.
    testing::internal::CaptureStdout();
    logger->info("logged during start-up");
    spdlog::info("default during start-up");
    std::string startup = testing::internal::GetCapturedStdout();
    EXPECT_NE(startup.find("logged during start-up"), std::string::npos) << startup;
    EXPECT_NE(startup.find("[Lifecycle]"), std::string::npos) << startup;
    EXPECT_NE(startup.find("default during start-up"), std::string::npos) << startup;

    // The sink accepts trace, so any message it lacks was dropped by the logger's own debug level.
    auto configured = std::make_shared<CollectingSink>();
    configured->set_level(spdlog::level::trace);
    testing::internal::CaptureStdout();
    // Registration replaces the console: stdout must stay empty from here on, and nothing logged
    // earlier is replayed into the new sink.
    LoggerRegistryFactory::getRegistry()->registerSinks({configured});
    logger->info("after registration");
    logger->trace("a trace message");
    logger->debug("a debug message");
    std::string later = testing::internal::GetCapturedStdout();
    EXPECT_EQ(later, "");
    EXPECT_TRUE(configured->has("Lifecycle|info|after registration"));
    EXPECT_TRUE(configured->has("Lifecycle|debug|a debug message"));
    EXPECT_FALSE(configured->has("a trace message"));
    EXPECT_FALSE(configured->has("start-up"));

    // An empty list silences every logger.
    testing::internal::CaptureStdout();
    // An empty list also covers the default logger, which spdlog::error goes through.
    LoggerRegistryFactory::getRegistry()->registerSinks({});
    logger->error("nobody hears this");
    spdlog::error("nor this");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(configured->has("nobody hears this"));
    EXPECT_FALSE(configured->has("nor this"));
}

TEST(LoggerRegistry, PerFileLoggersShareTheSinksButNotTheRegistry) {
    auto sink = std::make_shared<CollectingSink>();
    LoggerRegistryFactory::getRegistry()->registerSinks({sink});

    auto mergeLogger = createLogger("RapidJSONMerge");
    // The name is built at run time, yet it still yields a separate logger: createLogger makes a
    // new object for each call instead of looking the name up.
    auto headerLogger = createLogger(std::string("RapidJSON") + "Merge");
    EXPECT_NE(mergeLogger, headerLogger);
    EXPECT_EQ(spdlog::get("RapidJSONMerge"), nullptr);
    EXPECT_EQ(mergeLogger->level(), spdlog::level::debug);
    EXPECT_EQ(headerLogger->level(), spdlog::level::debug);

    mergeLogger->info("from the merge");
    headerLogger->warn("from the header");
    EXPECT_TRUE(sink->has("RapidJSONMerge|info|from the merge"));
    // The warn call shows up as "warning" because the sink formats levels with to_string_view.
    EXPECT_TRUE(sink->has("RapidJSONMerge|warning|from the header"));

    // Later loggers (a server thread's) pick up whatever sinks are installed now.
    auto threadLogger = createLogger("CorvWebServer::serverThread");
    threadLogger->info("serving");
    EXPECT_TRUE(sink->has("CorvWebServer::serverThread|info|serving"));
}

// Unlike per-file names, "default" is looked up, so createLogger returns the registered object and
// a level set on it stays in place.
TEST(LoggerRegistry, DefaultIsTheOnlyRegisteredLoggerAndKeepsItsLevel) {
    auto registered = spdlog::get("default");
    ASSERT_NE(registered, nullptr);
    EXPECT_EQ(registered, spdlog::default_logger());
    EXPECT_EQ(registered->level(), spdlog::level::debug);
    EXPECT_EQ(logger->level(), spdlog::level::debug);

    registered->set_level(spdlog::level::warn);
    auto again = createLogger("default");
    EXPECT_EQ(again, registered);
    EXPECT_EQ(again->level(), spdlog::level::warn);
    // Puts default back to debug.
    registered->set_level(spdlog::level::debug);

    // A logger made with an explicit level keeps it.
    auto quiet = LoggerRegistryFactory::getRegistry()->createLogger("Quiet", spdlog::level::err);
    EXPECT_EQ(quiet->level(), spdlog::level::err);
    EXPECT_EQ(LoggerRegistryFactory::getRegistry(), LoggerRegistryFactory::getRegistry());
}

TEST(LoggerRegistry, FileSinkReceivesPerFileOutputThroughThePeriodicFlushOfDefault) {
    // The process id in the directory name keeps test processes running at the same time off each
    // other's file.
    auto dir = std::filesystem::temp_directory_path() / ("helix-logreg-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto file = dir / "helixd.log";
    // Passing true truncates, so the file holds only this test's output.
    auto fileSink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), true);
    LoggerRegistryFactory::getRegistry()->registerSinks({fileSink});

    auto logger = createLogger("FilesystemUtils");
    logger->info("reaches the file");
    // Only default is registered with spdlog, so the periodic flush reaches the file sink through
    // default; the per-file logger's line gets out because both loggers share that sink.
    spdlog::flush_every(std::chrono::seconds(1));

    // The line appears only after a flush, so the check waits with eventually instead of reading
    // the file once.
    EXPECT_TRUE(helix::testwait::eventually([&] {
        return readFile(file).find("[FilesystemUtils] [info] reaches the file") != std::string::npos;
    })) << readFile(file);
    // Detaches the file sink from every logger before its directory is removed.
    LoggerRegistryFactory::getRegistry()->registerSinks({});
    std::filesystem::remove_all(dir);
}

TEST(LoggerRegistry, SwappingSinksWhileThreadsLogLosesAndSplitsNothing) {
    auto first = std::make_shared<CollectingSink>();
    auto second = std::make_shared<CollectingSink>();
    auto registry = LoggerRegistryFactory::getRegistry();
    registry->registerSinks({first});

    // 4 × 200 = 800 messages are expected across both sinks.
    constexpr int threads = 4;
    constexpr int perThread = 200;
    std::atomic<int> done{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t, &done] {
            auto logger = createLogger("Worker" + std::to_string(t));
            for (int i = 0; i < perThread; ++i)
                logger->info("message {} of {}", i, t);
            ++done;
        });
    }
    // Swap 0 installs second, swap 1 installs first, and so on, until every worker has finished;
    // each message lands in whichever sink is current.
    for (int swap = 0; done.load() < threads; ++swap)
        registry->registerSinks({swap % 2 ? first : second});
    for (auto& w : workers)
        w.join();
    // Detaches both sinks so that no more lines arrive while they are being read.
    registry->registerSinks({});

    auto lines = first->lines();
    auto more = second->lines();
    lines.insert(lines.end(), more.begin(), more.end());
    // A total of exactly 800 means no message was lost and none reached both sinks.
    ASSERT_EQ(lines.size(), static_cast<size_t>(threads * perThread));
    std::vector<int> perWorker(threads, 0);
    for (const auto& line : lines) {
        int i = -1, t = -1;
        // sscanf must fill both fields, so a line that was cut short or mixed with another message
        // fails here; %*d skips the worker number in the logger name.
        ASSERT_EQ(std::sscanf(line.c_str(), "Worker%*d|info|message %d of %d", &i, &t), 2) << line;
        ASSERT_TRUE(t >= 0 && t < threads && i >= 0 && i < perThread) << line;
        // Each worker must contribute exactly 200 lines, so a loss in one worker cannot be hidden
        // by a duplicate from another.
        ++perWorker[t];
    }
    for (int count : perWorker)
        EXPECT_EQ(count, perThread);
}
