// The emulated hub's answers, values and faults, driven directly (no transport, explicit clock).

#include "hub_emulator/HubEmulator.h"

#include <gtest/gtest.h>

#include <string>

using namespace hubemu;
using namespace std::chrono_literals;

namespace {

using Clock = HubEmulator::Clock;

// Unlike the cross-check helpers, this parse ignores discarded bytes; the tests here only compare
// the packets.
std::vector<Packet> parse(const std::vector<uint8_t>& bytes) {
    Framer f;
    std::vector<Packet> out;
    f.feed(bytes.data(), bytes.size(), out);
    return out;
}

class EmulatorTest : public ::testing::Test {
protected:
    // a is read from emu in the initializer list, which works only because emu is declared before
    // a.
    explicit EmulatorTest(HubProfile p = HubProfile::goldfinch())
        : emu(std::move(p)), a(emu.moduleAddress()) {}

    // A default time point means "use t0". Receiving and taking output at the same instant means
    // replies without a configured delay come back at once.
    std::vector<Packet> exchange(const Packet& request, Clock::time_point at = Clock::time_point{}) {
        if (at == Clock::time_point{}) at = t0;
        auto wire = request.wire();
        emu.receive(wire.data(), wire.size(), at);
        return parse(emu.takeOutput(at));
    }
    Packet uei(std::initializer_list<uint8_t> data) { return Packet(a, data); }

    HubEmulator emu;
    uint8_t a;
    // t0 is taken once per test, so later times in a test are offsets from a fixed start.
    Clock::time_point t0 = Clock::now();
};

} // namespace

TEST(FramerTest, CutsPacketsAndSkipsBytesThatStartNone) {
    struct Case {
        std::string name;
        std::vector<uint8_t> bytes;
        std::vector<Packet> packets;
        size_t discarded;
    };
    // Thirty bytes are address 0x06, length 28, and 28 data bytes of 0x11.
    std::vector<uint8_t> full28(30, 0x11);
    full28[0] = 0x06;
    full28[1] = 28;
    // In the above-28 case, only 0x06 is discarded; the framer then reads 0x1D as an address with
    // length 0x00, then 0x06 0x00 as a second empty packet.
    const std::vector<Case> cases = {
        {"ping", {0xAD, 0x00}, {Packet(0xAD, {})}, 0},
        {"two packets back to back",
         {0x06, 0x01, 0x33, 0xAF, 0x01, 0x01},
         {Packet(6, {0x33}), Packet(0xAF, {1})},
         0},
        {"length 28", full28, {Packet(6, std::vector<uint8_t>(28, 0x11))}, 0},
        {"zero bytes before a packet", {0x00, 0x00, 0x06, 0x00}, {Packet(6, {})}, 2},
        {"length above 28 drops the address",
         {0x06, 0x1D, 0x00, 0x06, 0x00},
         {Packet(0x1D, {}), Packet(6, {})},
         1},
        {"incomplete packet stays pending", {0x06, 0x03, 0x01}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Framer f;
        std::vector<Packet> out;
        f.feed(c.bytes.data(), c.bytes.size(), out);
        EXPECT_EQ(out, c.packets);
        EXPECT_EQ(f.discarded(), c.discarded);
        // Byte by byte gives the same packets.
        Framer g;
        std::vector<Packet> one;
        for (uint8_t b : c.bytes)
            g.feed(&b, 1, one);
        EXPECT_EQ(one, c.packets);
    }
}

TEST_F(EmulatorTest, PingIsAnsweredRouteAndHeartbeatAnswersAreNot) {
    EXPECT_EQ(exchange(Packet(kPingAddress, {})), std::vector{Packet(a, {})});
    EXPECT_EQ(emu.pingCount(), 1u);

    // Route packets set or clear the route flag and are never answered.
    EXPECT_TRUE(exchange(Packet(kRouteAddress, {1})).empty());
    EXPECT_EQ(emu.route(), true);
    EXPECT_TRUE(exchange(Packet(kRouteAddress, {0})).empty());
    EXPECT_EQ(emu.route(), false);

    emu.sendHeartbeat(0);
    emu.sendHeartbeat(1);
    EXPECT_EQ(parse(emu.takeOutput()), (std::vector{Packet(a, {0, 0}), Packet(a, {0, 1})}));
    // Heartbeats 0 and 1 are answered by 2 and 3, here out of order. The second answer of 2 finds
    // nothing outstanding and is counted as bad.
    EXPECT_TRUE(exchange(Packet(a, {0, 3})).empty()); // answers X + 2, in any order
    EXPECT_TRUE(exchange(Packet(a, {0, 2})).empty());
    EXPECT_TRUE(exchange(Packet(a, {0, 2})).empty()); // no heartbeat 0 outstanding any more
    EXPECT_EQ(emu.heartbeatAnswersOk(), 2u);
    EXPECT_EQ(emu.heartbeatAnswersBad(), 1u);
}

// The test expects one heartbeat per takeOutput call, with the counter in the second data byte
// going from 0 to 1.
TEST_F(EmulatorTest, PeriodicHeartbeatsFallDueOnTheClock) {
    emu.setHeartbeatInterval(100ms);
    auto start = Clock::now();
    EXPECT_TRUE(emu.takeOutput(start).empty());
    ASSERT_TRUE(emu.nextDue().has_value());
    EXPECT_EQ(parse(emu.takeOutput(start + 150ms)), std::vector{Packet(a, {0, 0})});
    EXPECT_EQ(parse(emu.takeOutput(start + 300ms)), std::vector{Packet(a, {0, 1})});
}

// Another module's request gets no answer, yet it is still recorded as received.
TEST_F(EmulatorTest, PacketsForAnotherModuleAreIgnored) {
    EXPECT_TRUE(exchange(Packet(static_cast<uint8_t>(a + 2), {3, 0x48, 0x20})).empty());
    EXPECT_EQ(emu.received().size(), 1u);
}

// Every profile answers the values the service reads, with the encodings of a UEI get.
class ProfileTest : public ::testing::TestWithParam<HubProfile> {};

// ask sends and collects at the emulator's default time, so it relies on no delay faults being
// set.
TEST_P(ProfileTest, ReportsItsIdentityAndPorts) {
    const HubProfile p = GetParam();
    HubEmulator emu(p);
    const uint8_t a = emu.moduleAddress();
    auto ask = [&](Packet req) {
        auto wire = req.wire();
        emu.receive(wire.data(), wire.size());
        return parse(emu.takeOutput());
    };
    // model: [3, 8|0x40, 0x20] -> [3, 8, 0, model]
    EXPECT_EQ(ask(Packet(a, {3, 0x48, 0x20})), std::vector{Packet(a, {3, 8, 0, p.model})});
    // serial number, 32-bit big-endian
    const uint32_t sn = p.serialNumber;
    EXPECT_EQ(ask(Packet(a, {3, 0x49, 0x20})),
              std::vector{
                  Packet(a, {3, 9, 0, uint8_t(sn >> 24), uint8_t(sn >> 16), uint8_t(sn >> 8), uint8_t(sn)})});
    // port count through the info request: [0x49, 4, 37] -> [0x49, 4, 37, count]
    const uint8_t ports = p.classQuantity(kClassPort);
    EXPECT_EQ(ask(Packet(a, {0x49, 4, 37})), std::vector{Packet(a, {0x49, 4, 37, ports})});
    // The expected port count per model: goldfinch 6, starling 12, any other profile here 8.
    const uint8_t expectedPorts = p.model == kModelGoldfinch ? 6 : p.model == kModelStarling ? 12 : 8;
    EXPECT_EQ(ports, expectedPorts);
    // every port has role, speed, enable, VBUS voltage and current, and a name
    for (uint8_t i = 0; i < ports; ++i) {
        for (uint8_t option : {1, 2, 5, 31, 32}) {
            auto r = ask(Packet(a, {37, uint8_t(option | 0x40), uint8_t(i | 0x20)}));
            ASSERT_EQ(r.size(), 1u);
            // data[2] is the reply's index byte; a set 0x80 bit there marks a refusal, as the
            // error replies in RefusalsCarryTheDeviceCode show.
            EXPECT_EQ(r[0].data[2] & 0x80, 0) << "port " << int(i) << " option " << int(option);
        }
        auto name = ask(Packet(a, {37, 27 | 0x40, uint8_t(i | 0x20)}));
        ASSERT_FALSE(name.empty());
        // The last chunk's sequence byte has no 0x80 bit, which marks it as the end of the array.
        EXPECT_EQ(name.back().data.back() & 0x80, 0); // the last chunk ends the array
    }
    // upstream port and data-role behaviour of the USB system entity
    EXPECT_EQ(ask(Packet(a, {38, 0x42, 0x20})).at(0).data.size(), 4u);
    EXPECT_EQ(ask(Packet(a, {38, 0x4A, 0x20})).at(0).data.size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(Hubs, ProfileTest,
                         ::testing::Values(HubProfile::goldfinch(), HubProfile::starling(),
                                           HubProfile::nuthatch()),
                         [](const auto& info) { return std::to_string(info.param.model); });

// In the expected values, versions before 2.15 put major and minor in the top byte and the patch
// in the low 16 bits: 2.9.300 gives 0x29 and 0x012C. From 2.15 on, the top byte is 0x2F followed
// by one byte each for major, minor and patch.
TEST(HubProfileTest, FirmwareVersionsPackInBothLayouts) {
    EXPECT_EQ(packFirmwareVersion(2, 14, 7), 0x2E000007u);
    EXPECT_EQ(packFirmwareVersion(2, 15, 0), 0x2F020F00u);
    EXPECT_EQ(packFirmwareVersion(3, 1, 2), 0x2F030102u);
    EXPECT_EQ(packFirmwareVersion(2, 9, 300), 0x2900012Cu);
    // The older profile stores the packed 2.9.1 as system option 7 and the given serial 0x1234 as
    // option 9.
    auto older = HubProfile::forModel(kModelStarling, 0x1234, packFirmwareVersion(2, 9, 1));
    ASSERT_TRUE(older);
    EXPECT_EQ(older->value(kClassSystem, 7)->number, 0x29000001u);
    EXPECT_EQ(older->value(kClassSystem, 9)->number, 0x1234u);
    // Model 4 has no profile, so forModel returns an empty result.
    EXPECT_FALSE(HubProfile::forModel(4));
}

TEST_F(EmulatorTest, WritesChangeTheTable) {
    // port 2 enable: set [37, 5|0x80, 2|0x20, 0] -> [37, 5|0xC0, 2], then the get sees it
    EXPECT_EQ(exchange(uei({37, 0x85, 0x22, 0})), std::vector{uei({37, 0xC5, 2})});
    EXPECT_EQ(exchange(uei({37, 0x45, 0x22})), std::vector{uei({37, 5, 2, 0})});
    EXPECT_EQ(emu.value(kClassPort, 5, 2)->number, 0u);
    // 32-bit value
    EXPECT_EQ(exchange(uei({37, 0x96, 0x21, 0x00, 0x0F, 0x42, 0x40})), std::vector{uei({37, 0xD6, 1})});
    EXPECT_EQ(emu.value(kClassPort, 22, 1)->number, 1'000'000u);
    // a call (set without value)
    EXPECT_EQ(exchange(uei({3, 0x8A, 0x20})), std::vector{uei({3, 0xCA, 0})});
}

TEST_F(EmulatorTest, ByteArraysTravelInChunksBothWays) {
    // 50 bytes written as 24 + 24 + 2 with sequence bytes 0x80, 0x81, 0x02; only the last is answered.
    std::string name(50, 'x');
    for (size_t i = 0; i < name.size(); ++i)
        name[i] = static_cast<char>('A' + i % 26);
    for (int chunk = 0; chunk < 3; ++chunk) {
        Packet p = uei({37, 0x9B, 0x21});
        // from steps 0, 24, 48; the last chunk gets min(24, 50 - 48) = 2 bytes.
        size_t from = chunk * 24, n = std::min<size_t>(24, name.size() - from);
        p.data.insert(p.data.end(), name.begin() + from, name.begin() + from + n);
        // The sequence byte is the chunk number, with 0x80 on every chunk but the last: 0x80,
        // 0x81, 0x02.
        p.data.push_back(static_cast<uint8_t>(chunk | (chunk < 2 ? 0x80 : 0)));
        auto r = exchange(p);
        if (chunk < 2)
            EXPECT_TRUE(r.empty());
        else
            EXPECT_EQ(r, std::vector{uei({37, 0xDB, 1})});
    }
    EXPECT_EQ(emu.value(kClassPort, 27, 1)->bytes, std::vector<uint8_t>(name.begin(), name.end()));

    auto r = exchange(uei({37, 0x5B, 0x21}));
    ASSERT_EQ(r.size(), 3u);
    // A full read chunk is 3 header bytes, 24 name bytes and the sequence byte, 28 in all; the
    // last is 3 + 2 + 1 = 6.
    EXPECT_EQ(r[0].data.size(), 28u);
    EXPECT_EQ(r[0].data.back(), 0x80);
    EXPECT_EQ(r[1].data.back(), 0x81);
    EXPECT_EQ(r[2].data.size(), 6u);
    EXPECT_EQ(r[2].data.back(), 0x02);
    std::vector<uint8_t> back;
    for (const auto& p : r)
        back.insert(back.end(), p.data.begin() + 3, p.data.end() - 1);
    EXPECT_EQ(back, std::vector<uint8_t>(name.begin(), name.end()));

    // an empty name is one packet with sequence byte 0
    EXPECT_EQ(exchange(uei({37, 0x5B, 0x22})), std::vector{uei({37, 27, 2, 0})});
    // a chunk out of sequence breaks the write: the final chunk is refused
    EXPECT_TRUE(exchange(uei({37, 0x9B, 0x21, 'a', 0x80})).empty());
    // After chunk 0x80, a final chunk with 0x02 skips 0x81, so it is refused with kCodeRange in an
    // error reply (index byte 0x81). The stored name keeps its earlier value.
    EXPECT_EQ(exchange(uei({37, 0x9B, 0x21, 'c', 0x02})), std::vector{uei({37, 0xDB, 0x81, kCodeRange})});
    EXPECT_EQ(emu.value(kClassPort, 27, 1)->bytes, std::vector<uint8_t>(name.begin(), name.end()));
}

TEST_F(EmulatorTest, RefusalsCarryTheDeviceCode) {
    struct Case {
        const char* name;
        Packet request;
        Packet reply;
    };
    // A refusal echoes class and option (a get loses its 0x40, a set keeps 0xC0), sets 0x80 on the
    // index byte and appends the device code. Port index 0x1F thus comes back as 0x9F.
    const std::vector<Case> cases = {
        {"unknown class", uei({99, 0x41, 0x20}), uei({99, 1, 0x80, kCodeInvalidEntity})},
        {"port beyond the last", uei({37, 0x45, 0x3F}), uei({37, 5, 0x9F, kCodeIndexRange})},
        {"unknown option", uei({3, 0x7F, 0x20}), uei({3, 0x3F, 0x80, kCodeInvalidOption})},
        {"read-only value", uei({3, 0x88, 0x20, 4}), uei({3, 0xC8, 0x80, kCodePermission})},
        {"value of the wrong width", uei({37, 0x85, 0x20, 0, 1}), uei({37, 0xC5, 0x80, kCodeSize})},
        {"neither get nor set", uei({3, 0x08, 0x20}), uei({3, 0x08, 0x80, kCodeInvalidOption})},
        {"too short", uei({3, 0x48}), uei({3, 0x48, 0x80, kCodeShortCommand})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exchange(c.request), std::vector{c.reply});
    }
    // The refused write to the read-only model left the stored model unchanged.
    EXPECT_EQ(emu.value(kClassSystem, 8)->number, kModelGoldfinch);
}

TEST_F(EmulatorTest, SubindexedValues) {
    // store 1, slot 2 locked flag: get [77, 7|0x40, 1|0x20, slot] -> [77, 7, 1, value]
    EXPECT_EQ(exchange(uei({77, 0x47, 0x21, 2})), std::vector{uei({77, 7, 1, 0})});
    EXPECT_EQ(exchange(uei({77, 0x87, 0x21, 2, 1})), std::vector{uei({77, 0xC7, 1})});
    EXPECT_EQ(exchange(uei({77, 0x47, 0x21, 2})), std::vector{uei({77, 7, 1, 1})});
    EXPECT_EQ(exchange(uei({77, 0x47, 0x21, 3})), std::vector{uei({77, 7, 1, 0})});
}

TEST_F(EmulatorTest, InfoRequests) {
    // With 0x80 in the last byte, the info request answers kCodeNone for port option 5, which
    // WritesChangeTheTable sets. It answers kCodePermission for the model, which is refused as
    // read-only.
    EXPECT_EQ(exchange(uei({0x49, 1, 37, 5, 0, 0x80})), std::vector{uei({0x49, 1, 37, 5, 0, kCodeNone})});
    EXPECT_EQ(exchange(uei({0x49, 1, 3, 8, 0, 0x80})), std::vector{uei({0x49, 1, 3, 8, 0, kCodePermission})});
    EXPECT_EQ(exchange(uei({0x49, 1, 3, 63, 0, 0})),
              std::vector{uei({0x49, 1, 3, 63, 0, kCodeInvalidOption})});
    // The class-quantity info answers 1 for class 3 and 0 for the unknown class 99 rather than an
    // error.
    EXPECT_EQ(exchange(uei({0x49, 4, 3})), std::vector{uei({0x49, 4, 3, 1})});
    EXPECT_EQ(exchange(uei({0x49, 4, 99})), std::vector{uei({0x49, 4, 99, 0})});
    EXPECT_EQ(exchange(uei({0x49, 5, 37, 1})), std::vector{uei({0x49, 5, 37, 1, 0})});
    EXPECT_EQ(exchange(uei({0x49, 6, 37, 1})), std::vector{uei({0x49, 6, 37, 1, 0})});
}

TEST_F(EmulatorTest, StoreSlotRoundTrip) {
    // open store 0 slot 1 for writing, write 60 bytes as 25 + 25 + 10 with checksums, close
    auto open = exchange(uei({4, 4, 0, 1}));
    ASSERT_EQ(open.size(), 1u);
    ASSERT_EQ(open[0].data.size(), 5u);
    // The open reply's fifth byte is the handle used by the writes and the close.
    const uint8_t handle = open[0].data[4];
    std::vector<uint8_t> data(60);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + 1);
    for (size_t from = 0; from < data.size(); from += 25) {
        size_t n = std::min<size_t>(25, data.size() - from);
        Packet w = uei({4, 7, handle});
        w.data.insert(w.data.end(), data.begin() + from, data.begin() + from + n);
        // The checksum is the 8-bit wrapping sum of the chunk's data bytes, and each write reply
        // echoes it after the handle.
        uint8_t sum = 0;
        for (size_t i = 0; i < n; ++i)
            sum = static_cast<uint8_t>(sum + data[from + i]);
        EXPECT_EQ(exchange(w), std::vector{uei({4, 7, handle, sum})});
    }
    EXPECT_EQ(exchange(uei({4, 8, handle})), std::vector{uei({4, 8, handle, 0})});
    // After closing, the slot reports the 60 written bytes in its last two reply bytes (0, 60).
    EXPECT_EQ(exchange(uei({4, 2, 0, 1})), std::vector{uei({4, 2, 0, 1, 0, 60})});
    EXPECT_EQ(exchange(uei({4, 1, 0, 1})), std::vector{uei({4, 1, 0, 1, 1, 0})});

    // read it back
    auto reopen = exchange(uei({4, 3, 0, 1}));
    ASSERT_EQ(reopen.size(), 1u);
    const uint8_t h = reopen[0].data[4];
    std::vector<uint8_t> back;
    // Each read with handle h returns data after 3 header bytes; three reads must give back
    // exactly the 60 bytes written.
    for (int i = 0; i < 3; ++i) {
        auto r = exchange(uei({4, 6, h}));
        ASSERT_EQ(r.size(), 1u);
        back.insert(back.end(), r[0].data.begin() + 3, r[0].data.end());
    }
    EXPECT_EQ(back, data);
    EXPECT_EQ(exchange(uei({4, 8, h})), std::vector{uei({4, 8, h, 0})});

    // closed handles and unknown slots are refused with error replies
    EXPECT_EQ(exchange(uei({4, 6, h})), std::vector{uei({4, 0x86, h, kCodeParam})});
    EXPECT_EQ(exchange(uei({4, 1, 9, 9})), std::vector{uei({4, 0x81, 9, 9, kCodeRange})});
}

TEST_F(EmulatorTest, FactoryDataReadAndWrite) {
    // 55 bytes come back as replies of 28, 28 and 5 data bytes
    std::vector<uint8_t> blob(55);
    for (size_t i = 0; i < blob.size(); ++i)
        blob[i] = static_cast<uint8_t>(0xA0 + i);
    std::vector<uint8_t> written;
    // Writes carry up to 26 bytes (26, 26, 3). Only the first uses selector 0x52; the rest use
    // 0x12.
    for (size_t from = 0; from < blob.size(); from += 26) {
        Packet w = uei({0x5E, static_cast<uint8_t>(from == 0 ? 0x52 : 0x12)});
        w.data.insert(w.data.end(), blob.begin() + from, blob.begin() + std::min(blob.size(), from + 26));
        EXPECT_EQ(exchange(w), std::vector{uei({0x5E, 2})});
    }
    // The end request gives the total as two bytes (0, 55), which must match what was written.
    EXPECT_EQ(exchange(uei({0x5E, 0x20, 0, 55})), std::vector{uei({0x5E, 0x00})});

    std::vector<size_t> lengths;
    std::vector<uint8_t> back;
    for (int i = 0; i < 3; ++i) {
        // Reads start with 0x42 and continue with 0x02; each reply's first two bytes are header,
        // leaving 26, 26 and 3 data bytes.
        auto r = exchange(uei({0x5E, static_cast<uint8_t>(i == 0 ? 0x42 : 0x02)}));
        ASSERT_EQ(r.size(), 1u);
        lengths.push_back(r[0].data.size());
        back.insert(back.end(), r[0].data.begin() + 2, r[0].data.end());
    }
    EXPECT_EQ(lengths, (std::vector<size_t>{28, 28, 5}));
    EXPECT_EQ(back, blob);
    EXPECT_EQ(exchange(uei({0x5E, 0x20, 0, 55})), std::vector{uei({0x5E, 0x00})});

    // a selector without data and an end with the wrong count are refused
    EXPECT_EQ(exchange(uei({0x5E, 0x47})), std::vector{uei({0x5E, 0x87, kCodeParam})});
    // The 2-byte write is followed by an end that claims 5 bytes, so the count mismatch is refused
    // with kCodeSize.
    exchange(uei({0x5E, 0x53, 1, 2}));
    EXPECT_EQ(exchange(uei({0x5E, 0x20, 0, 5})), std::vector{uei({0x5E, 0x80, kCodeSize})});
}

TEST_F(EmulatorTest, StreamControl) {
    EXPECT_EQ(exchange(uei({0x5D, 0x41, 0x20})), std::vector{uei({0x5D, 0x01, 0x00, 0})});
    EXPECT_EQ(exchange(uei({0x5D, 0x81, 0x20, a, 37, 1, 3})), std::vector{uei({0x5D, 0xC1, 0x00})});
    // The active stream is keyed by the four request bytes (address, 37, 1, 3), packed from the
    // high byte down into one 32-bit number.
    EXPECT_EQ(emu.activeStreams().count(uint32_t(a) << 24 | 37u << 16 | 1u << 8 | 3u), 1u);
    EXPECT_EQ(exchange(uei({0x5D, 0x41, 0x20})), std::vector{uei({0x5D, 0x01, 0x00, 1})});
    EXPECT_EQ(exchange(uei({0x5D, 0x82, 0x20, a, 37, 1, 3})), std::vector{uei({0x5D, 0xC2, 0x00})});
    // Stopping the same stream with 0x82 leaves no active streams.
    EXPECT_TRUE(emu.activeStreams().empty());
}

TEST_F(EmulatorTest, DebugEchoRepeatsTheRequest) {
    EXPECT_EQ(exchange(uei({0x17, 1, 2, 3})), std::vector{uei({0x17, 1, 2, 3})});
}

TEST_F(EmulatorTest, CustomCommandHandlerExtendsTheDevice) {
    // The handler replaces the built-in echo for 0x17. Since the request data already begins with
    // 0x17, the reply carries it twice.
    emu.setCommandHandler(0x17, [](HubProfile& p, const Packet& req) {
        Packet echo(p.moduleAddress, {0x17});
        echo.data.insert(echo.data.end(), req.data.begin(), req.data.end());
        return std::vector{echo};
    });
    EXPECT_EQ(exchange(uei({0x17, 1, 2})), std::vector{uei({0x17, 0x17, 1, 2})});
}

// --- faults -------------------------------------------------------------------------------------

TEST_F(EmulatorTest, SilenceAnswersNothing) {
    emu.changeFaults([](Faults& f) { f.silent = true; });
    EXPECT_TRUE(exchange(Packet(kPingAddress, {})).empty());
    EXPECT_TRUE(exchange(uei({3, 0x48, 0x20})).empty());
    // While silent, no heartbeat falls due either; clearFaults restores normal answers.
    EXPECT_FALSE(emu.nextDue().has_value());
    emu.clearFaults();
    EXPECT_EQ(exchange(Packet(kPingAddress, {})).size(), 1u);
}

TEST_F(EmulatorTest, ReplyDelayAndLateReplyHoldRepliesBack) {
    // With a 200 ms delay, the ping reply is held until the clock passes t0 + 200 ms, so it is
    // absent at 150 ms and present at 250 ms.
    emu.changeFaults([](Faults& f) { f.replyDelay = 200ms; });
    EXPECT_TRUE(exchange(Packet(kPingAddress, {}), t0).empty());
    EXPECT_TRUE(emu.takeOutput(t0 + 150ms).empty());
    EXPECT_EQ(parse(emu.takeOutput(t0 + 250ms)), std::vector{Packet(a, {})});

    // A late reply is held once; a reply to a later request overtakes it.
    emu.changeFaults([](Faults& f) {
        f.replyDelay = 0ms;
        f.lateNextReply = 1500ms;
    });
    EXPECT_TRUE(exchange(uei({3, 0x48, 0x20}), t0).empty());
    // The held model reply does not block the later system get, which is answered at t0 + 10 ms.
    EXPECT_EQ(exchange(uei({3, 0x41, 0x20}), t0 + 10ms), std::vector{uei({3, 1, 0, a})});
    EXPECT_EQ(parse(emu.takeOutput(t0 + 1600ms)), std::vector{uei({3, 8, 0, kModelGoldfinch})});
    // lateNextReply resets to zero after use, so only one reply is held.
    EXPECT_EQ(emu.faults().lateNextReply, 0ms);
}

TEST_F(EmulatorTest, EntityErrorHitsOnlyThatEntity) {
    // With no option given, every option of port 3 is refused with code 18 for both gets and sets,
    // while port 2 still answers. The second fault names option 9, so option 8 of the system still
    // answers.
    emu.changeFaults([](Faults& f) { f.entityError = EntityError{kClassPort, 3, std::nullopt, 18}; });
    EXPECT_EQ(exchange(uei({37, 0x45, 0x23})), std::vector{uei({37, 5, 0x83, 18})});
    EXPECT_EQ(exchange(uei({37, 0x85, 0x23, 1})), std::vector{uei({37, 0xC5, 0x83, 18})});
    EXPECT_EQ(exchange(uei({37, 0x45, 0x22})), std::vector{uei({37, 5, 2, 1})});
    emu.changeFaults([](Faults& f) { f.entityError = EntityError{kClassSystem, 0, 9, kCodeInvalidOption}; });
    EXPECT_EQ(exchange(uei({3, 0x49, 0x20})), std::vector{uei({3, 9, 0x80, kCodeInvalidOption})});
    EXPECT_EQ(exchange(uei({3, 0x48, 0x20})), std::vector{uei({3, 8, 0, kModelGoldfinch})});
}

TEST_F(EmulatorTest, GarbageAndUnsolicitedPacketsPrecedeTheNextReplyOnce) {
    emu.changeFaults([&](Faults& f) {
        f.garbageBeforeNextReply = {0x01, 0xFF};
        f.unsolicitedBeforeNextReply = Packet(a, {37, 1, 0x43, 9});
    });
    auto wire = Packet(kPingAddress, {}).wire();
    emu.receive(wire.data(), wire.size(), t0);
    // The garbage bytes and the unsolicited packet's wire form (address, length 4, four data
    // bytes) come out ahead of the ping reply, in that order.
    EXPECT_EQ(emu.takeOutput(t0), (std::vector<uint8_t>{0x01, 0xFF, a, 4, 37, 1, 0x43, 9, a, 0}));
    emu.receive(wire.data(), wire.size(), t0);
    // Both extras are one-shot; the second ping gets only its reply.
    EXPECT_EQ(emu.takeOutput(t0), (std::vector<uint8_t>{a, 0}));

    // injectPacket queues a packet that needs no request to go out.
    emu.injectPacket(Packet(a, {37, 2, 0x41, 7}));
    EXPECT_EQ(parse(emu.takeOutput()), std::vector{Packet(a, {37, 2, 0x41, 7})});
}

TEST_F(EmulatorTest, DisconnectFiresOnTheNextRequestOnly) {
    emu.changeFaults([](Faults& f) { f.disconnectOnNextRequest = true; });
    // The route packet is not a request, so it does not use up the pending disconnect.
    EXPECT_TRUE(exchange(Packet(kRouteAddress, {1})).empty()); // not a request: nothing to answer
    EXPECT_FALSE(emu.takeDisconnect());
    EXPECT_TRUE(exchange(uei({3, 0x48, 0x20})).empty());
    // The next request gets no reply and raises the disconnect. takeDisconnect reports it once and
    // then clears it, and later requests are answered again.
    EXPECT_TRUE(emu.takeDisconnect());
    EXPECT_FALSE(emu.takeDisconnect());
    EXPECT_EQ(exchange(uei({3, 0x48, 0x20})).size(), 1u);
}
