/*
 * Checks the big-endian byte helpers: 16- and 32-bit values are stored and read most significant
 * byte first, a buffer of big-endian words is converted in place, and null pointers are tolerated.
 */
#include "support/oUEIBytes.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace {

TEST(SupportUEIBytes, ShortIsMostSignificantByteFirstBothWays) {
    const uint16_t values[] = {0x0000, 0x0001, 0x0100, 0x1234, 0xFF00, 0xFFFF};
    for (uint16_t value : values) {
        // The last byte is a guard preset to 0xAA that must survive, which proves the store writes
        // exactly two bytes.
        std::array<uint8_t, 3> bytes{0xAA, 0xAA, 0xAA};
        oUEI_StoreShort(bytes.data(), value);
        EXPECT_EQ(bytes[0], value >> 8) << value;
        EXPECT_EQ(bytes[1], value & 0xFF) << value;
        EXPECT_EQ(bytes[2], 0xAA) << "wrote past two bytes";
        // Reading back what was stored returns the value; for example, 0x1234 is stored as the
        // bytes 0x12, 0x34.
        EXPECT_EQ(oUEI_RetrieveShort(bytes.data()), value);
    }
    const uint8_t wire[] = {0xBE, 0xEF};
    EXPECT_EQ(oUEI_RetrieveShort(wire), 0xBEEF);
}

TEST(SupportUEIBytes, IntIsMostSignificantByteFirstBothWays) {
    const uint32_t values[] = {0x00000000u, 0x00000001u, 0x01000000u, 0x12345678u, 0x80000000u, 0xFFFFFFFFu};
    for (uint32_t value : values) {
        // The fifth byte plays the same guard role for the four-byte store.
        std::array<uint8_t, 5> bytes{0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
        oUEI_StoreInt(bytes.data(), value);
        EXPECT_EQ(bytes[0], value >> 24) << value;
        EXPECT_EQ(bytes[1], (value >> 16) & 0xFF) << value;
        EXPECT_EQ(bytes[2], (value >> 8) & 0xFF) << value;
        EXPECT_EQ(bytes[3], value & 0xFF) << value;
        EXPECT_EQ(bytes[4], 0xAA) << "wrote past four bytes";
        EXPECT_EQ(oUEI_RetrieveInt(bytes.data()), value);
    }
    const uint8_t wire[] = {0xDE, 0xAD, 0xBE, 0xEF};
    EXPECT_EQ(oUEI_RetrieveInt(wire), 0xDEADBEEFu);
}

TEST(SupportUEIBytes, ModifyIntBufferConvertsBigEndianWordsInPlace) {
    const uint8_t wire[] = {0x00, 0x00, 0x00, 0x01, 0x12, 0x34, 0x56, 0x78, 0xFF, 0x00, 0x00, 0x80};
    uint32_t words[3];
    // memcpy places the wire bytes in the words exactly as they lie, so the call must reorder each
    // word: bytes FF 00 00 80 become 0xFF000080.
    memcpy(words, wire, sizeof words);
    EXPECT_EQ(oUEI_ModifyIntBuffer(words, 3), 3u);
    EXPECT_EQ(words[0], 1u);
    EXPECT_EQ(words[1], 0x12345678u);
    EXPECT_EQ(words[2], 0xFF000080u);

    // A count of zero converts nothing and leaves the buffer as it was.
    EXPECT_EQ(oUEI_ModifyIntBuffer(words, 0), 0u);
    EXPECT_EQ(words[0], 1u);
}

TEST(SupportUEIBytes, NullPointersAreHarmless) {
    EXPECT_EQ(oUEI_RetrieveShort(nullptr), 0);
    EXPECT_EQ(oUEI_RetrieveInt(nullptr), 0u);
    oUEI_StoreShort(nullptr, 1);
    oUEI_StoreInt(nullptr, 1);
    // With a null buffer nothing is converted and the count returned is 0.
    EXPECT_EQ(oUEI_ModifyIntBuffer(nullptr, 4), 0u);
}

} // namespace
