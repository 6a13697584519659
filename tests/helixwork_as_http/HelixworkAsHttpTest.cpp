// The REST-to-UEI bridge without a device: display forms of values read, the conversion of a write's
// "value" by value type, request bodies under the nesting limit, and every refusal a write or read gives
// before (or instead of) reaching a device.

#include "HelixworkAsHttp/HelixworkAsHttp.h"
#include "HelixworkAsHttp/RequestBodyJson.h"
#include "HelixworkAsHttp/UeiPath.h"
#include "HelixworkAsHttp/UeiWriteValue.h"
#include "log_capture/LogCapture.h"
#include "software-common/Configuration/ServiceConfiguration.h"
#include "software-common/DataAdapters/EncodeAdapters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using Corvanta::DataAdapters::AsJsonifiedString;
using EndpointBinder::V1::EmptyStruct;
using EndpointBinder::V1::Error;
using HelixworkAsHttpV1::WriteData;

namespace {

// Removes every space and line feed, including those inside JSON strings, so expected records can
// be written without caring how the serializer lays them out. For the same reason a pretty value
// such as "000A, 00FF, 1000" compares here as "000A,00FF,1000", and the exact separator has to be
// checked apart from the table below.
std::string compact(std::string text) {
    text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\n'; }),
               text.end());
    return text;
}

// Each raw alternative goes through the same asPrettyValue call the bridge would use, and the
// whole record is serialized. An empty raw value gives "{}", so both members are left out. Byte
// vectors show as text, 16-bit words as four upper-case hex digits and 32-bit words as eight, with
// rawValue always keeping the plain numbers.
TEST(HelixworkAsHttpValue, DisplayFormsOfEachRawValue) {
    struct Case {
        HelixworkAsHttpV1::RawValue raw;
        std::string json; // the value record, spaces and line feeds removed
    };
    const Case cases[] = {
        {boost::blank(), "{}"},
        {true, R"({"value":true,"rawValue":true})"},
        {uint8_t{200}, R"({"value":200,"rawValue":200})"},
        {uint16_t{65535}, R"({"value":65535,"rawValue":65535})"},
        {uint32_t{4294967295u}, R"({"value":4294967295,"rawValue":4294967295})"},
        {std::vector<uint8_t>{'H', 'u', 'b'}, R"({"value":"Hub","rawValue":[72,117,98]})"},
        {std::vector<uint8_t>{}, R"({"value":"","rawValue":[]})"},
        {std::vector<uint16_t>{10, 255, 4096}, R"({"value":"000A,00FF,1000","rawValue":[10,255,4096]})"},
        {std::vector<uint16_t>{}, R"({"value":"","rawValue":[]})"},
        {std::vector<uint32_t>{1, 0xDEADBEEF}, R"({"value":"00000001,DEADBEEF","rawValue":[1,3735928559]})"},
    };
    // The cases run in one loop without a per-case label, so a failing comparison is identified by
    // the JSON text printed in its message.
    for (const auto& c : cases) {
        HelixworkAsHttpV1::Value value;
        value.rawValue = c.raw;
        // The visitor is generic, so asPrettyValue must accept every alternative of RawValue,
        // including the blank one, or this line will not compile.
        value.value =
            boost::apply_visitor([](const auto& raw) { return HelixworkAsHttp::asPrettyValue(raw); }, c.raw);
        EXPECT_EQ(compact(AsJsonifiedString(value)), c.json);
    }
    // The separator is ", " exactly.
    auto text = HelixworkAsHttp::asPrettyValue(std::vector<uint16_t>{10, 255, 4096});
    EXPECT_EQ(boost::get<std::string>(text), "000A, 00FF, 1000");
    // Bytes are taken as they are, a zero byte included.
    auto bytes = HelixworkAsHttp::asPrettyValue(std::vector<uint8_t>{'a', 0, 'b'});
    // The length argument is needed; built from the literal alone, the string would stop at the
    // zero byte and the comparison would lose the 'b'.
    EXPECT_EQ(boost::get<std::string>(bytes), std::string("a\0b", 3));
}

// ---- the "value" of a write ----

struct WriteCase {
    const char* label;
    uint32_t valueType;
    const char* json; // the "value" member
    // Success: a number or bytes; failure: the message (code oErrParse) and whether it is logged.
    boost::variant<unsigned, std::vector<uint8_t>, const char*> expected;
    bool logged = false;
};

// Lets gtest print a case by its label rather than dumping the raw bytes of the struct when a
// parameter is reported.
std::ostream& operator<<(std::ostream& os, const WriteCase& c) {
    return os << c.label;
}

const char* kNotBool = "Value Entry is not a bool type";
const char* kNotU8 = "Value Entry is not a uint8_t type";
const char* kNotU16 = "Value Entry is not a uint16_t type";
const char* kNotU32 = "Value Entry is not a uint32_t type";
// This message marks text that does not parse as a number at all; the four above it mark numbers
// that parse but fall outside the target type.
const char* kNotInteger = "Value can not be converted to an integer value.";

using Bytes = std::vector<uint8_t>;

// Cases are grouped by the value type their labels name. Types 9 and 0 are expected to fall
// through to the 32-bit handling. Several entries show non-obvious rules. For example,
// "-1294967296" as a 32-bit value is taken modulo 2^32, giving -1294967296 + 4294967296 =
// 3000000000. Word arrays are packed least significant byte first, so 4660 (0x1234) becomes 0x34,
// 0x12. As a long, "258" (0x102) becomes 2, 1, 0, 0. Range refusals are expected to log "Invalid
// Value Entry", while unparsable scalar text is not.
const WriteCase kWriteCases[] = {
    {"BoolTextAnyCase", 1, R"("tRuE")", 1u},
    {"BoolTextOne", 1, R"("1")", 1u},
    {"BoolTextFalse", 1, R"("FALSE")", 0u},
    {"BoolTextZero", 1, R"("0")", 0u},
    {"BoolJsonTrue", 1, "true", 1u},
    {"BoolJsonFalse", 1, "false", 0u},
    {"BoolNonzeroInteger", 1, "-7", 1u},
    {"BoolZero", 1, "0", 0u},
    {"BoolYes", 1, R"("yes")", kNotBool, true},
    {"BoolPaddedText", 1, R"(" true")", kNotBool, true},
    {"BoolFraction", 1, "0.5", kNotBool, true},
    {"BoolNull", 1, "null", kNotBool, true},

    {"U8Number", 2, "255", 255u},
    {"U8Text", 2, R"("  +42")", 42u},
    {"U8TrailingIgnored", 2, R"("12abc")", 12u},
    {"U8TooLarge", 2, "256", kNotU8, true},
    {"U8Negative", 2, "-1", kNotU8, true},
    {"U8NegativeText", 2, R"("-1")", kNotU8, true},
    {"U8NotNumberText", 2, R"("abc")", kNotInteger, false},
    {"U8TextBeyondInt", 2, R"("99999999999")", kNotInteger, false},
    {"U8Fraction", 2, "1.5", kNotU32, true},
    {"U8Bool", 2, "true", kNotU32, true},
    {"U8Array", 2, "[1]", kNotU32, true},

    {"U16Number", 3, "65535", 65535u},
    {"U16TooLarge", 3, R"("65536")", kNotU16, true},
    {"U16HugeNumber", 3, "4294967296", kNotU32, true},

    {"U32Number", 4, "2147483647", 2147483647u},
    {"U32MinusOneIsAllOnes", 4, "-1", 4294967295u},
    {"U32MinusOneText", 4, R"("-1")", 4294967295u},
    {"U32AboveSignedRange", 4, "2147483648", 2147483648u},
    {"U32TextAboveSignedRange", 4, R"("3000000000")", 3000000000u},
    {"U32Largest", 4, "4294967295", 4294967295u},
    {"U32LargestText", 4, R"(" +4294967295x")", 4294967295u},
    {"U32MostNegativeIsTwosComplement", 4, "-2147483648", 2147483648u},
    {"U32NegativeTextIsTwosComplement", 4, R"("-1294967296")", 3000000000u},
    {"U32TooLarge", 4, "4294967296", kNotU32, true},
    {"U32TooLargeText", 4, R"("4294967296")", kNotU32, true},
    {"U32BelowSignedRange", 4, "-2147483649", kNotU32, true},
    {"U32HugeNumber", 4, "18446744073709551615", kNotU32, true},
    {"U32NotNumberText", 4, R"("abc")", kNotInteger, false},
    {"U32TextBeyond64Bits", 4, R"("99999999999999999999")", kNotInteger, false},
    {"U32Object", 4, "{}", kNotU32, true},
    {"UnknownTypeAsU32", 9, R"("7")", 7u},
    {"NoneTypeAsU32", 0, "3", 3u},

    {"BytesText", 5, R"("Hub")", Bytes{'H', 'u', 'b'}},
    {"BytesLongTextUnchecked", 5, R"("abcdefghijklmnopqrstuvwxyz")",
     Bytes{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm',
           'n', 'o', 'p', 'q', 'r', 's', 't', 'u', 'v', 'w', 'x', 'y', 'z'}},
    {"BytesArray", 5, R"([0, "17", 255])", Bytes{0, 17, 255}},
    {"BytesEmptyArray", 5, "[]", Bytes{}},
    {"BytesElementTooLarge", 5, "[1, 256, 2]", kNotU8, true},
    {"BytesElementNotNumber", 5, R"([1, "x"])", kNotInteger, true},
    {"BytesElementBool", 5, "[true]", kNotInteger, true},
    {"BytesElementHuge", 5, "[18446744073709551615]", kNotU8, true},
    {"BytesNumber", 5, "5", "Value must be either a string or an array", false},

    {"WordsLeastSignificantFirst", 6, "[1, 2, 4660]", Bytes{1, 0, 2, 0, 0x34, 0x12}},
    {"WordsText", 6, R"(["65535"])", Bytes{0xFF, 0xFF}},
    {"WordsEmpty", 6, "[]", Bytes{}},
    {"WordsTooLarge", 6, "[65536]", kNotU16, true},
    {"WordsNegative", 6, "[-1]", kNotU16, true},
    {"WordsNotArray", 6, R"("1,2")", "Value must be an array", false},

    {"LongsLeastSignificantFirst", 7, R"([1, -1, "258"])", Bytes{1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 2, 1, 0, 0}},
    {"LongsAboveSignedRange", 7, R"([4294967295, "3000000000", -2147483648])",
     Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x5E, 0xD0, 0xB2, 0, 0, 0, 0x80}},
    {"LongsTooLarge", 7, "[1, 4294967296]", kNotU32, true},
    {"LongsTooLargeText", 7, R"(["4294967296"])", kNotU32, true},
    {"LongsBelowSignedRange", 7, "[-2147483649]", kNotU32, true},
    {"LongsElementFraction", 7, "[1.0]", kNotInteger, true},
    {"LongsNotArray", 7, "{}", "Value must be an array", false},
};

class WriteValue : public ::testing::TestWithParam<WriteCase> {};

// The log capture is installed before the conversion runs, so any message it writes is seen. Only
// the exact text "Invalid Value Entry" counts as logged; other messages are ignored.
TEST_P(WriteValue, ConvertsOrRefuses) {
    const WriteCase& c = GetParam();
    auto capture = helix::logcapture::LogCapture::install();
    rapidjson::Document value;
    // A parse failure here means the case's own JSON is malformed, not that the conversion failed,
    // so the test stops before calling writeDataFromJson.
    ASSERT_FALSE(value.Parse(c.json).HasParseError()) << c.json;
    const auto result = HelixworkAsHttpV1::writeDataFromJson(c.valueType, value);
    const auto messages = capture->messages();
    const bool logged = std::find(messages.begin(), messages.end(), "Invalid Value Entry") != messages.end();
    // Refusals must carry oErrParse whatever the value type, and the case's logged flag must
    // match. Returning here skips the success checks below.
    if (const auto* message = boost::get<const char*>(&c.expected)) {
        const Error* error = boost::get<Error>(&result);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->errorCode, oErrParse);
        EXPECT_EQ(error->errorMessage, *message);
        EXPECT_EQ(logged, c.logged);
        return;
    }
    const WriteData* data = boost::get<WriteData>(&result);
    // If the conversion unexpectedly refused, the streamed message shows why. Reading it assumes
    // the result is then an Error.
    ASSERT_NE(data, nullptr) << boost::get<Error>(result).errorMessage;
    if (const auto* number = boost::get<unsigned>(&c.expected)) {
        // Checks the kind of WriteData as well as its value, so a number that should be bytes, or
        // bytes that should be a number, fails here.
        ASSERT_NE(boost::get<unsigned>(data), nullptr);
        EXPECT_EQ(boost::get<unsigned>(*data), *number);
    } else {
        ASSERT_NE(boost::get<Bytes>(data), nullptr);
        EXPECT_EQ(boost::get<Bytes>(*data), boost::get<Bytes>(c.expected));
    }
    // Every successful conversion in the table is expected to write no "Invalid Value Entry"
    // message.
    EXPECT_FALSE(logged);
}

// Test names come from the labels, so each label must be unique and use only characters gtest
// accepts in a name.
INSTANTIATE_TEST_SUITE_P(ByValueType, WriteValue, ::testing::ValuesIn(kWriteCases),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- request bodies ----

std::string nested(size_t depth, const std::string& inner = "1") {
    // Gives depth arrays, one inside the next, around inner. For example, nested(2) is "[[1]]",
    // which opens two levels.
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(RequestBody, ParsesWithinTheNestingLimit) {
    rapidjson::Document document;
    // A falsy return means success. At exactly the limit the body must still parse.
    ASSERT_FALSE(
        HelixworkAsHttpV1::parseRequestBody(document, nested(HelixworkAsHttpV1::kMaxRequestBodyDepth)));
    const rapidjson::Value* v = &document;
    // Walks down one array level per step; after the limit's count of steps, the innermost value
    // must be the 1 that nested put there.
    for (unsigned level = 0; level < HelixworkAsHttpV1::kMaxRequestBodyDepth; ++level) {
        ASSERT_TRUE(v->IsArray());
        v = &(*v)[0];
    }
    EXPECT_EQ(v->GetInt(), 1);

    rapidjson::Document object;
    ASSERT_FALSE(HelixworkAsHttpV1::parseRequestBody(object, R"({"value": "x\u00e9", "n": [1, 2.5, null]})"));
    EXPECT_STREQ(object["value"].GetString(), "x\xC3\xA9");
    EXPECT_EQ(object["n"].Size(), 3u);
}

// The reported offset is where the first opening beyond the limit starts. With 64 brackets at
// offsets 0 to 63, the 65th is at 64. In the mixed body each six-character unit opens two levels,
// so 32 units reach 64 levels and the next brace is at 6 * 32 = 192.
TEST(RequestBody, RefusesDeeperNestingAndLeavesTheDocumentNull) {
    const struct {
        std::string text;
        size_t offset;
    } cases[] = {
        {nested(HelixworkAsHttpV1::kMaxRequestBodyDepth + 1), HelixworkAsHttpV1::kMaxRequestBodyDepth},
        // About 1 MiB, half a million levels deep, mixing objects and arrays.
        {[] {
             std::string text;
             for (int i = 0; i < 250000; ++i)
                 text += "{\"a\":[";
             return text;
         }(),
         6 * 32},
    };
    for (const auto& c : cases) {
        rapidjson::Document document;
        const auto failure = HelixworkAsHttpV1::parseRequestBody(document, c.text);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->reason, "Nesting deeper than 64 levels.");
        EXPECT_EQ(failure->offset, c.offset);
        // A refused body must not leave a partly built document behind; callers can rely on it
        // being null.
        EXPECT_TRUE(document.IsNull());
    }
}

// Offsets are byte positions in the text. For example, in {"value": 1,} the closing brace sits at
// 12, where a member name was expected, and the trailing 2 in the next case starts at 13.
TEST(RequestBody, SyntaxErrorsGiveOffsetAndText) {
    const struct {
        std::string text;
        size_t offset;
        std::string reason;
    } cases[] = {
        {"", 0, "The document is empty."},
        {"not json", 1, "Invalid value."},
        {R"({"value": 1,})", 12, "Missing a name for object member."},
        {R"({"value": 1} 2)", 13, "The document root must not be followed by other values."},
        {R"(["abc)", 5, "Missing a closing quotation mark in string."},
    };
    for (const auto& c : cases) {
        rapidjson::Document document;
        const auto failure = HelixworkAsHttpV1::parseRequestBody(document, c.text);
        ASSERT_TRUE(failure) << c.text;
        EXPECT_EQ(failure->offset, c.offset) << c.text;
        EXPECT_EQ(failure->reason, c.reason) << c.text;
        EXPECT_TRUE(document.IsNull()) << c.text;
    }
}

// ---- paths ----

TEST(UeiPath, TokensDataAndAccess) {
    // The serial number and the function stay as text at this stage; the last path segment becomes
    // the function.
    auto [code, tokens] = EndpointBinder::tokensFromUrl("/api/v1/helixwork/1A2B3C4D/port/2/enabled");
    ASSERT_EQ(code, oErrNone);
    EXPECT_STREQ(tokens.serialNumber, "1A2B3C4D");
    EXPECT_STREQ(tokens.function, "enabled");
    // Converting tokens reads the serial as hexadecimal, so "1A2B3C4D" becomes 0x1A2B3C4D, and the
    // function and class are looked up into numeric fields.
    auto [dataCode, data] = EndpointBinder::dataFromTokens(tokens);
    ASSERT_EQ(dataCode, oErrNone);
    EXPECT_EQ(data.serialNumber, 0x1A2B3C4Du);
    EXPECT_EQ(data.command, 37);
    EXPECT_EQ(data.index, 2);
    EXPECT_EQ(data.option, 5);

    // The capture is installed only now, so just the two failures below are recorded. Each one
    // logs the failing step and the error code together with the error text.
    auto capture = helix::logcapture::LogCapture::install();
    auto [badCode, badTokens] = EndpointBinder::tokensFromUrl("/api/v1/helixwork/1A2B3C4D/port");
    EXPECT_EQ(badCode, oErrParam);
    EXPECT_STREQ(badTokens.errorText, "Invalid number of fields specified.");
    // An unknown entity class passes tokenizing and is refused only when the tokens are turned
    // into data.
    auto [tokensOk, classTokens] = EndpointBinder::tokensFromUrl("/api/v1/helixwork/1A2B3C4D/nosuch/0/x");
    ASSERT_EQ(tokensOk, oErrNone);
    auto [classCode, classData] = EndpointBinder::dataFromTokens(classTokens);
    EXPECT_EQ(classCode, oErrParam);
    EXPECT_STREQ(classData.errorText, "Invalid Entity Class: nosuch");
    EXPECT_EQ(capture->messages(),
              (std::vector<std::string>{
                  "url_path_to_tokens failed (oErrParam): Invalid number of fields specified.",
                  "tokens_to_function_data failed (oErrParam): Invalid Entity Class: nosuch"}));

    // Every access that includes reading is gettable; only a set-only function is not.
    EXPECT_TRUE(EndpointBinder::isGettable(functionMethodAction));
    EXPECT_TRUE(EndpointBinder::isGettable(functionMethodGet));
    EXPECT_FALSE(EndpointBinder::isGettable(functionMethodSet));
    EXPECT_TRUE(EndpointBinder::isGettable(functionMethodGetSet));
}

// ---- the bridge with a device manager that has no devices ----

class BridgeWithoutDevices : public ::testing::Test {
protected:
    // A manager built from the default configuration has no devices, so any request that passes
    // every check ends with a connection error.
    std::shared_ptr<HelixManager> manager =
        std::make_shared<HelixManager>(std::make_shared<Helixd::Configuration::ConfigStore_t>(
            Helixd::Configuration::getDefaultConfiguration()));
    HelixworkAsHttp bridge{manager};
};

// The cases show the order of checks: path shape, then entity class and whether SET is supported,
// then the body's JSON, then its shape, then the case-sensitive 'value' key, then conversion by
// the function's value type, and only then the device lookup.
TEST_F(BridgeWithoutDevices, WritesThatAreRefused) {
    const std::string device = "/api/v1/helixwork/1A2B3C4D/";
    const struct {
        std::string url;
        std::string body;
        oErr code;
        std::string message;
    } cases[] = {
        {device + "port", R"({"value": 1})", oErrParam, "Invalid number of fields specified."},
        {device + "usb/0/portcurrent/1/2/3/4/5", R"({"value": 1})", oErrIndexRange,
         "Too many extra arguments given."},
        {device + "nosuch/0/enabled", R"({"value": 1})", oErrParam, "Invalid Entity Class: nosuch"},
        {device + "system/0/serialnumber", R"({"value": 1})", oErrInvalidOption,
         "Requested operation does not support SET calls."},
        {device + "system/0/save", R"({"value": 1})", oErrInvalidOption,
         "Requested operation does not support SET calls."},
        {device + "port/0/enabled", "{", oErrParse,
         "JSON Parsing Error at offset 1: Missing a name for object member."},
        {device + "port/0/enabled", "", oErrParse, "JSON Parsing Error at offset 0: The document is empty."},
        {device + "port/0/enabled", nested(100000), oErrParse,
         "JSON Parsing Error at offset 64: Nesting deeper than 64 levels."},
        {device + "port/0/enabled", "[1]", oErrParse, "Payload is not a JSON object."},
        {device + "port/0/enabled", R"("value")", oErrParse, "Payload is not a JSON object."},
        {device + "port/0/enabled", R"({"Value": 1})", oErrParse,
         "JSON Object does not contain 'value' field."},
        {device + "port/0/enabled", R"({"value": 256})", oErrParse, "Value Entry is not a uint8_t type"},
        {device + "usb/0/portenable", R"({"value": "x"})", oErrParse,
         "Value can not be converted to an integer value."},
        // Past every check: the manager has no such device.
        {device + "port/0/enabled", R"({"value": 1})", oErrConnection,
         "No device found with serial number 0x1A2B3C4D"},
        {device + "port/0/name", R"({"value": "abc"})", oErrConnection,
         "No device found with serial number 0x1A2B3C4D"},
    };
    for (const auto& c : cases) {
        // A write with a non-empty body reaches JSON parsing only after the path checks pass, so a
        // bad path reports its own error even when the body is also bad.
        const auto result = bridge.putAPIHelixwork(c.url, c.body);
        const Error* error = boost::get<Error>(&result);
        // The body is cut to 40 characters in failure output because the nested(100000) case is
        // 200000 characters long.
        ASSERT_NE(error, nullptr) << c.url << " " << c.body.substr(0, 40);
        EXPECT_EQ(error->errorCode, c.code) << c.url << " " << c.body.substr(0, 40);
        EXPECT_EQ(error->errorMessage, c.message) << c.url << " " << c.body.substr(0, 40);
    }
}

// The function here is set-only, so a GET is refused before any device is looked up.
TEST_F(BridgeWithoutDevices, ReadsThatAreRefused) {
    auto [code, tokens] = EndpointBinder::tokensFromUrl("/api/v1/helixwork/0000ABCD/usb/0/portenable");
    ASSERT_EQ(code, oErrNone);
    auto [dataCode, data] = EndpointBinder::dataFromTokens(tokens);
    ASSERT_EQ(dataCode, oErrNone);
    auto setOnly = bridge.getUeiByCommands(tokens, data);
    // Index 0 of the result variant is the Error alternative.
    ASSERT_EQ(setOnly.which(), 0);
    EXPECT_EQ(boost::get<Error>(setOnly).errorCode, oErrInvalidOption);
    EXPECT_EQ(boost::get<Error>(setOnly).errorMessage, "Requested operation does not support GET calls.");

    // Forcing a readable access gets past the GET check, which shows the next step is the device
    // lookup. The serial in the message is padded to eight hex digits.
    data.access = functionMethodGet;
    auto missing = bridge.getUeiByCommands(tokens, data);
    ASSERT_EQ(missing.which(), 0);
    EXPECT_EQ(boost::get<Error>(missing).errorCode, oErrConnection);
    EXPECT_EQ(boost::get<Error>(missing).errorMessage, "No device found with serial number 0x0000ABCD");
}

} // namespace
