/*
 * Checks how JsonCodec decodes the configuration records from rapidjson documents. A valid
 * document yields every member, and each kind of wrong input yields an error context that names
 * the JSON path and carries a fixed message. Most failure cases start from validConfig, change one
 * value through a JSON pointer in decodeEdited, and compare the reported node path and message.
 * Further tests pin the order in which failures are found, duplicate map keys, edge values that
 * still decode, how ErrorContext_t builds its path, and that encoding then decoding gives back an
 * equal record.
 */
#include "DecodeTestRecords.h"

#include "software-common/DataAdapters/EncodeAdapters.h"
#include "software-common/JsonCommon/RapidJSONCommon.h"

#include <gtest/gtest.h>
#include <rapidjson/pointer.h>

#include <cctype>
#include <ostream>
#include <string>

using namespace Corvanta::DataAdapters;
using namespace DecodeTest;

namespace {

// This text decodes without error, and every failure case edits exactly one value of it, so any
// error the decoder reports belongs to that edit. The second console sink uses level off and an
// empty pattern, which decode as ordinary values.
const char* validConfig = R"({
    "httpServer": {"enabled": true, "port": 8080, "threads": 4, "address": "127.0.0.1", "extraPorts": [1, 2]},
    "logging": {
        "flushInterval": 500,
        "loggers": {"main_unix": "info", "HelixManager": "trace"},
        "sinks": {
            "consoleSinks": [
                {"level": "info", "colour": true, "pattern": "%v"},
                {"level": "off", "colour": false, "pattern": ""}
            ],
            "fileSinks": [
                {"level": "debug", "path": "~/.corvanta/Helixd/log", "maxSize": 1048576, "maxFiles": 3}
            ]
        }
    }
})";

// A parse error is recorded with EXPECT rather than ASSERT, so the calling test goes on after
// reporting the bad text.
rapidjson::Document parse(const char* text) {
    rapidjson::Document doc;
    doc.Parse(text);
    EXPECT_FALSE(doc.HasParseError()) << text;
    return doc;
}

// Decodes text as any record or value type T, so tests can decode a single member type such as
// uint16_t or a map without building a whole Config.
template <class T> DecodeResult<T> decodeText(const char* text) {
    return JsonCodec<T>::decode(parse(text));
}

// The valid document with one value replaced (or removed when the replacement is null).
DecodeResult<Config> decodeEdited(const char* pointer, const char* replacement) {
    // The document is parsed afresh for each case, so one case's edit never reaches another.
    rapidjson::Document doc = parse(validConfig);
    if (replacement) {
        // The replacement is parsed as a JSON text of its own and deep-copied into the edited
        // document's allocator. The inserted value therefore stays valid for as long as doc does,
        // even after value is destroyed at the end of this block.
        rapidjson::Document value = parse(replacement);
        rapidjson::Value copy;
        copy.CopyFrom(value, doc.GetAllocator());
        // Set creates a missing path and replaces any value already at it. The empty pointer names
        // the root, so the root case replaces the whole document with [1].
        rapidjson::Pointer(pointer).Set(doc, copy);
    } else {
        // Erase returns false when nothing is at the pointer, so a mistyped pointer in a case
        // fails here instead of passing as a missing-key error.
        EXPECT_TRUE(rapidjson::Pointer(pointer).Erase(doc)) << pointer;
    }
    return JsonCodec<Config>::decode(doc);
}

} // namespace

TEST(JsonDecode, ValidDocumentGivesEveryMember) {
    auto result = decodeText<Config>(validConfig);
    auto config = getResultFromContext(result);
    // The error is only dereferenced when the result is empty, which is when an error should be
    // present; the message names where decoding stopped.
    ASSERT_TRUE(config.has_value()) << getErrorFromContext(result)->getNodePath() << ": "
                                    << getErrorFromContext(result)->getError();
    // A successful result carries no error alongside it.
    EXPECT_FALSE(getErrorFromContext(result).has_value());
    EXPECT_EQ(config->httpServer.port, 8080);
    EXPECT_EQ(config->httpServer.threads, 4);
    EXPECT_EQ(config->httpServer.extraPorts, (std::vector<uint16_t>{1, 2}));
    EXPECT_EQ(config->logging.loggers.at("HelixManager"), spdlog::level::trace);
    ASSERT_EQ(config->logging.sinks.consoleSinks.size(), 2u);
    EXPECT_EQ(config->logging.sinks.consoleSinks[1].level, spdlog::level::off);
    ASSERT_EQ(config->logging.sinks.fileSinks.size(), 1u);
    // The path keeps its leading tilde, so decoding a path neither expands nor normalizes it.
    EXPECT_EQ(config->logging.sinks.fileSinks[0].path, std::filesystem::path("~/.corvanta/Helixd/log"));
    EXPECT_EQ(config->logging.sinks.fileSinks[0].maxSize, 1048576u);
}

// One row of the failure table: a label, the JSON pointer to edit, the replacement JSON text, and
// the expected node path and message. Pointers use slash-separated keys and list indexes, while
// node paths use bracketed steps below [root].
struct FailureCase {
    const char* what;
    const char* pointer;
    const char* replacement; // nullptr: the key is removed
    const char* path;
    const char* message;
};

// Lets gtest print a failing parameter by its label instead of dumping the struct's bytes.
void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.what;
}

// Turns the label into a gtest parameter name, which may hold only letters, digits and
// underscores. Every other character becomes an underscore, so "port above 16 bits" becomes
// port_above_16_bits. Labels must stay distinct after this mapping, or the instantiation fails.
std::string caseName(const testing::TestParamInfo<FailureCase>& info) {
    std::string name;
    for (const char* p = info.param.what; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

class JsonDecodeFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(JsonDecodeFailure, ReportsThePathAndTheMessage) {
    const auto& c = GetParam();
    auto result = decodeEdited(c.pointer, c.replacement);
    auto error = getErrorFromContext(result);
    // ASSERT stops the test here when the edit decoded successfully, so the dereferences below run
    // only on an error.
    ASSERT_TRUE(error.has_value());
    EXPECT_FALSE(getResultFromContext(result).has_value());
    EXPECT_EQ(error->getNodePath(), c.path);
    EXPECT_EQ(error->getError(), c.message);
}

// The unsigned rows show that a value above the member's width is out of range, while -1, 80.0 and
// 1e3 are refused as not unsigned integers even where the value would fit. A uint64_t member gives
// that same refusal for 4294967296, one above the largest 32-bit value. Other rows cover type
// mismatches, level names matched case-sensitively, missing keys, a null record and a non-object
// root.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonDecodeFailure,
    testing::Values(
        FailureCase{"port above 16 bits", "/httpServer/port", "65536", "[root][httpServer][port]",
                    "Integer value 65536 is outside range [0, 65535]"},
        FailureCase{"8-bit above range", "/httpServer/threads", "256", "[root][httpServer][threads]",
                    "Integer value 256 is outside range [0, 255]"},
        FailureCase{"negative port", "/httpServer/port", "-1", "[root][httpServer][port]",
                    "JSON value is a Number, expected Unsigned Integer"},
        FailureCase{"port with a fraction", "/httpServer/port", "80.0", "[root][httpServer][port]",
                    "JSON value is a Number, expected Unsigned Integer"},
        FailureCase{"port as text", "/httpServer/port", "\"80\"", "[root][httpServer][port]",
                    "JSON value is a String, expected Unsigned Integer"},
        FailureCase{"64-bit member above 32 bits", "/logging/sinks/fileSinks/0/maxSize", "4294967296",
                    "[root][logging][sinks][fileSinks][0][maxSize]",
                    "JSON value is a Number, expected Unsigned Integer"},
        FailureCase{"file sink member", "/logging/sinks/fileSinks/0/maxFiles", "1e3",
                    "[root][logging][sinks][fileSinks][0][maxFiles]",
                    "JSON value is a Number, expected Unsigned Integer"},
        FailureCase{"boolean from text", "/httpServer/enabled", "\"true\"", "[root][httpServer][enabled]",
                    "JSON value is a String, expected Boolean"},
        FailureCase{"boolean from null", "/httpServer/enabled", "null", "[root][httpServer][enabled]",
                    "JSON value is a Null, expected Boolean"},
        FailureCase{"boolean from a number", "/httpServer/enabled", "1", "[root][httpServer][enabled]",
                    "JSON value is a Number, expected Boolean"},
        FailureCase{"unknown level name", "/logging/sinks/consoleSinks/1/level", "\"warning\"",
                    "[root][logging][sinks][consoleSinks][1][level]",
                    "Invalid enumeration value: \"warning\""},
        FailureCase{"level in the wrong case", "/logging/sinks/consoleSinks/0/level", "\"Info\"",
                    "[root][logging][sinks][consoleSinks][0][level]", "Invalid enumeration value: \"Info\""},
        FailureCase{"level as a number", "/logging/sinks/consoleSinks/0/level", "3",
                    "[root][logging][sinks][consoleSinks][0][level]",
                    "JSON value is a Number, expected String"},
        FailureCase{"level as true", "/logging/sinks/fileSinks/0/level", "true",
                    "[root][logging][sinks][fileSinks][0][level]", "JSON value is a True, expected String"},
        FailureCase{"bad logger level", "/logging/loggers/main_unix", "\"error\"",
                    "[root][logging][loggers][main_unix]", "Invalid enumeration value: \"error\""},
        FailureCase{"loggers as an array", "/logging/loggers", "[]", "[root][logging][loggers]",
                    "JSON value is a Array, expected Object"},
        FailureCase{"text from a number", "/logging/sinks/consoleSinks/0/pattern", "5",
                    "[root][logging][sinks][consoleSinks][0][pattern]", "Item type Number is not a string"},
        FailureCase{"path from false", "/logging/sinks/fileSinks/0/path", "false",
                    "[root][logging][sinks][fileSinks][0][path]",
                    "Item type False cannot be converted to a file path"},
        FailureCase{"list as an object", "/logging/sinks/consoleSinks", "{}",
                    "[root][logging][sinks][consoleSinks]", "JSON value is a Object, expected Array"},
        FailureCase{"list element not a record", "/logging/sinks/fileSinks/0", "\"x\"",
                    "[root][logging][sinks][fileSinks][0]", "JSON value is a String, expected Object"},
        FailureCase{"list of numbers", "/httpServer/extraPorts/1", "70000",
                    "[root][httpServer][extraPorts][1]", "Integer value 70000 is outside range [0, 65535]"},
        FailureCase{"missing nested key", "/logging/sinks/fileSinks/0/maxFiles", nullptr,
                    "[root][logging][sinks][fileSinks][0][maxFiles]", "Missing mandatory object key"},
        FailureCase{"missing first key", "/httpServer", nullptr, "[root][httpServer]",
                    "Missing mandatory object key"},
        FailureCase{"record as null", "/logging", "null", "[root][logging]",
                    "JSON value is a Null, expected Object"},
        FailureCase{"root not an object", "", "[1]", "[root]", "JSON value is a Array, expected Object"}),
    caseName);

// The wrong fields are threads and address in httpServer, and flushInterval and consoleSinks in
// logging. Members are checked in the record's declared order, not the document's, and within
// httpServer threads comes before address, so threads is the one reported.
TEST(JsonDecode, TheFirstFailureInDeclarationOrderWins) {
    // Several members are wrong; the document lists logging first, the record declares httpServer first.
    auto result = decodeText<Config>(R"({
        "logging": {"flushInterval": -5, "loggers": {}, "sinks": {"consoleSinks": 1, "fileSinks": []}},
        "httpServer": {"enabled": true, "port": 8080, "threads": "x", "address": 5, "extraPorts": []}
    })");
    auto error = getErrorFromContext(result);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->getNodePath(), "[root][httpServer][threads]");
    EXPECT_EQ(error->getError(), "JSON value is a String, expected Unsigned Integer");

    // A missing first member is reported even though later members are also wrong.
    result = decodeText<Config>(R"({"logging": 5})");
    // The missing httpServer key comes first in declared order, so it wins over logging holding a
    // number instead of an object.
    error = getErrorFromContext(result);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->getNodePath(), "[root][httpServer]");
    EXPECT_EQ(error->getError(), "Missing mandatory object key");
}

// Each run repeats main_unix after another key. The error is the same whether the repeat holds a
// valid level, an unknown name or a number, so the duplicate is found before the repeated value is
// decoded. The path names the key, not a position.
TEST(JsonDecode, DuplicateMapKeyIsReportedAtItsSecondOccurrenceWhateverItsValue) {
    for (const char* second : {"\"info\"", "\"bogus\"", "7"}) {
        std::string text =
            std::string(R"({"main_unix": "debug", "other": "warn", "main_unix": )") + second + "}";
        auto result = decodeText<std::map<std::string, spdlog::level::level_enum>>(text.c_str());
        auto error = getErrorFromContext(result);
        ASSERT_TRUE(error.has_value()) << text;
        EXPECT_EQ(error->getNodePath(), "[root][main_unix]");
        EXPECT_EQ(error->getError(), "Duplicate map key \"main_unix\"");
    }
}

TEST(JsonDecode, EdgesThatDecode) {
    // Unsigned limits.
    EXPECT_EQ(getResultFromContext(decodeText<uint16_t>("65535")).value_or(0), 65535);
    // uint64_t accepts 4294967295, the largest 32-bit value, and zero decodes as itself. Each
    // value_or fallback differs from the expected value, so a failed decode cannot pass.
    EXPECT_EQ(getResultFromContext(decodeText<uint64_t>("4294967295")).value_or(0), 4294967295u);
    EXPECT_EQ(getResultFromContext(decodeText<uint32_t>("0")).value_or(1), 0u);
    // Empty containers.
    auto emptyList = getResultFromContext(decodeText<std::vector<ConsoleSink>>("[]"));
    ASSERT_TRUE(emptyList.has_value());
    EXPECT_TRUE(emptyList->empty());
    auto emptyMap = getResultFromContext(decodeText<std::map<std::string, spdlog::level::level_enum>>("{}"));
    ASSERT_TRUE(emptyMap.has_value());
    EXPECT_TRUE(emptyMap->empty());
    // Text ends at its first NUL; paths are taken unchanged.
    EXPECT_EQ(getResultFromContext(decodeText<std::string>(R"("ab\u0000cd")")).value_or("?"), "ab");
    EXPECT_EQ(getResultFromContext(decodeText<std::filesystem::path>(R"("~/a/../b/")")).value_or("?"),
              std::filesystem::path("~/a/../b/"));
    // Keys that name no member are ignored; a repeated record key gives its first occurrence.
    auto sink = getResultFromContext(decodeText<ConsoleSink>(
        R"({"level": "err", "extra": [1, 2], "colour": false, "pattern": "first", "pattern": 7})"));
    ASSERT_TRUE(sink.has_value());
    // The expected record takes its level from err, colour false, and pattern from the first
    // "pattern" key. The second "pattern" key, which holds a number, is neither used nor reported,
    // and the unknown key extra is skipped.
    EXPECT_EQ(*sink, (ConsoleSink{spdlog::level::err, false, "first"}));
}

// An ErrorContext_t made from a message alone sits at [root]. Wrapping it under a key puts that
// key in front, so nesting fileSinks around 0 around maxFiles reads
// [root][fileSinks][0][maxFiles], while the message stays the innermost one. A copy reports the
// same path.
TEST(JsonDecode, ErrorContextBuildsItsPathOneStepAtATime) {
    ErrorContext_t leaf("broken");
    EXPECT_EQ(leaf.getNodePath(), "[root]");
    ErrorContext_t keyed("maxFiles", std::string("broken"));
    ErrorContext_t nested("fileSinks", ErrorContext_t("0", keyed));
    EXPECT_EQ(nested.getNodePath(), "[root][fileSinks][0][maxFiles]");
    EXPECT_EQ(nested.getError(), "broken");
    ErrorContext_t copy = nested;
    EXPECT_EQ(copy.getNodePath(), nested.getNodePath());
}

TEST(JsonDecode, EncodingThenDecodingGivesTheRecordBack) {
    Config config;
    // The values stress the encoder: the largest 16-, 8- and 32-bit values, an address with quotes
    // and a backslash, an empty map key, a pattern with a newline and a tab, a path with a space
    // and a non-ASCII letter, and an empty path.
    config.httpServer = {false, 65535, 255, "::1 \"quoted\" \\ back", {0, 65535}};
    config.logging.flushInterval = 4294967295u;
    config.logging.loggers = {
        {"a", spdlog::level::trace}, {"zz", spdlog::level::off}, {"", spdlog::level::critical}};
    config.logging.sinks.consoleSinks = {{spdlog::level::warn, true, "[%H:%M:%S] %v\n\t"}};
    config.logging.sinks.fileSinks = {{spdlog::level::err, "/tmp/log dir/é", 4294967295u, 0},
                                      {spdlog::level::info, "", 0, 1}};

    std::string text = AsJsonifiedString(config);
    auto back = getResultFromContext(decodeText<Config>(text.c_str()));
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, config) << text;
    // Encoding the decoded record gives back the same text, so equal records encode identically,
    // map order included.
    EXPECT_EQ(AsJsonifiedString(*back), text);

    // A default-made record (empty lists and map, zero numbers) too.
    Config empty{};
    // A value-initialized Config has zero numbers, empty texts and an empty map and lists, and it
    // must also decode back equal.
    auto emptyBack = getResultFromContext(decodeText<Config>(AsJsonifiedString(empty).c_str()));
    ASSERT_TRUE(emptyBack.has_value());
    EXPECT_EQ(*emptyBack, empty);
}
