// Typed UEI reads as the device manager makes them, over a direct loopback link to an emulated hub: each
// value type, the 4096-byte buffer limit, lists cut to whole values, and device errors.

#include "HelixManager/GetUeiAuto.h"
#include "hub_emulator/HubEmulator.h"
#include "hub_emulator/TcpHubServer.h"
#include "module/Module.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <numeric>

using namespace Corvanta::Helixwork;

namespace {

// vectorFromPackedBuffer keeps only whole values and drops a trailing part: 10 bytes give two
// uint32_t (the last 2 bytes are dropped), 5 bytes give two uint16_t, and 3 bytes give no
// uint32_t. The expected numbers, such as 0x04030201, assume a little-endian host.
TEST(PackedBuffer, WholeValuesInHostOrder) {
    const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A};
    EXPECT_EQ(vectorFromPackedBuffer<uint32_t>(bytes, 10), (std::vector<uint32_t>{0x04030201, 0x08070605}));
    EXPECT_EQ(vectorFromPackedBuffer<uint16_t>(bytes, 5), (std::vector<uint16_t>{0x0201, 0x0403}));
    EXPECT_EQ(vectorFromPackedBuffer<uint8_t>(bytes, 3), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_TRUE(vectorFromPackedBuffer<uint32_t>(bytes, 3).empty());
    EXPECT_TRUE(vectorFromPackedBuffer<uint16_t>(nullptr, 0).empty());
}

constexpr uint8_t kCmd = 3; // system class
// Every option but kOptBytes is defined in SetUp; kOptBytes gets its value only from setBytes.
constexpr uint8_t kOptBytes = 50, kOptU16 = 51, kOptU8 = 52, kOptU32 = 53, kOptCall = 54;

class UeiAutoOnHub : public ::testing::Test {
protected:
    // The profile is filled before the emulator is built from it, and the module connects over
    // loopback TCP to the port the server reports. The entity then addresses index 0 of the system
    // class through that module.
    void SetUp() override {
        auto profile = hubemu::HubProfile::goldfinch();
        profile.define({kCmd, kOptU16, 0}, hubemu::Value::u16(0xBEEF));
        profile.define({kCmd, kOptU8, 0}, hubemu::Value::u8(2));
        profile.define({kCmd, kOptU32, 0}, hubemu::Value::u32(0xDEADBEEF));
        profile.define({kCmd, kOptCall, 0}, hubemu::Value::none(), hubemu::kCall);
        emu = std::make_unique<hubemu::HubEmulator>(profile);
        server = std::make_unique<hubemu::TcpHubServer>(*emu);
        ASSERT_TRUE(server->start());
        module = std::make_unique<Module>(0, true, 17);
        linkSpec spec{};
        spec.type = linkTypeTCPIP;
        spec.ipAddress = htonl(INADDR_LOOPBACK);
        spec.port = server->port();
        ASSERT_EQ(module->connectFromSpec(spec), oErrNone);
        entity.init(module.get(), kCmd, 0);
    }
    // The module goes first, so its link closes before the server and emulator it talks to.
    void TearDown() override {
        module.reset();
        server.reset();
        emu.reset();
    }
    // iota on uint8_t wraps at 256, so byte k holds k modulo 256: of 3072 bytes the first is 1 and
    // the last is 0.
    void setBytes(size_t n) {
        std::vector<uint8_t> bytes(n);
        std::iota(bytes.begin(), bytes.end(), uint8_t{1});
        emu->setValue({kCmd, kOptBytes, 0}, hubemu::Value::array(bytes));
    }

    std::unique_ptr<hubemu::HubEmulator> emu;
    std::unique_ptr<hubemu::TcpHubServer> server;
    std::unique_ptr<Module> module;
    EntityClass entity;
};

// A bool read of the u8 option holding 2 comes back true, and a void read leaves the variant at
// its first alternative, the blank one.
TEST_F(UeiAutoOnHub, ScalarsAndCall) {
    auto [e8, v8] = GetUeiAuto<uint8_t>(entity, kOptU8);
    EXPECT_EQ(e8, oErrNone);
    EXPECT_EQ(boost::get<uint8_t>(v8), 2);
    auto [eb, vb] = GetUeiAuto<bool>(entity, kOptU8);
    EXPECT_EQ(eb, oErrNone);
    EXPECT_TRUE(boost::get<bool>(vb));
    auto [e16, v16] = GetUeiAuto<uint16_t>(entity, kOptU16);
    EXPECT_EQ(e16, oErrNone);
    EXPECT_EQ(boost::get<uint16_t>(v16), 0xBEEF);
    auto [e32, v32] = GetUeiAuto<uint32_t>(entity, kOptU32);
    EXPECT_EQ(e32, oErrNone);
    EXPECT_EQ(boost::get<uint32_t>(v32), 0xDEADBEEFu);
    auto [ec, vc] = GetUeiAuto<void>(entity, kOptCall);
    EXPECT_EQ(ec, oErrNone);
    EXPECT_EQ(vc.which(), 0);
}

// Option 60 is defined nowhere, so the read fails. The entity fault makes the hub answer kOptBytes
// with a range error even though it holds eight bytes, and the value stays blank.
TEST_F(UeiAutoOnHub, ErrorsLeaveTheValueBlank) {
    auto [e, v] = GetUeiAuto<uint32_t>(entity, 60); // no such option
    EXPECT_NE(e, oErrNone);
    EXPECT_EQ(v.which(), 0);
    hubemu::Faults faults;
    faults.entityError = hubemu::EntityError{kCmd, 0, kOptBytes, hubemu::kCodeRange};
    emu->setFaults(faults);
    setBytes(8);
    auto [eb, vb] = GetUeiAuto<std::vector<uint8_t>>(entity, kOptBytes);
    EXPECT_EQ(eb, oErrRange);
    EXPECT_EQ(vb.which(), 0);
}

// The link library takes at most 128 packets of 24 bytes per reply, less than the 4096-byte buffer.
TEST_F(UeiAutoOnHub, LongestByteValueTheLinkTakes) {
    // 3072 bytes is 128 packets of 24, the most the link accepts.
    setBytes(3072);
    auto [e, v] = GetUeiAuto<std::vector<uint8_t>>(entity, kOptBytes);
    ASSERT_EQ(e, oErrNone);
    const auto& bytes = boost::get<std::vector<uint8_t>>(v);
    ASSERT_EQ(bytes.size(), 3072u);
    EXPECT_EQ(bytes.front(), 1);
    EXPECT_EQ(bytes.back(), static_cast<uint8_t>(3072));

    // One byte more is an overrun whatever the list type; here it is read as uint16_t.
    setBytes(3073);
    auto [over, blank] = GetUeiAuto<std::vector<uint16_t>>(entity, kOptBytes);
    EXPECT_EQ(over, oErrOverrun);
    EXPECT_EQ(blank.which(), 0);
}

// Ten bytes give two 32-bit values (8 bytes used) but five 16-bit ones.
TEST_F(UeiAutoOnHub, ListsKeepWholeValues) {
    setBytes(10);
    auto [e32, v32] = GetUeiAuto<std::vector<uint32_t>>(entity, kOptBytes);
    ASSERT_EQ(e32, oErrNone);
    EXPECT_EQ(boost::get<std::vector<uint32_t>>(v32), (std::vector<uint32_t>{0x04030201, 0x08070605}));
    auto [e16, v16] = GetUeiAuto<std::vector<uint16_t>>(entity, kOptBytes);
    ASSERT_EQ(e16, oErrNone);
    EXPECT_EQ(boost::get<std::vector<uint16_t>>(v16).size(), 5u);
    // A zero-length array is a value: the variant holds an empty vector (alternative 1), not the
    // blank.
    setBytes(0);
    auto [e0, v0] = GetUeiAuto<std::vector<uint8_t>>(entity, kOptBytes);
    ASSERT_EQ(e0, oErrNone);
    EXPECT_EQ(v0.which(), 1) << "an empty value is a value";
    EXPECT_TRUE(boost::get<std::vector<uint8_t>>(v0).empty());
}

} // namespace
