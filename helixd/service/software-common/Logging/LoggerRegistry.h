#pragma once
// The process-wide logger registry. Every logger it makes writes into one distributing sink. Until the
// configuration has been read, that sink holds a colour console sink; registerSinks then swaps in the
// configured sinks, and every logger of the process follows without being touched.
//
// Each source file that logs owns one logger, made while static objects are initialised:
//
//     static std::shared_ptr<spdlog::logger> logger = Corvanta::Logging::createLogger("HelixManager");
//
// Per-file loggers are not registered with spdlog. Only "default" is, and it shares the distributing sink,
// so spdlog's periodic flush of "default" is what flushes every configured sink.

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Corvanta::Logging {

class LoggerRegistry {
public:
    LoggerRegistry();
    virtual ~LoggerRegistry();

    LoggerRegistry(const LoggerRegistry&) = delete;
    LoggerRegistry& operator=(const LoggerRegistry&) = delete;

    // A logger registered with spdlog under that name (only "default") is returned as it is; otherwise a
    // new unregistered logger on the distributing sink, at the given level.
    std::shared_ptr<spdlog::logger> createLogger(const std::string& name,
                                                 spdlog::level::level_enum level) const;

    // Replaces every child of the distributing sink with these sinks; an empty list silences all loggers.
    void registerSinks(const std::vector<std::shared_ptr<spdlog::sinks::sink>>& sinks);
    // One more sink beside the others, and away again: lets a caller see what one step logs.
    void addSink(const std::shared_ptr<spdlog::sinks::sink>& sink);
    void removeSink(const std::shared_ptr<spdlog::sinks::sink>& sink);

private:
    std::shared_ptr<spdlog::sinks::dist_sink<std::mutex>> _distSink;
    mutable std::mutex _mutex;
};

class LoggerRegistryFactory {
public:
    // Creates the registry on first use. That first use happens during static initialisation, while the
    // process has one thread, so no lock is taken.
    static std::shared_ptr<LoggerRegistry> getRegistry();

private:
    static std::shared_ptr<LoggerRegistry> _instance;
};

// A per-file logger at level debug (its trace messages are discarded). The arguments build its name.
template <class... Args> std::shared_ptr<spdlog::logger> createLogger(Args&&... args) {
    return LoggerRegistryFactory::getRegistry()->createLogger(std::string(std::forward<Args>(args)...),
                                                              spdlog::level::debug);
}

} // namespace Corvanta::Logging
