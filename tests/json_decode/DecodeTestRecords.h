/*
 * Declares a family of plain records shaped like a service configuration, for the decode tests and
 * the fuzzer. A Config holds an HttpServer and a Logging record, Logging holds a level map and a
 * Sinks record, and Sinks holds lists of ConsoleSink and FileSink. Each record compares member by
 * member through its defaulted operator==, so round-trip checks can compare whole records at once.
 */
#pragma once
// A configuration-shaped family of records: nested records, lists of records, a map of level names,
// enumerations, booleans, texts, paths and unsigned integers of every width.

#include "software-common/Logging/LogLevelNames.h"

#include <boost/fusion/include/adapt_struct.hpp>
#include <spdlog/common.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace DecodeTest {

struct ConsoleSink {
    spdlog::level::level_enum level;
    bool colour;
    std::string pattern;
    bool operator==(const ConsoleSink&) const = default;
};

struct FileSink {
    spdlog::level::level_enum level;
    std::filesystem::path path;
    uint64_t maxSize;
    uint32_t maxFiles;
    bool operator==(const FileSink&) const = default;
};

struct Sinks {
    std::vector<ConsoleSink> consoleSinks;
    std::vector<FileSink> fileSinks;
    bool operator==(const Sinks&) const = default;
};

struct Logging {
    uint32_t flushInterval;
    std::map<std::string, spdlog::level::level_enum> loggers;
    Sinks sinks;
    bool operator==(const Logging&) const = default;
};

struct HttpServer {
    bool enabled;
    uint16_t port;
    uint8_t threads;
    std::string address;
    std::vector<uint16_t> extraPorts;
    bool operator==(const HttpServer&) const = default;
};

struct Config {
    HttpServer httpServer;
    Logging logging;
    bool operator==(const Config&) const = default;
};

} // namespace DecodeTest

// The adapted member order is the order in which members are encoded and decoded, so the first
// failing member in this order is the one a decode reports.
BOOST_FUSION_ADAPT_STRUCT(DecodeTest::ConsoleSink, level, colour, pattern)
BOOST_FUSION_ADAPT_STRUCT(DecodeTest::FileSink, level, path, maxSize, maxFiles)
BOOST_FUSION_ADAPT_STRUCT(DecodeTest::Sinks, consoleSinks, fileSinks)
BOOST_FUSION_ADAPT_STRUCT(DecodeTest::Logging, flushInterval, loggers, sinks)
BOOST_FUSION_ADAPT_STRUCT(DecodeTest::HttpServer, enabled, port, threads, address, extraPorts)
BOOST_FUSION_ADAPT_STRUCT(DecodeTest::Config, httpServer, logging)
