/*
 * Fills in the built-in configuration, converts the flush interval to the whole seconds the logger
 * needs, and instantiates mergeStructWithString for ConfigStore_t in this one place. Other files
 * rely on the header's extern template declaration instead.
 */
#include "software-common/Configuration/ServiceConfiguration.h"

#include "software-common/Configuration/MergeStructWithString.h"

namespace Helixd::Configuration {

ConfigStore_t getDefaultConfiguration() {
    ConfigStore_t config;

    // One logger entry, the default one, at debug.
    config.logging.loggers = {{"default", spdlog::level::debug}};
    config.logging.flushInterval = 3000;

    // Exactly one console sink and one file sink; resize first default-makes each one, then its
    // fields are set.
    config.logging.sinks.consoleSinks.resize(1);
    auto& console = config.logging.sinks.consoleSinks[0];
    console.enable = true;
    console.level = spdlog::level::debug;
    console.enableColors = true;
    console.colorPattern =
        "\33[0m[\33[32m%Y-%m-%d %H:%M:%S.%e\33[0m] [%^%l%$] [\33[35m%n\33[0m:\33[33m%#\33[0m] %v";
    console.noColorPattern = "[%Y-%m-%d %H:%M:%S] [%l] [%n:%#] %v";

    config.logging.sinks.fileSinks.resize(1);
    auto& file = config.logging.sinks.fileSinks[0];
    file.enable = true;
    file.level = spdlog::level::info;
    file.pattern = "[%Y-%m-%d %H:%M:%S] [%l] [%n:%#] %v";
    // One log directory per platform, stored as written, with %AppData% and ~ unexpanded.
    file.path.win = "%AppData%\\Corvanta\\Helixd\\log";
    file.path.mac = "~/Library/Logs/Corvanta/Helixd";
    file.path.lin = "~/.corvanta/Helixd/log";
    file.baseFileName = "helixd.log";
    file.maxFiles = 5;
    file.maxFileSize = 5242880;

    config.httpServer.enable = false;
    config.httpServer.address = "0.0.0.0";
    config.httpServer.port = 9005;
    config.httpServer.threadCount = 1;

    config.httpsServer.enable = true;
    config.httpsServer.address = "0.0.0.0";
    config.httpsServer.port = 9006;
    config.httpsServer.threadCount = 1;
    config.httpsServer.sslCert.clear();
    config.httpsServer.sslKey.clear();

    config.pollingRates.corvantaDevicesState = 300;
    config.pollingRates.devices = 300;
    config.pollingRates.helixwork = 1000;
    config.pollingRates.corvantaDevicesStateLimit = 5000;
    config.pollingRates.deviceRequestWait = 1000;

    return config;
}

std::chrono::seconds flushIntervalSeconds(std::uint32_t flushIntervalMilliseconds) {
    // Rounds up: 3000 ms gives 3 s, 1500 ms gives 2 s, and 0 ms gives 0, which becomes 1. Widening
    // to 64 bits keeps the + 999 from wrapping near the 32-bit maximum.
    const std::uint64_t seconds = (static_cast<std::uint64_t>(flushIntervalMilliseconds) + 999) / 1000;
    return std::chrono::seconds(seconds == 0 ? 1 : seconds);
}

} // namespace Helixd::Configuration

namespace Corvanta::RapidJSON {

// Explicit instantiation that pairs with the header's extern template declaration.
template boost::optional<Helixd::Configuration::ConfigStore_t>
mergeStructWithString<Helixd::Configuration::ConfigStore_t>(const Helixd::Configuration::ConfigStore_t&,
                                                            const std::string&);

} // namespace Corvanta::RapidJSON
