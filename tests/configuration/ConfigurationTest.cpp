/*
 * Tests merging JSON documents over the built-in configuration. The fixture captures log output,
 * so every case can compare the exact lines the merge logged, and apply mirrors the start-up rule:
 * the configuration is replaced only when a merge succeeds. A table of documents drives one
 * parameterised test; each entry pairs a document with the change it makes to the defaults (null
 * when it fails) and the messages it logs. Further tests cover the JSON round trip and text of the
 * defaults, a rejected document followed by a good one, texts kept through later merges, sinks
 * accumulating, and rounding of the flush interval.
 */
#include "software-common/Configuration/ServiceConfiguration.h"

#include "log_capture/LogCapture.h"
#include "software-common/DataAdapters/EncodeAdapters.h"
#include "software-common/JsonCommon/RapidJSONCommon.h"
#include "software-common/Logging/LogLevelNames.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace Helixd::Configuration;
using Corvanta::RapidJSON::mergeStructWithString;

class ConfigurationTest : public ::testing::Test {
protected:
    // Installed for each test, so takeMessages only ever sees that test's output.
    void SetUp() override { _capture = helix::logcapture::LogCapture::install(); }

    // "[logger name] message" for every message logged since the last call.
    std::vector<std::string> takeMessages() {
        std::vector<std::string> messages;
        // take() returns the lines captured since the last call, so consecutive calls never repeat
        // a message.
        for (const auto& line : _capture->take())
            messages.push_back(fmt::format("[{}] {}", line.logger, line.message));
        return messages;
    }

    // What the start-up object does with each document: replace the configuration on success only.
    bool apply(ConfigStore_t& config, const std::string& document) {
        // Empty on failure; config is then left exactly as it was, which
        // FailedDocumentThenGoodDocument depends on.
        const auto merged = mergeStructWithString(config, document);
        if (merged) {
            config = *merged;
        }
        return static_cast<bool>(merged);
    }

    std::shared_ptr<helix::logcapture::LogCapture> _capture;
};

// Adds one console sink; the sink arrays grow with each merge instead of being replaced.
const char* const kAddedConsoleSink = R"({"logging": {"sinks": {"consoleSinks": [
    {"enable": false, "level": "warn", "enableColors": false, "colorPattern": "", "noColorPattern": "%v"}]}}})";

// Sets only the fields whose values differ from a default-constructed sink; the equality checks
// rely on the remaining defaults matching the document's false colors and empty colorPattern.
LoggingSink_Console_t addedConsoleSink() {
    LoggingSink_Console_t sink;
    sink.enable = false;
    sink.level = spdlog::level::warn;
    sink.noColorPattern = "%v";
    return sink;
}

// An empty maxFileSize leaves the key out of the document, which tests the missing mandatory key;
// any other text is inserted as the raw number.
std::string addedFileSink(const std::string& maxFileSize) {
    std::string document = R"({"logging": {"sinks": {"fileSinks": [{"enable": true, "level": "err",
        "pattern": "%v", "path": {"win": "w", "mac": "/tmp/m", "lin": "/tmp/l"}, "baseFileName": "extra.log",
        "maxFiles": 1)";
    if (!maxFileSize.empty()) {
        document += ", \"maxFileSize\": " + maxFileSize;
    }
    return document + "}]}}}";
}

TEST_F(ConfigurationTest, DecodingTheEncodedDefaultsGivesTheDefaults) {
    const ConfigStore_t defaults = getDefaultConfiguration();
    Corvanta::DataAdapters::JsonAllocator pool(0x10000);
    // The allocator gets 0x10000 bytes for the encoded tree.
    const auto encoded = Corvanta::DataAdapters::jsonable(defaults, pool);
    const auto decoded = Corvanta::DataAdapters::JsonCodec<ConfigStore_t>::decode(encoded);
    const auto result = Corvanta::DataAdapters::getResultFromContext(decoded);
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result == defaults);
    // Makes sure the defaults differ from an empty record, so the equality above proves something.
    EXPECT_FALSE(*result == ConfigStore_t{});
}

TEST_F(ConfigurationTest, DefaultsAsJson) {
    EXPECT_EQ(Corvanta::DataAdapters::AsJsonifiedString(getDefaultConfiguration()), R"({
    "logging": {
        "loggers": {
            "default": "debug"
        },
        "sinks": {
            "consoleSinks": [
                {
                    "enable": true,
                    "level": "debug",
                    "enableColors": true,
                    "colorPattern": "\u001B[0m[\u001B[32m%Y-%m-%d %H:%M:%S.%e\u001B[0m] [%^%l%$] [\u001B[35m%n\u001B[0m:\u001B[33m%#\u001B[0m] %v",
                    "noColorPattern": "[%Y-%m-%d %H:%M:%S] [%l] [%n:%#] %v"
                }
            ],
            "fileSinks": [
                {
                    "enable": true,
                    "level": "info",
                    "pattern": "[%Y-%m-%d %H:%M:%S] [%l] [%n:%#] %v",
                    "path": {
                        "win": "%AppData%\\Corvanta\\Helixd\\log",
                        "mac": "~/Library/Logs/Corvanta/Helixd",
                        "lin": "~/.corvanta/Helixd/log"
                    },
                    "baseFileName": "helixd.log",
                    "maxFiles": 5,
                    "maxFileSize": 5242880
                }
            ]
        },
        "flushInterval": 3000
    },
    "httpServer": {
        "enable": false,
        "address": "0.0.0.0",
        "port": 9005,
        "threadCount": 1
    },
    "httpsServer": {
        "enable": true,
        "address": "0.0.0.0",
        "port": 9006,
        "threadCount": 1,
        "sslCert": "",
        "sslKey": ""
    },
    "pollingRates": {
        "corvantaDevicesState": 300,
        "devices": 300,
        "helixwork": 1000,
        "corvantaDevicesStateLimit": 5000,
        "deviceRequestWait": 1000
    }
})");
}

struct MergeCase {
    const char* name;
    std::string document;
    // Applied to the defaults to give the expected result; nullptr: the document fails.
    std::function<void(ConfigStore_t&)> change;
    // Exact log lines in their order; empty means the merge logs nothing.
    std::vector<std::string> messages;
};

// Prints a case by its name instead of the pointer value in test output.
void PrintTo(const MergeCase* c, std::ostream* os) {
    *os << c->name;
}

// Follows every type mismatch and non-object document; decode and parse errors appear alone.
const std::string kMergeFailed = "[RapidJSONMerge] Failed to merge source JSON into base object";

// Types are named as the merge names them, e.g. "String", "True", "Object", "Null".
std::string mismatch(const char* key, const char* sourceType, const char* destinationType) {
    return fmt::format("[RapidJSONMerge] Source field \"{}\" has type {}, but destination has type {}.", key,
                       sourceType, destinationType);
}

// The path lists keys and array positions from the root, e.g.
// [root][logging][sinks][fileSinks][1][maxFileSize].
std::string decodeError(const char* path, const std::string& error) {
    return fmt::format("[RapidJSONMerge] Error at {} when parsing merged JSON Configuration: {}", path,
                       error);
}

std::string deeplyNested(int depth) {
    // Depth 3 gives {"unknownKey": [[[]]]}; the table uses 200000 levels, under a key the
    // configuration does not know.
    return R"({"unknownKey": )" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// The same deep object under one unknown key twice: the second is merged into the first level by level.
std::string repeatedDeepObject(int depth) {
    // Depth 2 gives {"unknownKey": {"x": {"x": 1}}, "unknownKey": {"x": {"x": 1}}}, so the second
    // copy merges into the first at every level.
    std::string object;
    for (int i = 0; i < depth; ++i) {
        object += R"({"x": )";
    }
    object += "1" + std::string(depth, '}');
    return R"({"unknownKey": )" + object + R"(, "unknownKey": )" + object + "}";
}

const MergeCase kMergeCases[] = {
    {"empty object changes nothing", "{}", [](ConfigStore_t&) {}, {}},
    {"one scalar",
     R"({"httpServer": {"port": 8080}})",
     [](ConfigStore_t& c) { c.httpServer.port = 8080; },
     {}},
    {"false over true and true over false are one type",
     R"({"httpServer": {"enable": true}, "httpsServer": {"enable": false}})",
     [](ConfigStore_t& c) {
         // The mismatch messages name true and false as separate types, yet replacing either with
         // the other merges.
         c.httpServer.enable = true;
         c.httpsServer.enable = false;
     },
     {}},
    {"string for a number",
     R"({"httpServer": {"port": "8080"}})",
     nullptr,
     {mismatch("port", "String", "Number"), kMergeFailed}},
    {"a valid change does not save a document with a mismatch",
     R"({"pollingRates": {"devices": 10}, "httpsServer": {"port": true}})",
     nullptr,
     {mismatch("port", "True", "Number"), kMergeFailed}},
    {"mismatch at depth",
     R"({"logging": {"sinks": {"consoleSinks": {"enable": true}}}})",
     nullptr,
     {mismatch("consoleSinks", "Object", "Array"), kMergeFailed}},
    {"null for a record",
     R"({"httpServer": null})",
     nullptr,
     {mismatch("httpServer", "Null", "Object"), kMergeFailed}},
    {"unknown top-level key is ignored", R"({"futureFeature": {"x": [1, 2]}})", [](ConfigStore_t&) {}, {}},
    {"new logger name",
     R"({"logging": {"loggers": {"main_unix": "trace"}}})",
     [](ConfigStore_t& c) { c.logging.loggers["main_unix"] = spdlog::level::trace; },
     {}},
    {"changed level of a logger",
     R"({"logging": {"loggers": {"default": "off"}}})",
     [](ConfigStore_t& c) { c.logging.loggers["default"] = spdlog::level::off; },
     {}},
    {"level name not in the table",
     R"({"logging": {"loggers": {"main_unix": "warning"}}})",
     nullptr,
     {decodeError("[root][logging][loggers][main_unix]", "Invalid enumeration value: \"warning\"")}},
    {"added console sink",
     kAddedConsoleSink,
     [](ConfigStore_t& c) { c.logging.sinks.consoleSinks.push_back(addedConsoleSink()); },
     {}},
    {"added file sink without maxFileSize",
     addedFileSink(""),
     nullptr,
     {decodeError("[root][logging][sinks][fileSinks][1][maxFileSize]", "Missing mandatory object key")}},
    {"added file sink at the unsigned 32-bit limit",
     addedFileSink("4294967295"),
     [](ConfigStore_t& c) {
         // Mirrors addedFileSink("4294967295") field by field; the path fields are win, mac and
         // lin in that order.
         LoggingSink_File_t sink;
         sink.enable = true;
         sink.level = spdlog::level::err;
         sink.pattern = "%v";
         sink.path = {"w", "/tmp/m", "/tmp/l"};
         sink.baseFileName = "extra.log";
         sink.maxFiles = 1;
         // The unsigned 32-bit maximum is accepted, while the next case's 4294967296 is not.
         sink.maxFileSize = 4294967295u;
         c.logging.sinks.fileSinks.push_back(sink);
     },
     {}},
    {"added file sink above the unsigned 32-bit limit",
     addedFileSink("4294967296"),
     nullptr,
     {decodeError("[root][logging][sinks][fileSinks][1][maxFileSize]",
                  "JSON value is a Number, expected Unsigned Integer")}},
    {"port out of range",
     R"({"httpServer": {"port": 65536}})",
     nullptr,
     {decodeError("[root][httpServer][port]", "Integer value 65536 is outside range [0, 65535]")}},
    {"last of a repeated key wins",
     R"({"httpServer": {"port": 1, "port": 2}})",
     [](ConfigStore_t& c) { c.httpServer.port = 2; },
     {}},
    {"short flush interval is kept as given",
     R"({"logging": {"flushInterval": 500}})",
     [](ConfigStore_t& c) { c.logging.flushInterval = 500; },
     {}},
    {"empty text", "", nullptr, {"[RapidJSONMerge] Failed to parse source JSON: "}},
    {"trailing comma",
     R"({"httpServer": {"port": 1},})",
     nullptr,
     {R"([RapidJSONMerge] Failed to parse source JSON: {"httpServer": {"port": 1},})"}},
    {"two values", "{} {}", nullptr, {"[RapidJSONMerge] Failed to parse source JSON: {} {}"}},
    {"well-formed UTF-8 text",
     "{\"httpServer\": {\"address\": \"h\xC3\xB6st\xF0\x9F\x98\x80\"}}",
     [](ConfigStore_t& c) { c.httpServer.address = "h\xC3\xB6st\xF0\x9F\x98\x80"; },
     {}},
    {"ill-formed UTF-8 in a text",
     "{\"httpServer\": {\"address\": \"0.\x8D.0.0\"}}",
     nullptr,
     {"[RapidJSONMerge] Failed to parse source JSON: {\"httpServer\": {\"address\": \"0.\x8D.0.0\"}}"}},
    {"truncated UTF-8 sequence in a text",
     "{\"httpServer\": {\"address\": \"\xE1%\"}}",
     nullptr,
     {"[RapidJSONMerge] Failed to parse source JSON: {\"httpServer\": {\"address\": \"\xE1%\"}}"}},
    {"escaped surrogate pair",
     R"({"httpServer": {"address": "h\ud83d\ude00"}})",
     [](ConfigStore_t& c) { c.httpServer.address = "h\xF0\x9F\x98\x80"; },
     {}},
    {"escaped lone low surrogate",
     R"({"httpServer": {"address": "a\udeaab"}})",
     nullptr,
     {R"([RapidJSONMerge] Source JSON has a text that is not well-formed UTF-8: {"httpServer": {"address": "a\udeaab"}})"}},
    {"escaped lone low surrogate in a key",
     R"({"logging": {"loggers": {"x\udc00": "warn"}}})",
     nullptr,
     {R"([RapidJSONMerge] Source JSON has a text that is not well-formed UTF-8: {"logging": {"loggers": {"x\udc00": "warn"}}})"}},
    {"ill-formed UTF-8 in a key",
     "{\"logging\": {\"loggers\": {\"default\xFF\": \"warn\"}}}",
     nullptr,
     {"[RapidJSONMerge] Failed to parse source JSON: {\"logging\": {\"loggers\": {\"default\xFF\": "
      "\"warn\"}}}"}},
    {"comment", "// x\n{}", nullptr, {"[RapidJSONMerge] Failed to parse source JSON: // x\n{}"}},
    {"array document",
     "[]",
     nullptr,
     {"[RapidJSONMerge] mergeObjects() called with a non-object value.", kMergeFailed}},
    {"number document",
     "7",
     nullptr,
     {"[RapidJSONMerge] mergeObjects() called with a non-object value.", kMergeFailed}},
    {"deep nesting under an unknown key", deeplyNested(200000), [](ConfigStore_t&) {}, {}},
    {"deep object merged into itself", repeatedDeepObject(200000), [](ConfigStore_t&) {}, {}},
};

// Each case's parameter points into the table: some documents are hundreds of kilobytes, and the test
// framework copies each parameter several times at every start of the program.
std::vector<const MergeCase*> mergeCases() {
    // The pointers lead into the static table, which outlives every test.
    std::vector<const MergeCase*> cases;
    for (const MergeCase& c : kMergeCases) cases.push_back(&c);
    return cases;
}

// Combines the fixture's capture and apply with the table pointer as the parameter.
class MergeTableTest : public ConfigurationTest, public ::testing::WithParamInterface<const MergeCase*> {};

TEST_P(MergeTableTest, MergedOrUnchanged) {
    const MergeCase& c = *GetParam();
    ConfigStore_t config = getDefaultConfiguration();
    const bool merged = apply(config, c.document);

    ConfigStore_t expected = getDefaultConfiguration();
    if (c.change) {
        c.change(expected);
    }
    // A merge succeeds exactly in the cases that name a change.
    EXPECT_EQ(merged, static_cast<bool>(c.change));
    // Failing cases must still equal the defaults; the JSON of the actual configuration is printed
    // when they differ.
    EXPECT_TRUE(config == expected) << Corvanta::DataAdapters::AsJsonifiedString(config);
    // Comparing the messages also catches merges that log on success or log more than one reason.
    EXPECT_EQ(takeMessages(), c.messages);
}

INSTANTIATE_TEST_SUITE_P(Documents, MergeTableTest, ::testing::ValuesIn(mergeCases()),
                         [](const ::testing::TestParamInfo<const MergeCase*>& info) {
                             std::string name;
                             for (const char ch : std::string(info.param->name)) {
                                 // Test names allow only letters, digits and '_', so every other
                                 // character becomes '_': "one scalar" becomes "one_scalar". The
                                 // unsigned char cast keeps isalnum defined for bytes above 127.
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             }
                             return name;
                         });

TEST_F(ConfigurationTest, FailedDocumentThenGoodDocument) {
    ConfigStore_t config = getDefaultConfiguration();
    // The enable member is valid but the port is not; the whole document is rejected.
    EXPECT_FALSE(apply(config, R"({"httpServer": {"enable": true, "port": "8080"}})"));
    EXPECT_TRUE(apply(config, R"({"httpServer": {"port": 8081}})"));
    EXPECT_EQ(config.httpServer.port, 8081);
    // enable stays at its default false, so nothing from the rejected document remained.
    EXPECT_FALSE(config.httpServer.enable) << "the failed document's valid member must not survive";
}

// Each document is merged over the record the ones before it gave, so a text must come through the next
// merge unchanged.
TEST_F(ConfigurationTest, NonAsciiTextsSurviveALaterDocument) {
    ConfigStore_t config = getDefaultConfiguration();
    const std::string path = "/var/log/h\xC3\xB6st/\xE2\x82\xAC";
    ASSERT_TRUE(apply(config, R"({"logging": {"loggers": {"n\u00e4me": "warn"}, "sinks": {"fileSinks": [
        {"enable": true, "level": "err", "pattern": "%v", "path": {"win": "w", "mac": "m", "lin": ")" +
                                  path +
                                  R"("}, "baseFileName": "x.log", "maxFiles": 1, "maxFileSize": 1}]}}})"));
    const ConfigStore_t first = config;
    // Merging over the first result re-encodes every existing text, including the non-ASCII path
    // and logger name.
    ASSERT_TRUE(apply(config, R"({"httpServer": {"port": 8081}})"));
    EXPECT_EQ(config.logging.sinks.fileSinks.back().path.lin, path);
    EXPECT_EQ(config.logging.loggers.count("n\xC3\xA4me"), 1u);
    // Restoring the port makes the full comparison show that nothing else changed.
    config.httpServer.port = first.httpServer.port;
    EXPECT_TRUE(config == first) << Corvanta::DataAdapters::AsJsonifiedString(config);
}

TEST_F(ConfigurationTest, SinksAccumulateAcrossDocuments) {
    ConfigStore_t config = getDefaultConfiguration();
    const auto builtIn = config.logging.sinks.consoleSinks.front();
    ASSERT_TRUE(apply(config, kAddedConsoleSink));
    ASSERT_TRUE(apply(config, kAddedConsoleSink));
    // One built-in console sink plus two added copies: even identical entries are appended.
    ASSERT_EQ(config.logging.sinks.consoleSinks.size(), 3u);
    EXPECT_TRUE(config.logging.sinks.consoleSinks[0] == builtIn);
    EXPECT_TRUE(config.logging.sinks.consoleSinks[1] == addedConsoleSink());
    EXPECT_TRUE(config.logging.sinks.consoleSinks[2] == addedConsoleSink());
    // Only console sinks were added, so the file sinks stay at the built-in one.
    EXPECT_EQ(config.logging.sinks.fileSinks.size(), 1u);
}

// The logging library flushes every whole number of seconds, and 0 s means never: round up, at least 1 s.
TEST(FlushIntervalTest, RoundsUpToWholeSecondsNeverZero) {
    const std::pair<std::uint32_t, long> cases[] = {
        {0, 1}, {1, 1}, {999, 1}, {1000, 1}, {1001, 2}, {3000, 3}, {4294967295u, 4294968}};
    for (const auto& [milliseconds, seconds] : cases) {
        EXPECT_EQ(flushIntervalSeconds(milliseconds).count(), seconds) << milliseconds;
    }
}

} // namespace
