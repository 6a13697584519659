/*
 * Checks the text tables behind oError codes and oDefs model numbers, and the gate on debug
 * printing. Each error row runs its code through both the name lookup and the description lookup,
 * and the table tests walk every code from 0 to oErrLast. Model rows map byte values to names,
 * with gaps and values past the table giving "Unknown". The debug test changes two shared globals
 * and sets them back off before it ends.
 */
#include "support/oDefs.h"
#include "support/oError.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct ErrorTextCase {
    // Held as a signed 32-bit value so that negative and out-of-range codes can be cast to oErr.
    int32_t code;
    const char* name;
    const char* description;
};

class SupportErrorText : public ::testing::TestWithParam<ErrorTextCase> {};

TEST_P(SupportErrorText, NameAndDescriptionOfCode) {
    const auto& c = GetParam();
    EXPECT_STREQ(oError_GetErrorText(static_cast<oErr>(c.code)), c.name);
    EXPECT_STREQ(oError_GetErrorDescription(static_cast<oErr>(c.code)), c.description);
}

// Both ends of the tables, the codes just outside them (negative ones read as huge unsigned numbers),
// and a few texts whose exact spelling callers and peers see.
INSTANTIATE_TEST_SUITE_P(
    TableEnds, SupportErrorText,
    ::testing::Values(ErrorTextCase{0, "oErrNone", "Success, no error"},
                      ErrorTextCase{1, "oErrMemory", "Memory allocation"},
                      ErrorTextCase{18, "oErrTimeout", "Timeout occurred"},
                      ErrorTextCase{23, "oErrCancel", "Cancellation occurred, or did not complete"},
                      ErrorTextCase{27, "oErrShortCommand", "Helixwork command to short"},
                      ErrorTextCase{33, "oErrStreamStale", "Stream value is stale"},
                      ErrorTextCase{34, "oErrUnknown", "Unknown error"},
                      ErrorTextCase{35, "oErrUnknown", "Unknown error"},
                      ErrorTextCase{-1, "oErrUnknown", "Unknown error"},
                      ErrorTextCase{INT32_MIN, "oErrUnknown", "Unknown error"},
                      ErrorTextCase{INT32_MAX, "oErrUnknown", "Unknown error"}),
    [](const auto& info) {
        // gtest names cannot hold a minus sign, so -1 becomes "minus1". Widening to int64_t before
        // negating keeps INT32_MIN from overflowing and gives "minus2147483648".
        int32_t code = info.param.code;
        return code < 0 ? "minus" + std::to_string(-static_cast<int64_t>(code)) : std::to_string(code);
    });

TEST(SupportErrorTextTable, EveryCodeHasItsOwnNameWithThePrefix) {
    for (int32_t code = 0; code <= oErrLast; ++code) {
        std::string name = oError_GetErrorText(static_cast<oErr>(code));
        // Every code up to oErrLast must have a name starting with "oErr" and a non-empty
        // description.
        EXPECT_EQ(name.rfind("oErr", 0), 0u) << code;
        EXPECT_STRNE(oError_GetErrorDescription(static_cast<oErr>(code)), "") << code;
        // Compares each name with every lower code's name, so any repeated name is caught.
        for (int32_t other = 0; other < code; ++other)
            EXPECT_STRNE(name.c_str(), oError_GetErrorText(static_cast<oErr>(other))) << code << " " << other;
    }
}

TEST(SupportErrorTextTable, NamesMatchTheEnumerators) {
    // Spot checks that an enumerator's text is its own spelling.
    EXPECT_STREQ(oError_GetErrorText(oErrEOF), "oErrEOF");
    EXPECT_STREQ(oError_GetErrorText(oErrIndexRange), "oErrIndexRange");
    EXPECT_STREQ(oError_GetErrorText(oErrStreamStale), "oErrStreamStale");
}

struct ModelCase {
    // uint8_t, so 255 is the highest model number that can be asked for.
    uint8_t model;
    const char* name;
};

class SupportModelName : public ::testing::TestWithParam<ModelCase> {};

TEST_P(SupportModelName, NameOfModelNumber) {
    EXPECT_STREQ(oDefs_GetModelName(GetParam().model), GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(
    Models, SupportModelName,
    ::testing::Values(ModelCase{0, "Unknown"}, ModelCase{3, "Unknown"}, ModelCase{4, "Sparrow"},
                      ModelCase{5, "Partridge"}, ModelCase{6, "Unknown"}, ModelCase{12, "Unknown"},
                      ModelCase{13, "AukIOSerial"}, ModelCase{14, "AukPM1"}, ModelCase{15, "AukPartridge"},
                      ModelCase{16, "AukSparrow"}, ModelCase{17, "Goldfinch"}, ModelCase{18, "AukRelay"},
                      ModelCase{19, "Starling"}, ModelCase{20, "AukDAQ1"}, ModelCase{21, "SandMartin"},
                      ModelCase{22, "AukDAQ2"}, ModelCase{23, "AukLoad1"}, ModelCase{24, "Nuthatch"},
                      ModelCase{25, "Unknown"}, ModelCase{255, "Unknown"}),
    [](const auto& info) { return std::to_string(info.param.model); });

TEST(SupportDebugTrace, SilentUnlessEnabledAndAreaBitSet) {
    // Both globals start off. Text is printed only when the enable flag is on and the level holds
    // the message's area bit.
    EXPECT_FALSE(oHelixworkDebuggingEnable);
    EXPECT_EQ(oHelixworkDebuggingLevel, 0u);

    ::testing::internal::CaptureStdout();
    oDefs_DebugPrintf(oDEBUG_LINK, "hidden %d\n", 1);
    oHelixworkDebuggingEnable = true;
    oDefs_DebugPrintf(oDEBUG_LINK, "hidden %d\n", 2); // enabled but no area bit
    oHelixworkDebuggingLevel = oDEBUG_DISCOVERY;
    // A level holding only the discovery bit hides link messages but shows discovery ones.
    oDefs_DebugPrintf(oDEBUG_LINK, "hidden %d\n", 3);
    oDefs_DebugPrintf(oDEBUG_DISCOVERY, "shown %d\n", 4);
    // Resetting both globals keeps later tests silent and shows that clearing the flag hides
    // output again.
    oHelixworkDebuggingEnable = false;
    oHelixworkDebuggingLevel = 0;
    oDefs_DebugPrintf(oDEBUG_DISCOVERY, "hidden %d\n", 5);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "shown 4\n");
}

} // namespace
