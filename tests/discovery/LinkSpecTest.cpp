// The link specifier's record and wire layout, and the dotted-address helper.

#include "discovery/oDiscovery.h"
#include "discovery/oLinkSpec.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <string>

namespace {

// memcmp checks every byte, including padding and the unused tail of devicePath, against a
// value-initialised record.
TEST(LinkSpec, CreateIsZeroButForItsTypeAndCopyIsIndependent) {
    linkSpec* spec = oLinkSpec_Create(linkTypeSerial);
    ASSERT_NE(spec, nullptr);
    linkSpec expected{};
    expected.type = linkTypeSerial;
    EXPECT_EQ(std::memcmp(spec, &expected, sizeof expected), 0);

    std::strcpy(spec->devicePath, "/dev/ttyUSB0");
    spec->baudRate = 6;
    linkSpec* copy = oLinkSpec_Copy(spec);
    ASSERT_NE(copy, nullptr);
    ASSERT_NE(copy, spec);
    EXPECT_EQ(std::memcmp(copy, spec, sizeof(linkSpec)), 0);
    // Changing the original after the copy leaves the copy's serial at 0, so the copy shares no
    // storage with it.
    spec->serialNumber = 7;
    EXPECT_EQ(copy->serialNumber, 0u);

    EXPECT_EQ(oLinkSpec_Destroy(&spec), oErrNone);
    EXPECT_EQ(spec, nullptr);
    // The first Destroy nulls the caller's pointer, so a second call sees null and returns
    // oErrParam.
    EXPECT_EQ(oLinkSpec_Destroy(&spec), oErrParam);
    EXPECT_EQ(oLinkSpec_Destroy(nullptr), oErrParam);
    EXPECT_EQ(oLinkSpec_Copy(nullptr), nullptr);
    EXPECT_EQ(oLinkSpec_Destroy(&copy), oErrNone);
}

// Brokers send the record raw: every field sits at its fixed offset in host (little-endian) order.
TEST(LinkSpec, BrokerAnswerHasTheWireLayout) {
    linkSpec spec;
    // The 0xEE fill shows any byte that InitBroker leaves unwritten, since the expected array is
    // zero outside the set fields.
    std::memset(&spec, 0xEE, sizeof spec);
    uint32_t address = 0;
    inet_pton(AF_INET, "127.0.0.1", &address);
    ASSERT_EQ(oLinkSpec_InitBroker(&spec, 0x12345678, 19, address, 40123), oErrNone);

    std::array<unsigned char, 128> expected{};
    expected[0] = 4;                                                                // type: network client
    expected[4] = 0x78, expected[5] = 0x56, expected[6] = 0x34, expected[7] = 0x12; // serial number
    expected[20] = 19;                                                              // model
    // inet_pton yields network order, so the bytes in memory read 127, 0, 0, 1.
    expected[24] = 127, expected[27] = 1;                   // 127.0.0.1 in network order
    // 40123 is 0x9CBB, stored low byte first as 0xBB, 0x9C.
    expected[28] = 40123 & 0xFF, expected[29] = 40123 >> 8; // port
    std::array<unsigned char, 128> actual;
    std::memcpy(actual.data(), &spec, sizeof spec);
    EXPECT_EQ(actual, expected);

    EXPECT_EQ(oLinkSpec_InitBroker(nullptr, 1, 1, address, 1), oErrParam);
}

TEST(DiscoveryAddressText, ConvertsIntoZeroedBufferOfAtLeastSixteenBytes) {
    uint32_t address = 0;
    inet_pton(AF_INET, "198.51.100.254", &address);
    char buffer[32];
    std::memset(buffer, 'x', sizeof buffer);
    // The return value is the text's length, 14, and the rest of the buffer is zeroed through byte
    // 31.
    EXPECT_EQ(oDiscovery_ConvertIPv4Interface(address, buffer, sizeof buffer), 14u);
    EXPECT_EQ(std::string(buffer), "198.51.100.254");
    EXPECT_EQ(buffer[31], '\0');

    char small[15];
    EXPECT_EQ(oDiscovery_ConvertIPv4Interface(address, small, sizeof small), 0u);
    char exact[16];
    EXPECT_EQ(oDiscovery_ConvertIPv4Interface(0xFFFFFFFF, exact, sizeof exact), 15u);
    EXPECT_EQ(std::string(exact), "255.255.255.255");
    EXPECT_EQ(oDiscovery_ConvertIPv4Interface(address, nullptr, 64), 0u);
}

TEST(DiscoveryDispatch, TypesWithoutDiscoveryFindNothing) {
    int calls = 0;
    auto count = [](const linkSpec*, bool* found, void* reference) {
        ++*static_cast<int*>(reference);
        *found = true;
        return true;
    };
    EXPECT_EQ(oDiscovery_EnumerateModules(linkTypeSerial, count, &calls, 0), 0);
    EXPECT_EQ(oDiscovery_EnumerateModules(linkTypeInvalid, count, &calls, 0), 0);
    // A type value outside the enum finds nothing and never calls the callback, the same as serial
    // and invalid types.
    EXPECT_EQ(oDiscovery_EnumerateModules(static_cast<linkType>(9), count, &calls, 0), 0);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(oDiscovery_FindFirstModule(linkTypeSerial, 0), nullptr);
}

} // namespace
