/*
 * Checks the REST path parser against a table of paths, each expected either to yield a command
 * record with exact field values or to fail with an exact code, message and printed error line
 * naming the reporting function. Each table case goes through parsePath while standard output is
 * captured, because the parser prints a trace line per token and a final error line, and the tests
 * read that text. Further tests call url_path_to_tokens and tokens_to_function_data directly: the
 * token texts left after a failure, the trace order, the cut-off of long paths, and hand-built
 * token records that the first stage would never produce.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ParserOutput.h"
#include "RESTUEIProvider/REST_UEI_Parser.h"

namespace {

// Prefix with the api, version, service and serial tokens; rows append class, index, function and
// arguments. Its serial 1A2B3C4D is why most success rows expect 0x1A2B3C4D.
const std::string kDevice = "/api/v1/helixwork/1A2B3C4D/";

// One table row: a path and its expected outcome. When code is oErrNone only the record fields are
// compared, otherwise only errorText and reporter.
struct PathCase {
    const char* label;
    std::string path;
    oErr code;
    // Failure: the exact error text and the function named in the printed line.
    std::string errorText = "";
    // The function name expected in parentheses in the last printed line, for example
    // decode_step_function for an overlong function token.
    std::string reporter = "";
    // Success: the command record.
    uint32_t serialNumber = 0;
    // The zero defaults are the expected values for paths without a serial or index token:
    // NoSerial leaves serialNumber at 0 and gives index 0.
    uint8_t command = 0;
    uint8_t index = 0;
    uint8_t option = 0;
    uint32_t valueType = 0;
    functionMethod_t access = functionMethodAction;
    // The argument bytes expected after conversion, compared one by one, with the size compared
    // against extraArgCount. Only the low 8 bits survive: 300 becomes 300 - 256 = 44, and -1
    // becomes 255.
    std::vector<uint8_t> extraArgs = {};
};

// Lets gtest print a failing row as its label and path instead of raw struct bytes.
std::ostream& operator<<(std::ostream& os, const PathCase& c) {
    return os << c.label << ": " << c.path;
}

// 33 characters, one more than the 32 allowed for class and function tokens, as the LongClass and
// LongFunction messages state.
const std::string k33 = std::string(33, 'q');

// Rows also pin down how tokens are assigned: an api token is optional and one starting with APIx
// still counts, a serial token too long for its field is dropped (OverlongSerialDropped), a token
// that is not a serial moves on to the class step, and analog is taken as a serial, so 0 becomes
// the class and fails. An index longer than its field is read as the function
// (LongIndexBecomesFunction), and a missing index reads as 0.
const PathCase kPathCases[] = {
    // Paths that name an operation.
    {.label = "Full",
     .path = kDevice + "port/2/enabled",
     .code = oErrNone,
     .serialNumber = 0x1A2B3C4D,
     .command = 37,
     .index = 2,
     .option = 5,
     .valueType = 2,
     .access = functionMethodGetSet},
    {.label = "NoApiToken",
     .path = "/v1/helixwork/1A2B3C4D/port/enabled",
     .code = oErrNone,
     .serialNumber = 0x1A2B3C4D,
     .command = 37,
     .index = 0,
     .option = 5,
     .valueType = 2,
     .access = functionMethodGetSet},
    {.label = "ApiPrefixCounts",
     .path = "/APIx/v1/helixwork/port/1/enabled",
     .code = oErrNone,
     .command = 37,
     .index = 1,
     .option = 5,
     .valueType = 2,
     .access = functionMethodGetSet},
    {.label = "NoSerial",
     .path = "/api/v1/helixwork/port/0/enabled",
     .code = oErrNone,
     .command = 37,
     .option = 5,
     .valueType = 2,
     .access = functionMethodGetSet},
    {.label = "NoSerialNoIndex",
     .path = "/api/v1/helixwork/system/serialnumber",
     .code = oErrNone,
     .command = 3,
     .option = 9,
     .valueType = 4,
     .access = functionMethodGet},
    {.label = "AnyCase",
     .path = "/API/V1/HelixWork/1a2b3c4d/PORT/3/Enabled",
     .code = oErrNone,
     .serialNumber = 0x1A2B3C4D,
     .command = 37,
     .index = 3,
     .option = 5,
     .valueType = 2,
     .access = functionMethodGetSet},
    {.label = "PrefixedSerial",
     .path = "/api/v1/helixwork/0x1A2B3C4D/port/1/enabled",
     .code = oErrNone,
     .serialNumber = 0x1A2B3C4D,
     .command = 37,
     .index = 1,
     .option = 5,
     .valueType = 2,
     .access = functionMethodGetSet},
    {.label = "OverlongSerialDropped",
     .path = "/api/v1/helixwork/1A2B3C4D5E6/port/1/enabled",
     .code = oErrNone,
     .command = 37,
     .index = 1,
     .option = 5,
     .valueType = 2,
     .access = functionMethodGetSet},
    {.label = "EmptyTokensSkipped",
     .path = "//api//v1/helixwork///1A2B3C4D/port/2/enabled//",
     .code = oErrNone,
     .serialNumber = 0x1A2B3C4D,
     .command = 37,
     .index = 2,
     .option = 5,
     .valueType = 2,
     .access = functionMethodGetSet},
    {.label = "NoLeadingSlash",
     .path = "api/v1/helixwork/1A2B3C4D/rail/1/voltage",
     .code = oErrNone,
     .serialNumber = 0x1A2B3C4D,
     .command = 32,
     .index = 1,
     .option = 1,
     .valueType = 4,
     .access = functionMethodGet},
    {.label = "HighestIndex",
     .path = kDevice + "port/31/enabled",
     .code = oErrNone,
     .serialNumber = 0x1A2B3C4D,
     .command = 37,
     .index = 31,
     .option = 5,
     .valueType = 2,
     .access = functionMethodGetSet},
    {.label = "ActionWithoutValue",
     .path = kDevice + "system/0/save",
     .code = oErrNone,
     .serialNumber = 0x1A2B3C4D,
     .command = 3,
     .option = 10,
     .valueType = 0,
     .access = functionMethodAction},
    {.label = "ActionWithValueType",
     .path = kDevice + "powerdelivery/1/requeststatus",
     .code = oErrNone,
     .serialNumber = 0x1A2B3C4D,
     .command = 36,
     .index = 1,
     .option = 43,
     .valueType = 4,
     .access = functionMethodAction},
    {.label = "SharedOptionByte",
     .path = kDevice + "system/0/inputpowerbehavior",
     .code = oErrNone,
     .serialNumber = 0x1A2B3C4D,
     .command = 3,
     .option = 31,
     .valueType = 2,
     .access = functionMethodGetSet},
    {.label = "SharedOptionList",
     .path = kDevice + "system/0/inputpowerbehaviorconfig",
     .code = oErrNone,
     .serialNumber = 0x1A2B3C4D,
     .command = 3,
     .option = 31,
     .valueType = 7,
     .access = functionMethodGetSet},
    {.label = "OneExtraArg",
     .path = kDevice + "usb/0/portcurrent/3",
     .code = oErrNone,
     .serialNumber = 0x1A2B3C4D,
     .command = 18,
     .option = 7,
     .valueType = 4,
     .access = functionMethodGet,
     .extraArgs = {3}},
    {.label = "ThreeExtraArgs",
     .path = kDevice + "powerdelivery/1/powerdataobject/1/2/12",
     .code = oErrNone,
     .serialNumber = 0x1A2B3C4D,
     .command = 36,
     .index = 1,
     .option = 1,
     .valueType = 4,
     .access = functionMethodGetSet,
     .extraArgs = {1, 2, 12}},
    {.label = "ExtraArgLow8Bits",
     .path = kDevice + "usb/0/portcurrent/300",
     .code = oErrNone,
     .serialNumber = 0x1A2B3C4D,
     .command = 18,
     .option = 7,
     .valueType = 4,
     .access = functionMethodGet,
     .extraArgs = {44}},
    {.label = "ExtraArgNegative",
     .path = kDevice + "usb/0/portcurrent/-1",
     .code = oErrNone,
     .serialNumber = 0x1A2B3C4D,
     .command = 18,
     .option = 7,
     .valueType = 4,
     .access = functionMethodGet,
     .extraArgs = {255}},

    // Paths the first stage refuses.
    {.label = "Empty",
     .path = "",
     .code = oErrParam,
     .errorText = "Invalid number of fields specified.",
     .reporter = "url_path_to_tokens"},
    {.label = "OneSlash",
     .path = "/",
     .code = oErrParam,
     .errorText = "Invalid number of fields specified.",
     .reporter = "url_path_to_tokens"},
    {.label = "EndsAfterClass",
     .path = kDevice + "port",
     .code = oErrParam,
     .errorText = "Invalid number of fields specified.",
     .reporter = "url_path_to_tokens"},
    {.label = "EndsAfterIndex",
     .path = kDevice + "port/2/",
     .code = oErrParam,
     .errorText = "Invalid number of fields specified.",
     .reporter = "url_path_to_tokens"},
    {.label = "LongVersion",
     .path = "/api/v12/helixwork/1A2B3C4D/port/2/enabled",
     .code = oErrParam,
     .errorText = "API Version token exceeded maximum length (given 3, maximum 2)",
     .reporter = "decode_step_api_version"},
    {.label = "LongService",
     .path = "/api/v1/helixworkhelix/1A2B3C4D/port/2/enabled",
     .code = oErrParam,
     .errorText = "API Service token exceeded maximum length (given 14, maximum 12)",
     .reporter = "decode_step_service"},
    {.label = "LongClass",
     .path = kDevice + k33 + "/2/enabled",
     .code = oErrParam,
     .errorText = "Entity Class token exceeded maximum length (given 33, maximum 32)",
     .reporter = "decode_step_entity_class"},
    {.label = "LongFunction",
     .path = kDevice + "port/2/" + k33,
     .code = oErrParam,
     .errorText = "Function token exceeded maximum length (given 33, maximum 32)",
     .reporter = "decode_step_function"},
    {.label = "LongExtraArg",
     .path = kDevice + "usb/0/portcurrent/123456789",
     .code = oErrParam,
     .errorText = "Extra argument exceeded maximum length (given 9, maximum 8)",
     .reporter = "decode_step_extra_args"},
    {.label = "FifthExtraArg",
     .path = kDevice + "usb/0/portcurrent/1/2/3/4/5",
     .code = oErrIndexRange,
     .errorText = "Too many extra arguments given.",
     .reporter = "decode_step_extra_args"},

    // Paths the conversion refuses.
    {.label = "HexClassTakenAsSerial",
     .path = "/api/v1/helixwork/analog/0/value",
     .code = oErrParam,
     .errorText = "Invalid Entity Class: 0",
     .reporter = "tokens_to_function_data"},
    {.label = "UnknownClass",
     .path = kDevice + "bogus/1/enabled",
     .code = oErrParam,
     .errorText = "Invalid Entity Class: bogus",
     .reporter = "tokens_to_function_data"},
    {.label = "ClassPrefixOnly",
     .path = kDevice + "usbsys/1/upstream",
     .code = oErrParam,
     .errorText = "Invalid Entity Class: usbsys",
     .reporter = "tokens_to_function_data"},
    {.label = "LongIndexBecomesFunction",
     .path = kDevice + "port/100/enabled",
     .code = oErrParam,
     .errorText = "Invalid Function: port::100",
     .reporter = "tokens_to_function_data"},
    {.label = "FunctionPrefixOnly",
     .path = kDevice + "port/1/enable",
     .code = oErrParam,
     .errorText = "Invalid Function: port::enable",
     .reporter = "tokens_to_function_data"},
    {.label = "FunctionOfAnotherClass",
     .path = kDevice + "PORT/1/Upstream",
     .code = oErrParam,
     .errorText = "Invalid Function: PORT::Upstream",
     .reporter = "tokens_to_function_data"},
    {.label = "TooFewArgs",
     .path = kDevice + "usb/0/portcurrent",
     .code = oErrIndexRange,
     .errorText = "Too few arguments given for function portcurrent (given 0, expected 1)",
     .reporter = "tokens_to_function_data"},
    {.label = "TooFewArgsOfThree",
     .path = kDevice + "powerdelivery/1/PowerDataObject/1/2",
     .code = oErrIndexRange,
     .errorText = "Too few arguments given for function powerdataobject (given 2, expected 3)",
     .reporter = "tokens_to_function_data"},
    {.label = "TooManyArgs",
     .path = kDevice + "port/1/enabled/3",
     .code = oErrIndexRange,
     .errorText = "Too many arguments given for function enabled (given 1, expected 0)",
     .reporter = "tokens_to_function_data"},
    {.label = "ArgNotANumber",
     .path = kDevice + "usb/0/portcurrent/x7",
     .code = oErrParam,
     .errorText = "Extra Argument is not a number: x7",
     .reporter = "tokens_to_function_data"},
    {.label = "SecondArgNotANumber",
     .path = kDevice + "powerdelivery/1/powerdataobject/1/+/3",
     .code = oErrParam,
     .errorText = "Extra Argument is not a number: +",
     .reporter = "tokens_to_function_data"},

    // An index the packet cannot carry would reach another entity.
    {.label = "IndexAbove31",
     .path = kDevice + "port/32/enabled",
     .code = oErrIndexRange,
     .errorText = "Entity Index is out of range: 32 (maximum 31)",
     .reporter = "tokens_to_function_data"},
    {.label = "Index40",
     .path = kDevice + "port/40/enabled",
     .code = oErrIndexRange,
     .errorText = "Entity Index is out of range: 40 (maximum 31)",
     .reporter = "tokens_to_function_data"},
    {.label = "Index99",
     .path = kDevice + "port/99/enabled",
     .code = oErrIndexRange,
     .errorText = "Entity Index is out of range: 99 (maximum 31)",
     .reporter = "tokens_to_function_data"},
    {.label = "IndexMinusOne",
     .path = kDevice + "port/-1/enabled",
     .code = oErrIndexRange,
     .errorText = "Entity Index is out of range: -1 (maximum 31)",
     .reporter = "tokens_to_function_data"},

    // A serial number wider than 32 bits, or negative, would name another device.
    {.label = "SerialOver32Bits",
     .path = "/api/v1/helixwork/11A2B3C4D/port/1/enabled",
     .code = oErrParam,
     .errorText = "Serial Number is not a hex number: 11A2B3C4D -> 1A2B3C4D",
     .reporter = "tokens_to_function_data"},
    {.label = "SerialNegative",
     .path = "/api/v1/helixwork/-1A2B3C4D/port/1/enabled",
     .code = oErrParam,
     .errorText = "Serial Number is not a hex number: -1A2B3C4D -> E5D4C3B3",
     .reporter = "tokens_to_function_data"},
};

// Fixture with no state of its own; each row of kPathCases becomes one test.
class PathTable : public testing::TestWithParam<PathCase> {};

TEST_P(PathTable, GivesRecordOrExactError) {
    const PathCase& c = GetParam();
    // Capture begins before parsing so that the trace and any error line go into printed instead
    // of the test log.
    testing::internal::CaptureStdout();
    const ParseOutcome out = parsePath(c.path);
    const std::string printed = testing::internal::GetCapturedStdout();

    // ASSERT stops the test on a wrong code, because the checks that follow depend on which branch
    // the row takes; the parser's own text is shown as the message.
    ASSERT_EQ(out.code, c.code) << out.errorText;
    if (c.code != oErrNone) {
        EXPECT_EQ(out.errorText, c.errorText);
        // The last printed line names the source file, a line, the reporting function and the message.
        const std::string tail = " (" + c.reporter + "): " + c.errorText + "\n";
        // Guards the substr below: with less output than the tail, printed.size() - tail.size()
        // would wrap around.
        ASSERT_GE(printed.size(), tail.size());
        // The output must end with " (reporter): message\n", for example " (decode_step_function):
        // Function token exceeded maximum length (given 33, maximum 32)\n".
        EXPECT_EQ(printed.substr(printed.size() - tail.size()), tail);
        // Start of the last line: searching from size() - 2 skips that line's own trailing
        // newline, and when no earlier newline exists rfind returns npos, which wraps to 0 after
        // adding 1.
        const size_t lineStart = printed.rfind('\n', printed.size() - 2) + 1;
        // The last line must begin with the source file name and a colon; the line number that
        // follows is not checked.
        EXPECT_EQ(printed.compare(lineStart, 20, "REST_UEI_Parser.cpp:"), 0) << printed;
        return;
    }
    // A success leaves the error text empty.
    EXPECT_STREQ(out.errorText.c_str(), "");
    EXPECT_EQ(out.data.serialNumber, c.serialNumber);
    EXPECT_EQ(out.data.command, c.command);
    EXPECT_EQ(out.data.index, c.index);
    EXPECT_EQ(out.data.option, c.option);
    EXPECT_EQ(out.data.valueType, c.valueType);
    EXPECT_EQ(out.data.access, c.access);
    // ASSERT so that the loop below never indexes past the arguments the parser filled.
    ASSERT_EQ(out.data.extraArgCount, c.extraArgs.size());
    for (size_t i = 0; i < c.extraArgs.size(); ++i)
        EXPECT_EQ(out.data.extraArgs[i], c.extraArgs[i]) << "argument " << i;
    // Only the error line has "):" after the reporter; trace lines such as "Token port, Step 3"
    // never contain it, so its absence means no error line was printed.
    EXPECT_EQ(printed.find("):"), std::string::npos) << "no error line on success: " << printed;
}

// Each row's label becomes the test name, so labels must be unique and valid as gtest names.
INSTANTIATE_TEST_SUITE_P(Paths, PathTable, testing::ValuesIn(kPathCases),
                         [](const testing::TestParamInfo<PathCase>& info) { return info.param.label; });

TEST(PathTokens, HoldTheTextsOfThePath) {
    testing::internal::CaptureStdout();
    _operation_tokens tokens;
    // The 0x5A fill makes any field the parse leaves unwritten show up in the checks below.
    std::memset(&tokens, 0x5A, sizeof tokens); // the parse must clear whatever was there
    ASSERT_EQ(url_path_to_tokens("/v1/helixwork/1A2B3C4D/port/enabled", &tokens), oErrNone);
    EXPECT_STREQ(tokens.apiVersion, "v1");
    EXPECT_STREQ(tokens.service, "helixwork");
    EXPECT_STREQ(tokens.serialNumber, "1A2B3C4D");
    EXPECT_STREQ(tokens.entityClass, "port");
    // Without an index token the index text is set to "0", which the conversion then reads as
    // index 0.
    EXPECT_STREQ(tokens.index, "0");
    EXPECT_STREQ(tokens.function, "enabled");
    EXPECT_EQ(tokens.extraArgCount, 0);
    // Unused argument slots read as empty strings, so the 0x5A fill was cleared there too.
    EXPECT_STREQ(tokens.extraArgs[0], "");
    EXPECT_STREQ(tokens.errorText, "");

    // A failed parse keeps what it took before the failure.
    ASSERT_EQ(url_path_to_tokens("/api/v1/helixwork/ABCDEF012345/usb/4", &tokens), oErrParam);
    // The 12-character serial token was dropped, while class and index were stored before the
    // parse failed for lack of a function token.
    EXPECT_STREQ(tokens.serialNumber, "");
    EXPECT_STREQ(tokens.entityClass, "usb");
    EXPECT_STREQ(tokens.index, "4");
    EXPECT_STREQ(tokens.function, "");
    // The trace is discarded; the capture only keeps it out of the test log.
    testing::internal::GetCapturedStdout();
}

TEST(PathTrace, PrintsEachTokenWithItsStepAndNothingElseOnSuccess) {
    testing::internal::CaptureStdout();
    // Without a serial token the step that tries it refuses port, which is why port appears twice
    // in the trace below.
    const ParseOutcome out = parsePath("/api/v1/helixwork/port/0/enabled");
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_EQ(out.code, oErrNone);
    // "port" is offered to the serial number step, refused, and taken again as the class.
    EXPECT_EQ(printed, "Token api, Step 0\n"
                       "Token v1, Step 1\n"
                       "Token helixwork, Step 2\n"
                       "Token port, Step 3\n"
                       "Token port, Step 4\n"
                       "Token 0, Step 5\n"
                       "Token enabled, Step 6\n");
}

TEST(PathTrace, StopsAtTheFailingToken) {
    testing::internal::CaptureStdout();
    // Six arguments follow portcurrent; the fifth exceeds the four argument slots and gives
    // oErrIndexRange.
    const ParseOutcome out = parsePath("/api/v1/helixwork/1A2B3C4D/usb/0/portcurrent/1/2/3/4/5/6");
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_EQ(out.code, oErrIndexRange);
    // Step 7 is the extra-argument step, and token 5 is the last one it is handed.
    EXPECT_NE(printed.find("Token 5, Step 7\n"), std::string::npos) << printed;
    // Token 6 is never traced, so the parse stops at the first failing token and reads no further.
    EXPECT_EQ(printed.find("Token 6"), std::string::npos) << printed;
}

// Builds a path of exactly `length` characters: `head`, slashes, then `tail`.
std::string paddedPath(const std::string& head, size_t length, const std::string& tail) {
    // Requires length >= head.size() + tail.size(); otherwise the subtraction wraps and the string
    // constructor is given a huge count.
    return head + std::string(length - head.size() - tail.size(), '/') + tail;
}

// Only the first 2047 characters of a path are parsed and the rest is cut off. The padding is
// slashes because empty tokens are skipped, so the padding adds no fields.
TEST(LongPath, IsParsedFromItsFirst2047Characters) {
    const std::string head = "/api/v1/helixwork/1A2B3C4D/usb/0/portcurrent/";
    struct {
        std::string path;
        oErr code;
        int argument;
    } cases[] = {
        {paddedPath(head, 2047, "9"), oErrNone, 9},       // last kept character
        {paddedPath(head, 2048, "12"), oErrNone, 1},      // "2" is the 2048th character
        {paddedPath(head, 2048, "7"), oErrIndexRange, 0}, // the argument is cut off entirely
        {paddedPath(head, 100000, "7"), oErrIndexRange, 0},
    };
    // Worked case: at length 2048 with tail "12", the "2" is character 2048, so only "1" remains
    // and the argument is 1; with tail "7" the whole argument is cut off and portcurrent gets 0 of
    // its 1 argument.
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        const ParseOutcome out = parsePath(c.path);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(out.code, c.code) << "length " << c.path.size() << ": " << out.errorText;
        if (c.code == oErrNone) {
            // ASSERT guards the read of extraArgs[0] below.
            ASSERT_EQ(out.data.extraArgCount, 1);
            EXPECT_EQ(out.data.extraArgs[0], c.argument);
        } else {
            EXPECT_EQ(out.errorText,
                      "Too few arguments given for function portcurrent (given 0, expected 1)");
        }
    }
}

// Records not made by url_path_to_tokens: the conversion still refuses them cleanly and never reads
// beyond a field.
TEST(HandMadeTokens, AreRefusedCleanly) {
    // A record that converts without error, with no serial, class port, index 1 and function
    // enabled; each case changes one field of a fresh copy of it. Value-initialisation leaves
    // every other field zero.
    auto valid = [] {
        _operation_tokens t{};
        std::strcpy(t.entityClass, "port");
        std::strcpy(t.index, "1");
        std::strcpy(t.function, "enabled");
        return t;
    };
    struct {
        const char* label;
        // The lambdas capture nothing, so they convert to this plain function pointer.
        void (*change)(_operation_tokens&);
        oErr code;
        const char* errorText;
    } cases[] = {
        {"serial without digit", [](_operation_tokens& t) { std::strcpy(t.serialNumber, "zz"); }, oErrParam,
         "Serial Number is not a hex number: zz -> 00000000"},
        {"index without digit", [](_operation_tokens& t) { std::strcpy(t.index, "x"); }, oErrParam,
         "Entity Index is not a number: x"},
        {"empty index", [](_operation_tokens& t) { t.index[0] = '\0'; }, oErrParam,
         "Entity Index is not a number: "},
        {"unterminated class",
         [](_operation_tokens& t) { std::memset(t.entityClass, 'p', sizeof t.entityClass); }, oErrParam,
         "Invalid Entity Class: pppppppppppppppppppppppppppppppp"},
        {"unterminated function",
         [](_operation_tokens& t) { std::memset(t.function, 'e', sizeof t.function); }, oErrParam,
         "Invalid Function: port::eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee"},
        {"argument count beyond the slots", [](_operation_tokens& t) { t.extraArgCount = 200; },
         oErrIndexRange, "Too many arguments given for function enabled (given 200, expected 0)"},
    };
    // One capture around the whole loop; the printed error lines are discarded at the end.
    testing::internal::CaptureStdout();
    for (const auto& c : cases) {
        _operation_tokens tokens = valid();
        c.change(tokens);
        _operation_data data;
        // The fill shows whether the conversion writes a terminated error text over bytes that are
        // not zero.
        std::memset(&data, 0x5A, sizeof data);
        EXPECT_EQ(tokens_to_function_data(&tokens, &data), c.code) << c.label;
        // The unterminated class and function cases expect exactly the 32 characters of the field
        // in the message, so the conversion reads no further than the field's end.
        EXPECT_STREQ(data.errorText, c.errorText) << c.label;
    }
    _operation_tokens tokens{};
    // A null path is refused with the same message as an empty path.
    EXPECT_EQ(url_path_to_tokens(nullptr, &tokens), oErrParam);
    EXPECT_STREQ(tokens.errorText, "Invalid number of fields specified.");
    testing::internal::GetCapturedStdout();
}

} // namespace
