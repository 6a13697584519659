#pragma once
// The service's whole configuration: one tree of plain records rooted in ConfigStore_t. Each record is
// adapted to Boost.Fusion, so its members, in declaration order, are also its JSON keys; the encode and
// decode frameworks read and write the tree without code of its own.

#include "software-common/Logging/LogLevelNames.h"

#include <boost/fusion/include/adapt_struct.hpp>
#include <boost/optional.hpp>
#include <spdlog/common.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace Helixd::Configuration {

struct LoggingSink_Console_t {
    bool enable = false;
    spdlog::level::level_enum level = spdlog::level::trace;
    bool enableColors = false;
    std::string colorPattern;
    std::string noColorPattern;

    friend bool operator==(const LoggingSink_Console_t&, const LoggingSink_Console_t&) = default;
};

struct LoggingPath_t {
    std::filesystem::path win;
    std::filesystem::path mac;
    std::filesystem::path lin;

    friend bool operator==(const LoggingPath_t&, const LoggingPath_t&) = default;
};

struct LoggingSink_File_t {
    bool enable = false;
    spdlog::level::level_enum level = spdlog::level::trace;
    std::string pattern;
    LoggingPath_t path;
    std::string baseFileName;
    // 1 means a plain file that does not rotate.
    std::uint32_t maxFiles = 0;
    std::uint64_t maxFileSize = 0;

    friend bool operator==(const LoggingSink_File_t&, const LoggingSink_File_t&) = default;
};

struct LoggingSinks_t {
    std::vector<LoggingSink_Console_t> consoleSinks;
    std::vector<LoggingSink_File_t> fileSinks;

    friend bool operator==(const LoggingSinks_t&, const LoggingSinks_t&) = default;
};

struct LoggingConfig_t {
    // Parsed, merged, validated and printed, but applied to no logger.
    std::map<std::string, spdlog::level::level_enum> loggers;
    LoggingSinks_t sinks;
    // Milliseconds between periodic flushes; see flushIntervalSeconds.
    std::uint32_t flushInterval = 0;

    friend bool operator==(const LoggingConfig_t&, const LoggingConfig_t&) = default;
};

struct HttpServerConfig_t {
    bool enable = false;
    std::string address;
    std::uint16_t port = 0;
    std::uint32_t threadCount = 0;

    friend bool operator==(const HttpServerConfig_t&, const HttpServerConfig_t&) = default;
};

struct HttpsServerConfig_t {
    bool enable = false;
    std::string address;
    std::uint16_t port = 0;
    std::uint32_t threadCount = 0;
    // When either is empty, a self-signed pair is written at start-up.
    std::filesystem::path sslCert;
    std::filesystem::path sslKey;

    friend bool operator==(const HttpsServerConfig_t&, const HttpsServerConfig_t&) = default;
};

// Polling periods in milliseconds.
struct PollingConfig_t {
    std::uint32_t corvantaDevicesState = 0;
    std::uint32_t devices = 0;
    std::uint32_t helixwork = 0;
    // Not a period: the longest a hub-state snapshot waits for one hub's read before leaving the hub out.
    std::uint32_t corvantaDevicesStateLimit = 0;
    // Not a period either: the longest a request waits for its turn at a device before it is told busy.
    std::uint32_t deviceRequestWait = 0;

    friend bool operator==(const PollingConfig_t&, const PollingConfig_t&) = default;
};

struct ConfigStore_t {
    LoggingConfig_t logging;
    HttpServerConfig_t httpServer;
    HttpsServerConfig_t httpsServer;
    PollingConfig_t pollingRates;

    friend bool operator==(const ConfigStore_t&, const ConfigStore_t&) = default;
};

// The built-in configuration that every configuration document is merged over.
ConfigStore_t getDefaultConfiguration();

// The logging library's periodic flush counts whole seconds, and an interval of 0 s turns it off:
// rounds the configured milliseconds up to whole seconds, never below one second.
std::chrono::seconds flushIntervalSeconds(std::uint32_t flushIntervalMilliseconds);

} // namespace Helixd::Configuration

namespace Corvanta::RapidJSON {

// The record that results from merging the JSON text over `current`, or none (logged) when the text
// does not parse, is not an object, mismatches a type, or the merged result does not decode.
// Defined in Configuration/MergeStructWithString.h; instantiated for ConfigStore_t in this component.
template <class T> boost::optional<T> mergeStructWithString(const T& current, const std::string& json);

extern template boost::optional<Helixd::Configuration::ConfigStore_t>
mergeStructWithString<Helixd::Configuration::ConfigStore_t>(const Helixd::Configuration::ConfigStore_t&,
                                                            const std::string&);

} // namespace Corvanta::RapidJSON

BOOST_FUSION_ADAPT_STRUCT(Helixd::Configuration::LoggingSink_Console_t, enable, level, enableColors,
                          colorPattern, noColorPattern)
BOOST_FUSION_ADAPT_STRUCT(Helixd::Configuration::LoggingPath_t, win, mac, lin)
BOOST_FUSION_ADAPT_STRUCT(Helixd::Configuration::LoggingSink_File_t, enable, level, pattern, path,
                          baseFileName, maxFiles, maxFileSize)
BOOST_FUSION_ADAPT_STRUCT(Helixd::Configuration::LoggingSinks_t, consoleSinks, fileSinks)
BOOST_FUSION_ADAPT_STRUCT(Helixd::Configuration::LoggingConfig_t, loggers, sinks, flushInterval)
BOOST_FUSION_ADAPT_STRUCT(Helixd::Configuration::HttpServerConfig_t, enable, address, port, threadCount)
BOOST_FUSION_ADAPT_STRUCT(Helixd::Configuration::HttpsServerConfig_t, enable, address, port, threadCount,
                          sslCert, sslKey)
BOOST_FUSION_ADAPT_STRUCT(Helixd::Configuration::PollingConfig_t, corvantaDevicesState, devices, helixwork,
                          corvantaDevicesStateLimit, deviceRequestWait)
BOOST_FUSION_ADAPT_STRUCT(Helixd::Configuration::ConfigStore_t, logging, httpServer, httpsServer,
                          pollingRates)
