// The emulator's framing checked against the host's packet parser, both ways, so that a bug in one
// cannot hide a bug in the other.

#include "hub_emulator/HubEmulator.h"
#include "packet/oPacket.h"

#include <gtest/gtest.h>

using namespace hubemu;

namespace {

// Cuts the hub's bytes with the host's parser, as a link's in-pipe does; fails on any refused byte.
std::vector<Packet> hostParse(const std::vector<uint8_t>& bytes) {
    std::vector<Packet> out;
    oPacket* parser = oPacket_Create();
    for (size_t i = 0; i < bytes.size(); ++i) {
        oErr e = oPacket_AddByte(parser, bytes[i]);
        // Any refused byte fails the test, and feeding stops there because the parser's state
        // after a refusal is not used for anything.
        EXPECT_EQ(e, oErrNone) << "host parser refused byte " << i << " (0x" << std::hex << int(bytes[i])
                               << ")";
        if (e != oErrNone) break;
        if (oPacket_IsComplete(parser)) {
            // The address and the parser's length data bytes are copied out before the reset
            // clears the parser for the next packet.
            out.emplace_back(parser->address,
                             std::vector<uint8_t>(parser->data, parser->data + parser->length));
            oPacket_Reset(parser);
        }
    }
    // A nonzero count means a partly received packet is still pending, so a reply cut short at the
    // end of the output fails here.
    EXPECT_EQ(parser->count, 0) << "bytes left over after the last complete packet";
    oPacket_Destroy(&parser);
    return out;
}

// The whole buffer is fed in one call, and any discarded byte fails the test, so the emulator must
// frame the bytes without skipping any, just as the host does.
std::vector<Packet> emulatorParse(const std::vector<uint8_t>& bytes) {
    Framer f;
    std::vector<Packet> out;
    f.feed(bytes.data(), bytes.size(), out);
    EXPECT_EQ(f.discarded(), 0u);
    return out;
}

// The host's wire form of a request.
std::vector<uint8_t> hostWire(uint8_t address, std::vector<uint8_t> data) {
    // The address of none gives the host call a non-null pointer with length 0 for the empty
    // requests, such as ping.
    const uint8_t none = 0; // the host never passes null data, even for an empty packet
    oPacket* p = oPacket_CreateWithData(address, static_cast<uint8_t>(data.size()),
                                        data.empty() ? &none : data.data());
    EXPECT_NE(p, nullptr);
    uint8_t wire[oPACKET_MAX_WIRE_SIZE];
    uint32_t n = oPacket_ToWire(p, wire, sizeof wire);
    oPacket_Destroy(&p);
    return std::vector<uint8_t>(wire, wire + n);
}

// replies is how many packets the host should parse out of the emulator's answer: 0 for the route
// request, 3 for the 50-byte name read in chunks.
struct Request {
    const char* name;
    uint8_t address; // 0: the hub's module address
    std::vector<uint8_t> data;
    size_t replies;
};

class HostParserTest : public ::testing::TestWithParam<HubProfile> {};

} // namespace

// Each request is checked both ways: the host's wire form must frame back to the same packet on
// the emulator, then the emulator's reply bytes must parse identically on the host and in the
// emulator's own framer.
TEST_P(HostParserTest, EveryKindOfReplyParsesOnTheHost) {
    HubEmulator emu(GetParam());
    const uint8_t a = emu.moduleAddress();
    // A 50-byte name on port index 1 makes the byte-array read answer in three chunks rather than
    // one.
    emu.setValue({kClassPort, 27, 1}, Value::text(std::string(50, 'n')));
    const std::vector<Request> requests = {
        {"ping", kPingAddress, {}, 1},
        {"route on (never answered)", kRouteAddress, {1}, 0},
        {"8-bit get", 0, {3, 0x48, 0x20}, 1},
        {"32-bit get", 0, {3, 0x49, 0x20}, 1},
        {"signed 32-bit get", 0, {37, 0x41, 0x20}, 1},
        {"byte array in three chunks", 0, {37, 0x5B, 0x21}, 3},
        {"empty byte array", 0, {37, 0x5B, 0x22}, 1},
        {"set", 0, {37, 0x85, 0x20, 1}, 1},
        {"call", 0, {3, 0x8A, 0x20}, 1},
        {"error reply", 0, {99, 0x41, 0x20}, 1},
        {"subindexed get", 0, {77, 0x43, 0x20, 1}, 1},
        {"info: class quantity", 0, {0x49, 4, 37}, 1},
        {"info: has UEI", 0, {0x49, 1, 3, 8, 0, 0x40}, 1},
        {"store: capacity", 0, {4, 1, 0, 0}, 1},
        {"store: open for reading", 0, {4, 3, 0, 0}, 1},
        {"factory data: first read", 0, {0x5E, 0x40}, 1},
        {"factory data: end", 0, {0x5E, 0x20, 0, 0}, 1},
        {"stream status", 0, {0x5D, 0x41, 0x20}, 1},
    };
    for (const auto& r : requests) {
        SCOPED_TRACE(r.name);
        // Address 0 in the table stands for the module address, which differs between profiles and
        // so is filled in here.
        auto wire = hostWire(r.address ? r.address : a, r.data);
        // the emulator reads the host's wire form as the packet the host built
        auto framed = emulatorParse(wire);
        ASSERT_EQ(framed.size(), 1u);
        EXPECT_EQ(framed[0], Packet(r.address ? r.address : a, r.data));

        emu.receive(wire.data(), wire.size());
        auto bytes = emu.takeOutput();
        auto host = hostParse(bytes);
        EXPECT_EQ(host.size(), r.replies);
        EXPECT_EQ(host, emulatorParse(bytes));
        // Every reply, the ping answer included, comes from the module address rather than the
        // address the request was sent to.
        for (const Packet& p : host)
            EXPECT_EQ(p.address, a);
    }
    // heartbeats too
    emu.sendHeartbeat(9);
    EXPECT_EQ(hostParse(emu.takeOutput()), std::vector{Packet(a, {0, 9})});
}

// Each test name is the profile's model number, so the three instantiations get distinct names.
INSTANTIATE_TEST_SUITE_P(Hubs, HostParserTest,
                         ::testing::Values(HubProfile::goldfinch(), HubProfile::starling(),
                                           HubProfile::nuthatch()),
                         [](const auto& info) { return std::to_string(info.param.model); });

TEST(HostParserCrossCheck, BothSidesRefuseTheSameFramingErrors) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool hostAccepts;
        size_t emulatorDiscards;
    };
    // Length 28 is the largest the framing allows, so 29 is refused by both sides while 28 is
    // accepted.
    const std::vector<Case> cases = {
        {"zero address", {0x00}, false, 1},
        {"length 29", {0x06, 0x1D}, false, 1},
        {"length 28", {0x06, 0x1C}, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        oPacket* parser = oPacket_Create();
        bool accepted = true;
        // The && stops adding bytes after the first refusal, so later bytes cannot change the
        // outcome.
        for (uint8_t b : c.bytes)
            accepted = accepted && oPacket_AddByte(parser, b) == oErrNone;
        oPacket_Destroy(&parser);
        EXPECT_EQ(accepted, c.hostAccepts);
        Framer f;
        std::vector<Packet> out;
        f.feed(c.bytes.data(), c.bytes.size(), out);
        EXPECT_EQ(f.discarded(), c.emulatorDiscards);
    }
}
