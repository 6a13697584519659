/*
 * Checks the packed 32-bit version word in both of its layouts. Fields and text are parsed from
 * either layout, and a version is packed into the layout its number calls for. Versions are
 * compared, and the library reports its own version and its feature list.
 */
#include "support/oVersion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// One packed word, the layout it must be recognised as, the fields it parses to and its text form.
struct PackedCase {
    uint32_t packed;
    bool legacy;
    uint8_t major;
    uint8_t minor;
    uint32_t patch;
    const char* text;
};

class SupportVersionParse : public ::testing::TestWithParam<PackedCase> {};

// In the legacy cases the top byte holds major in its high four bits and minor in its low four,
// with patch in the low 24 bits: 0x2E000007 is 2.14.7. In the current cases the top byte is 0x2F
// or higher, and the next three bytes hold major, minor and patch: 0x2F030A05 is 3.10.5.
TEST_P(SupportVersionParse, FieldsOfEitherLayout) {
    const auto& c = GetParam();
    EXPECT_EQ(oVersion_IsLegacyFormat(c.packed), c.legacy);
    EXPECT_EQ(oVersion_ParseMajor(c.packed), c.major);
    EXPECT_EQ(oVersion_ParseMinor(c.packed), c.minor);
    EXPECT_EQ(oVersion_ParsePatch(c.packed), c.patch);
    char buffer[32];
    // The count returned must equal the text's length; 32 bytes hold every case's text.
    int count = oVersion_ParseString(c.packed, buffer, sizeof buffer);
    EXPECT_STREQ(buffer, c.text);
    EXPECT_EQ(count, static_cast<int>(strlen(c.text)));
}

// Words whose top byte is 0x2F, 0x30 or 0xFF are read in the current layout, so 0x30000000 parses
// as 0.0.0 and 0xFFFFFFFF as 255.255.255.
INSTANTIATE_TEST_SUITE_P(Layouts, SupportVersionParse,
                         ::testing::Values(PackedCase{0x00000000u, true, 0, 0, 0, "0.0.0"},
                                           PackedCase{0x1A0000FFu, true, 1, 10, 255, "1.10.255"},
                                           PackedCase{0x2A000001u, true, 2, 10, 1, "2.10.1"},
                                           PackedCase{0x2E000007u, true, 2, 14, 7, "2.14.7"},
                                           // The legacy patch field is 24 bits wide.
                                           PackedCase{0x2EFFFFFFu, true, 2, 14, 0xFFFFFF, "2.14.16777215"},
                                           PackedCase{0x2F020F00u, false, 2, 15, 0, "2.15.0"},
                                           PackedCase{0x2F010203u, false, 1, 2, 3, "1.2.3"},
                                           PackedCase{0x30000000u, false, 0, 0, 0, "0.0.0"},
                                           PackedCase{0x2F030A05u, false, 3, 10, 5, "3.10.5"},
                                           PackedCase{0xFFFFFFFFu, false, 255, 255, 255, "255.255.255"}),
                         [](const auto& info) { return "packed_" + std::to_string(info.index); });

// A version and the exact word oVersion_Pack must produce for it.
struct PackCase {
    uint8_t major;
    uint8_t minor;
    uint8_t patch;
    uint32_t packed;
};

class SupportVersionPack : public ::testing::TestWithParam<PackCase> {};

// Pack picks the legacy layout before 2.15 and the current one from 2.15 on: 2.14.7 packs as
// 0x2E000007, but 2.15.0 packs as 0x2F020F00.
TEST_P(SupportVersionPack, LayoutChosenByVersionAndParsedBack) {
    const auto& c = GetParam();
    EXPECT_EQ(oVersion_Pack(c.major, c.minor, c.patch), c.packed);
    EXPECT_EQ(oVersion_ParseMajor(c.packed), c.major);
    EXPECT_EQ(oVersion_ParseMinor(c.packed), c.minor);
    EXPECT_EQ(oVersion_ParsePatch(c.packed), c.patch);
}

// 255.255.255 packs as 0x2FFFFFFF, with the same fields as the word 0xFFFFFFFF parsed above but
// with the 0x2F top byte.
INSTANTIATE_TEST_SUITE_P(Versions, SupportVersionPack,
                         ::testing::Values(PackCase{0, 0, 0, 0x00000000u}, PackCase{1, 10, 255, 0x1A0000FFu},
                                           PackCase{2, 10, 1, 0x2A000001u}, PackCase{2, 14, 7, 0x2E000007u},
                                           PackCase{2, 15, 0, 0x2F020F00u}, PackCase{2, 16, 9, 0x2F021009u},
                                           PackCase{3, 0, 1, 0x2F030001u}, PackCase{15, 2, 3, 0x2F0F0203u},
                                           PackCase{255, 255, 255, 0x2FFFFFFFu}),
                         [](const auto& info) { return "version_" + std::to_string(info.index); });

TEST(SupportVersionPack, EveryRepresentableVersionSurvivesTheRoundTrip) {
    // Walks every major and minor from 0 to 255 with four sample patches; ASSERT stops at the
    // first mismatch, so one fault does not flood the output.
    for (unsigned major = 0; major < 256; ++major)
        for (unsigned minor = 0; minor < 256; ++minor) {
            // Mirrors the layout choice seen in the Pack cases: current from 2.15 on, legacy
            // before.
            bool current = major > 2 || (major == 2 && minor >= 15);
            if (!current && minor > 15) continue; // the legacy minor field has four bits
            for (unsigned patch : {0u, 1u, 128u, 255u}) {
                uint32_t packed = oVersion_Pack(major, minor, patch);
                ASSERT_EQ(oVersion_IsLegacyFormat(packed), !current) << major << "." << minor;
                ASSERT_EQ(oVersion_ParseMajor(packed), major) << major << "." << minor << "." << patch;
                ASSERT_EQ(oVersion_ParseMinor(packed), minor) << major << "." << minor << "." << patch;
                ASSERT_EQ(oVersion_ParsePatch(packed), patch) << major << "." << minor << "." << patch;
            }
        }
}

TEST(SupportVersionParseString, BoundedFormattingReportsTheFullLength) {
    char buffer[5];
    memset(buffer, 'x', sizeof buffer);
    // The result is the full length of the text, 8, even though only four characters and a
    // terminator fit in five bytes; the buffer is prefilled with x, so STREQ proves the terminator
    // was written.
    EXPECT_EQ(oVersion_ParseString(0x2F0A0B0Cu, buffer, sizeof buffer), 8); // "10.11.12"
    EXPECT_STREQ(buffer, "10.1");
    // A null buffer receives nothing, but the call still reports the length the text needs.
    EXPECT_EQ(oVersion_ParseString(0x2F0A0B0Cu, nullptr, 100), 8);
}

struct CompareCase {
    uint8_t first[3];
    uint8_t second[3];
    bool atLeast;
};

// The result is true when the first version is not below the second, comparing major, then minor,
// then patch: 2.0.0 is at least 1.255.255 because the majors decide.
TEST(SupportVersionCompare, MajorThenMinorThenPatch) {
    const CompareCase cases[] = {
        {{2, 10, 1}, {2, 10, 1}, true},   {{2, 10, 1}, {2, 10, 2}, false}, {{2, 10, 1}, {2, 10, 0}, true},
        {{2, 10, 1}, {2, 11, 0}, false},  {{2, 10, 1}, {2, 9, 255}, true}, {{2, 10, 1}, {3, 0, 0}, false},
        {{2, 0, 0}, {1, 255, 255}, true}, {{0, 0, 0}, {0, 0, 0}, true},    {{0, 0, 0}, {0, 0, 1}, false},
    };
    // The unary plus prints the uint8_t fields as numbers, not characters.
    for (const auto& c : cases)
        EXPECT_EQ(oVersion_IsAtLeastCompare(c.first[0], c.first[1], c.first[2], c.second[0], c.second[1],
                                            c.second[2]),
                  c.atLeast)
            << +c.first[0] << "." << +c.first[1] << "." << +c.first[2] << " vs " << +c.second[0] << "."
            << +c.second[1] << "." << +c.second[2];
}

TEST(SupportVersionLibrary, OwnVersionIs2_10_1) {
    EXPECT_EQ(oVersion_GetMajor(), 2);
    EXPECT_EQ(oVersion_GetMinor(), 10);
    EXPECT_EQ(oVersion_GetPatch(), 1);
    const char* text = oVersion_GetString();
    EXPECT_STREQ(text, "2.10.1");
    // Repeated calls return the same pointer.
    EXPECT_EQ(oVersion_GetString(), text) << "the text is formed once";

    // IsAtLeast compares the library's own 2.10.1 against the given version.
    EXPECT_TRUE(oVersion_IsAtLeast(2, 10, 1));
    EXPECT_FALSE(oVersion_IsAtLeast(2, 10, 2));
    EXPECT_TRUE(oVersion_IsAtLeast(1, 99, 99));
    EXPECT_FALSE(oVersion_IsAtLeast(3, 0, 0));
}

TEST(SupportVersionLibrary, Features) {
    EXPECT_TRUE(oVersion_HasFeature("VERSION"));
    // Feature names match exactly and case-sensitively; only "VERSION" is known, and empty or null
    // names are refused.
    EXPECT_FALSE(oVersion_HasFeature("version"));
    EXPECT_FALSE(oVersion_HasFeature("VERSIONS"));
    EXPECT_FALSE(oVersion_HasFeature(""));
    EXPECT_FALSE(oVersion_HasFeature(nullptr));

    char* list = oVersion_GetFeatureList();
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list, "VERSION - Version Query API");
    // DestroyFeatureList frees the list and nulls the caller's pointer; calling it again with a
    // null list or a null address must simply return.
    oVersion_DestroyFeatureList(&list);
    EXPECT_EQ(list, nullptr);
    oVersion_DestroyFeatureList(&list);
    oVersion_DestroyFeatureList(nullptr);
}

} // namespace
