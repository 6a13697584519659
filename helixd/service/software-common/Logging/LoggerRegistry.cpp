/*
 * Holds one distributing sink that every logger made here writes into, so replacing that sink's
 * children redirects all loggers at once. The constructor seeds it with a console sink and
 * registers only "default" with spdlog. Each sink change, and each logger creation, takes the
 * registry mutex.
 */
#include "software-common/Logging/LoggerRegistry.h"

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/ansicolor_sink.h>

namespace Corvanta::Logging {

std::shared_ptr<LoggerRegistry> LoggerRegistryFactory::_instance;

std::shared_ptr<LoggerRegistry> LoggerRegistryFactory::getRegistry() {
    if (!_instance) _instance = std::make_shared<LoggerRegistry>();
    return _instance;
}

LoggerRegistry::LoggerRegistry() : _distSink(std::make_shared<spdlog::sinks::dist_sink<std::mutex>>()) {
    // Everything logged before the configuration is read shows on standard output.
    auto console = std::make_shared<spdlog::sinks::ansicolor_stdout_sink<spdlog::details::console_mutex>>();
    // The console sink passes every level; each logger's own level does the filtering.
    console->set_level(spdlog::level::trace);
    _distSink->add_sink(console);

    // The one registered logger: spdlog's periodic flush reaches the distributing sink through it.
    auto defaultLogger = std::make_shared<spdlog::logger>("default", _distSink);
    // SPDLOG_LEVEL can still override this level, because load_env_levels runs after it.
    defaultLogger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(defaultLogger);

    // SPDLOG_LEVEL applies to registered loggers only, that is to "default".
    spdlog::cfg::load_env_levels();
}

LoggerRegistry::~LoggerRegistry() = default;

std::shared_ptr<spdlog::logger> LoggerRegistry::createLogger(const std::string& name,
                                                             spdlog::level::level_enum level) const {
    std::lock_guard<std::mutex> lock(_mutex);
    // A name registered with spdlog, in practice "default", gets that shared logger back and the
    // level argument is ignored.
    if (auto registered = spdlog::get(name)) return registered;
    // This logger is not registered, so a second call with the same name makes a separate logger.
    auto logger = std::make_shared<spdlog::logger>(name, _distSink);
    logger->set_level(level);
    return logger;
}

void LoggerRegistry::registerSinks(const std::vector<std::shared_ptr<spdlog::sinks::sink>>& sinks) {
    std::lock_guard<std::mutex> lock(_mutex);
    _distSink->set_sinks(sinks);
}

void LoggerRegistry::addSink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
    std::lock_guard<std::mutex> lock(_mutex);
    _distSink->add_sink(sink);
}

void LoggerRegistry::removeSink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
    std::lock_guard<std::mutex> lock(_mutex);
    _distSink->remove_sink(sink);
}

} // namespace Corvanta::Logging
