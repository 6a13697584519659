// Module and entity behaviour that needs no device: info-reply checking, byte-array reassembly by the
// reply filter, the byte-count check, and the answers of entities and modules that cannot talk.

#include "module/EntityClass.h"
#include "module/InfoRequest.h"
#include "module/Module.h"
#include "module/PortClass.h"
#include "module/StoreClass.h"
#include "module/SystemClass.h"
#include "module/USBSystemClass.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <numeric>
#include <vector>

using namespace Corvanta::Helixwork;

namespace {

// --- info replies --------------------------------------------------------------------------------

struct InfoCase {
    const char* what;
    std::vector<uint8_t> request;
    std::vector<uint8_t> reply;
    // Status that infoParseReply must return for this request and reply pair.
    oErr expected;
    uint8_t result; // expected result byte (only read for oErrNone)
};

class InfoReplyTest : public ::testing::TestWithParam<InfoCase> {};

// Each case hands infoParseReply a reply together with the request it answers, and a refused reply
// must leave the result byte as it was.
TEST_P(InfoReplyTest, ChecksEchoAndLength) {
    const InfoCase& c = GetParam();
    // The reply sits in a zeroed buffer of full packet size, and only the passed length says where
    // it ends, so a trailing zero as in "classQuantity 5 bytes" must be refused by length, not by
    // content.
    std::array<uint8_t, oPACKET_MAX_DATA> reply{};
    std::copy(c.reply.begin(), c.reply.end(), reply.begin());
    // 0xEE is a marker that no case expects, so any write by a refused parse shows up.
    uint8_t result = 0xEE;
    EXPECT_EQ(infoParseReply(c.request, reply.data(), static_cast<uint8_t>(c.reply.size()), &result),
              c.expected);
    if (c.expected == oErrNone)
        EXPECT_EQ(result, c.result);
    else
        EXPECT_EQ(result, 0xEE) << "a refused reply must not touch the result";
}

// For hasUEI the flags byte is not echoed: the request in "hasUEI found" ends in flags 0x40 and
// the reply puts the result 0 in that place, while "hasUEI flags echoed too" keeps the flags and
// is refused. Other kinds echo the whole request and add one result byte, so {0x49, 4, 37}
// answered by {0x49, 4, 37, 12} gives 12. One byte more or less, another class or subclass, or
// another request kind gives oErrUnknown.
INSTANTIATE_TEST_SUITE_P(
    Replies, InfoReplyTest,
    ::testing::Values(
        InfoCase{"hasUEI found", infoHasUEIRequest(37, 5, 2, 0x40), {0x49, 1, 37, 5, 2, 0}, oErrNone, 0},
        InfoCase{"hasUEI code", infoHasUEIRequest(37, 60, 2, 0x80), {0x49, 1, 37, 60, 2, 29}, oErrNone, 29},
        InfoCase{"hasUEI other option echoed",
                 infoHasUEIRequest(37, 5, 2, 0),
                 {0x49, 1, 37, 6, 2, 0},
                 oErrUnknown,
                 0},
        InfoCase{"hasUEI flags echoed too",
                 infoHasUEIRequest(37, 5, 2, 0x40),
                 {0x49, 1, 37, 5, 2, 0x40, 0},
                 oErrUnknown,
                 0},
        InfoCase{"classQuantity", infoClassQuantityRequest(37), {0x49, 4, 37, 12}, oErrNone, 12},
        InfoCase{"classQuantity 5 bytes", infoClassQuantityRequest(37), {0x49, 4, 37, 12, 0}, oErrUnknown, 0},
        InfoCase{"classQuantity short", infoClassQuantityRequest(37), {0x49, 4, 37}, oErrUnknown, 0},
        InfoCase{"classQuantity other class", infoClassQuantityRequest(37), {0x49, 4, 38, 1}, oErrUnknown, 0},
        InfoCase{"classQuantity error reply", infoClassQuantityRequest(37), {0x49, 0x84, 2}, oErrUnknown, 0},
        InfoCase{"subClassQuantity", infoSubClassQuantityRequest(3, 1), {0x49, 5, 3, 1, 4}, oErrNone, 4},
        InfoCase{"subClassQuantity other subclass",
                 infoSubClassQuantityRequest(3, 1),
                 {0x49, 5, 3, 2, 4},
                 oErrUnknown,
                 0},
        InfoCase{"entityGroup", infoEntityGroupRequest(37, 0), {0x49, 6, 37, 0, 3}, oErrNone, 3},
        InfoCase{"entityGroup answered as subclass",
                 infoEntityGroupRequest(37, 0),
                 {0x49, 5, 37, 0, 3},
                 oErrUnknown,
                 0},
        InfoCase{"empty reply", infoClassQuantityRequest(37), {}, oErrUnknown, 0}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores, so "hasUEI found" becomes
        // "hasUEI_found".
        std::string name = info.param.what;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

// A request is 0x49, a request kind and then the arguments in call order. An empty request, a null
// reply or a null result pointer makes infoParseReply answer oErrParam.
TEST(InfoRequest, RequestsHaveTheirWireLayout) {
    EXPECT_EQ(infoHasUEIRequest(37, 5, 2, 0x80), (std::vector<uint8_t>{0x49, 1, 37, 5, 2, 0x80}));
    EXPECT_EQ(infoClassQuantityRequest(38), (std::vector<uint8_t>{0x49, 4, 38}));
    EXPECT_EQ(infoSubClassQuantityRequest(3, 7), (std::vector<uint8_t>{0x49, 5, 3, 7}));
    EXPECT_EQ(infoEntityGroupRequest(3, 7), (std::vector<uint8_t>{0x49, 6, 3, 7}));
    uint8_t result = 0;
    const uint8_t reply[] = {0x49, 4, 37, 1};
    EXPECT_EQ(infoParseReply({}, reply, 4, &result), oErrParam);
    EXPECT_EQ(infoParseReply(infoClassQuantityRequest(37), nullptr, 4, &result), oErrParam);
    EXPECT_EQ(infoParseReply(infoClassQuantityRequest(37), reply, 4, nullptr), oErrParam);
}

// --- byte-array reassembly ------------------------------------------------------------------------

constexpr uint8_t kModule = 6, kCommand = 37, kOption = 27, kIndex = 2;

// Builds a packet as a link would deliver it: the check is marked valid, length counts only the
// data, and count adds the header size. The filter refuses a packet whose check is cleared, as the
// invalid case below shows.
oPacket packet(uint8_t address, std::vector<uint8_t> data) {
    oPacket p{};
    p.check = oPACKET_CHECK;
    p.address = address;
    p.length = static_cast<uint8_t>(data.size());
    std::memcpy(p.data, data.data(), data.size());
    p.count = static_cast<uint8_t>(data.size() + oPACKET_HEADER_SIZE);
    return p;
}

// A chunk of a byte-array reply: header, value bytes, sequence byte.
oPacket chunk(const std::vector<uint8_t>& bytes, size_t from, size_t count, uint8_t sequenceByte,
              uint8_t index = kIndex) {
    // The value bytes [from, from + count) follow command, option and entity index, and the
    // sequence byte comes last.
    std::vector<uint8_t> data{kCommand, kOption, index};
    data.insert(data.end(), bytes.begin() + from, bytes.begin() + from + count);
    data.push_back(sequenceByte);
    return packet(kModule, data);
}

// Holds the state that getUEIBytes keeps for one read. The key tells the filter which module,
// command, option and index to accept, where to write and how much room there is, and it points at
// the running byte count.
struct Reader {
    std::vector<uint8_t> buffer;
    uint64_t received = 0;
    EntityClass::UEIBytesKey key;

    // The buffer is zero-filled so that tests can show a refused chunk wrote nothing.
    explicit Reader(size_t capacity) : buffer(capacity, 0) {
        key.module = kModule;
        key.command = kCommand;
        key.option = kOption;
        key.index = kIndex;
        key.destination = buffer.data();
        key.capacity = capacity;
        key.received = &received;
    }
    // True means the filter took the packet, either as data or as an error reply; key.result then
    // tells which.
    bool offer(const oPacket& p) { return EntityClass::sUEIBytesFilter(&p, &key); }
    // What getUEIBytes does after a packet was taken.
    bool more() {
        // The top bit of the sequence byte marks that more chunks follow: 0x80 and 0x81 continue,
        // while 0x01, 0x00 and 0x7F end the read. Expecting last + 1 turns 0x80 into 0x81, and the
        // next chunk numbered 0x01 is still taken, because only the sequence part is compared;
        // getUEIBytesSequence(0x81) == 1 shows the same.
        if (!EntityClass::getUEIBytesContinue(key.lastSequence)) return false;
        key.expectedSequence = static_cast<uint8_t>(key.lastSequence + 1);
        return true;
    }
};

// Thirty distinct bytes starting at 'A' are more than one chunk of 24 holds, so a chunk placed
// wrongly shows up in the comparison.
std::vector<uint8_t> thirtyBytes() {
    std::vector<uint8_t> bytes(30);
    std::iota(bytes.begin(), bytes.end(), uint8_t{'A'});
    return bytes;
}

// The first chunk carries 24 bytes with sequence 0 and the more-follows bit. The second carries
// the last 6 with sequence 1 and no such bit, so 24 + 6 = 30 bytes land in order.
TEST(UEIBytesFilter, ThirtyBytesArriveInTwoPackets) {
    const auto name = thirtyBytes();
    Reader r(64);
    ASSERT_TRUE(r.offer(chunk(name, 0, 24, 0x80)));
    EXPECT_EQ(r.key.result, oErrNone);
    EXPECT_EQ(r.received, 24u);
    ASSERT_TRUE(r.more());
    EXPECT_EQ(r.key.expectedSequence, 0x81);
    ASSERT_TRUE(r.offer(chunk(name, 24, 6, 0x01)));
    EXPECT_EQ(r.key.result, oErrNone);
    EXPECT_FALSE(r.more());
    ASSERT_EQ(r.received, 30u);
    EXPECT_TRUE(std::equal(name.begin(), name.end(), r.buffer.begin()));
}

// A chunk that does not fit whole is refused with oErrMemory and none of it is copied. 24 bytes
// into room for 20 leave the buffer zeroed. With room for 29, the second chunk would need 24 + 6 =
// 30, so received stays at 24.
TEST(UEIBytesFilter, TooSmallCapacityGivesMemoryWithoutWritingPastIt) {
    const auto name = thirtyBytes();
    Reader r(20);
    ASSERT_TRUE(r.offer(chunk(name, 0, 24, 0x80)));
    EXPECT_EQ(r.key.result, oErrMemory);
    EXPECT_EQ(r.received, 0u);
    EXPECT_EQ(r.buffer, std::vector<uint8_t>(20, 0));

    // Exactly full is fine; one byte more is not.
    Reader exact(30);
    ASSERT_TRUE(exact.offer(chunk(name, 0, 24, 0x80)));
    ASSERT_TRUE(exact.more());
    ASSERT_TRUE(exact.offer(chunk(name, 24, 6, 0x01)));
    EXPECT_EQ(exact.key.result, oErrNone);
    Reader shortByOne(29);
    ASSERT_TRUE(shortByOne.offer(chunk(name, 0, 24, 0x80)));
    ASSERT_TRUE(shortByOne.more());
    ASSERT_TRUE(shortByOne.offer(chunk(name, 24, 6, 0x01)));
    EXPECT_EQ(shortByOne.key.result, oErrMemory);
    EXPECT_EQ(shortByOne.received, 24u);
}

// Each packet here is refused and the count stays at 0: a chunk out of order, another entity index
// or module address, a request echo with 0x40 set in the option byte, a chunk without a sequence
// byte, and a packet whose check is cleared.
TEST(UEIBytesFilter, OnlyThisEntitysPacketsInOrderAreTaken) {
    const auto name = thirtyBytes();
    Reader r(64);
    EXPECT_FALSE(r.offer(chunk(name, 24, 6, 0x01))) << "second packet before the first";
    EXPECT_FALSE(r.offer(chunk(name, 0, 24, 0x80, kIndex + 1))) << "another entity index";
    oPacket otherModule = chunk(name, 0, 24, 0x80);
    otherModule.address = kModule + 2;
    EXPECT_FALSE(r.offer(otherModule));
    EXPECT_FALSE(r.offer(packet(kModule, {kCommand, kOption | 0x40, kIndex, 0}))) << "an echoed request";
    EXPECT_FALSE(r.offer(packet(kModule, {kCommand, kOption, kIndex}))) << "no sequence byte";
    oPacket invalid = chunk(name, 0, 24, 0x80);
    invalid.check = 0;
    EXPECT_FALSE(r.offer(invalid));
    EXPECT_EQ(r.received, 0u);
    // The index is compared in bits 0-4 only.
    ASSERT_TRUE(r.offer(chunk(name, 0, 24, 0x80, kIndex | 0x20)));
    EXPECT_EQ(r.received, 24u);
}

// An error reply sets bit 7 of the index byte and puts its code after it. The filter takes it so
// that the read can end, and the code becomes the result with no bytes counted.
TEST(UEIBytesFilter, ErrorReplyIsTakenWithItsCode) {
    Reader r(64);
    ASSERT_TRUE(r.offer(packet(kModule, {kCommand, kOption, kIndex | 0x80, oErrInvalidOption})));
    EXPECT_EQ(r.key.result, oErrInvalidOption);
    EXPECT_EQ(r.received, 0u);
    // A refusal without a code, or with code 0, is never a success.
    ASSERT_TRUE(r.offer(packet(kModule, {kCommand, kOption, kIndex | 0x80})));
    EXPECT_EQ(r.key.result, oErrUnknown);
    ASSERT_TRUE(r.offer(packet(kModule, {kCommand, kOption, kIndex | 0x80, oErrNone})));
    EXPECT_EQ(r.key.result, oErrUnknown);
}

// An empty array is a single chunk holding only the header and sequence byte 0x00, which adds no
// bytes and asks for no more.
TEST(UEIBytesFilter, EmptyArrayIsOnePacketWithoutValueBytes) {
    Reader r(8);
    ASSERT_TRUE(r.offer(packet(kModule, {kCommand, kOption, kIndex, 0x00})));
    EXPECT_EQ(r.key.result, oErrNone);
    EXPECT_EQ(r.received, 0u);
    EXPECT_FALSE(r.more());
}

// getUEIBytesCheck turns a byte count into whole elements of the given unit, so 12 bytes of 4-byte
// units become 3. A remainder, as with 10 over 4, gives oErrMemory and leaves the count in bytes.
// A zero unit or a null count gives oErrParam.
TEST(UEIBytesCheck, DividesWholeUnitsOnly) {
    struct Case {
        uint64_t count, unit;
        oErr expected;
        uint64_t after;
    } cases[] = {{12, 4, oErrNone, 3},
                 {0, 4, oErrNone, 0},
                 {10, 4, oErrMemory, 10},
                 {7, 1, oErrNone, 7},
                 {5, 0, oErrParam, 5}};
    for (const auto& c : cases) {
        uint64_t count = c.count;
        EXPECT_EQ(EntityClass::getUEIBytesCheck(&count, c.unit), c.expected) << c.count << "/" << c.unit;
        EXPECT_EQ(count, c.after) << c.count << "/" << c.unit;
    }
    EXPECT_EQ(EntityClass::getUEIBytesCheck(nullptr, 4), oErrParam);
    EXPECT_EQ(EntityClass::getUEIBytesSequence(0x81), 1);
    EXPECT_TRUE(EntityClass::getUEIBytesContinue(0x81));
    EXPECT_FALSE(EntityClass::getUEIBytesContinue(0x7F));
}

// --- without a device -----------------------------------------------------------------------------

TEST(EntityWithoutLink, EveryOperationAnswersResourceAndLeavesOutputsAlone) {
    // An entity never bound to a module answers oErrResource to typed reads, writes, resets, slot,
    // byte-array and stream calls, and every output keeps its marker value.
    PortClass unbound; // never initialised: no module
    uint8_t u8 = 0xA5;
    uint16_t u16 = 0xA5A5;
    uint32_t u32 = 0xA5A5A5A5;
    int32_t s32 = -7;
    EXPECT_EQ(unbound.getUEI8(5, &u8), oErrResource);
    EXPECT_EQ(unbound.getUEI16(5, &u16), oErrResource);
    EXPECT_EQ(unbound.getUEI32(5, &u32), oErrResource);
    EXPECT_EQ(unbound.getVbusVoltage(&s32), oErrResource);
    EXPECT_EQ(unbound.setEnabled(1), oErrResource);
    EXPECT_EQ(unbound.resetEntityToFactoryDefaults(), oErrResource);
    EXPECT_EQ(u8, 0xA5);
    EXPECT_EQ(u16, 0xA5A5);
    EXPECT_EQ(u32, 0xA5A5A5A5u);
    EXPECT_EQ(s32, -7);

    StoreClass store; // slot protocol too
    uint64_t n = 99;
    EXPECT_EQ(store.getSlotSize(0, &n), oErrResource);
    EXPECT_EQ(store.loadSlot(0, reinterpret_cast<const uint8_t*>("x"), 1), oErrResource);
    EXPECT_EQ(n, 99u);

    uint8_t buffer[8];
    uint64_t received = 0;
    EXPECT_EQ(unbound.getUEIBytes(27, buffer, sizeof buffer, &received), oErrResource);
    EXPECT_EQ(unbound.setStreamEnabled(true), oErrResource);
    EXPECT_EQ(unbound.drainUEI(5), oErrResource);
}

TEST(EntityWithoutLink, NullOutputsAndEmptyBuffersAreParameterErrors) {
    // Once the entity is bound, argument checks come first: null outputs, a null or zero-sized
    // buffer and a null count give oErrParam without reaching the link.
    Module module(6, false, 17);
    PortClass port;
    port.init(&module, 0);
    EXPECT_EQ(port.getIndex(), 0);
    EXPECT_EQ(port.getUEI8(5, nullptr), oErrParam);
    EXPECT_EQ(port.getUEI32(5, 1, nullptr), oErrParam);
    uint8_t buffer[4];
    uint64_t received = 0;
    EXPECT_EQ(port.getUEIBytes(27, nullptr, 4, &received), oErrParam);
    EXPECT_EQ(port.getUEIBytes(27, buffer, 0, &received), oErrParam);
    EXPECT_EQ(port.getUEIBytes(27, buffer, 4, nullptr), oErrParam);
    EXPECT_EQ(port.awaitUEI32Val(5, nullptr, 0), oErrParam);
    // An entity bound to a module without a connection gets the link's answer.
    uint8_t value = 0x5A;
    // With valid arguments the request goes to the unconnected module's link, which answers
    // oErrConnection and leaves the output unchanged.
    EXPECT_EQ(port.getUEI8(5, &value), oErrConnection);
    EXPECT_EQ(value, 0x5A);
}

TEST(ModuleWithoutConnection, InfoRequestsRefuseBeforeAnyExchange) {
    // A module that never connected still has a link object, keeps the address and model it was
    // built with, and refuses connect(linkTypeUSB, 0) with oErrParam.
    Module module(2, 19);
    EXPECT_FALSE(module.isConnected());
    EXPECT_NE(module.getLink(), nullptr);
    EXPECT_EQ(module.getModuleAddress(), 2);
    EXPECT_EQ(module.getModel(), 19);
    EXPECT_EQ(module.connect(linkTypeUSB, 0), oErrParam);
    // Flags 0xC0, 0x01 and 0x20 are refused as parameters before any exchange, while 0x40 passes
    // that check and fails only because there is no connection.
    for (uint8_t flags : {0xC0, 0x01, 0x20})
        EXPECT_EQ(module.hasUEI(37, 5, 0, flags), oErrParam) << int(flags);
    EXPECT_EQ(module.hasUEI(37, 5, 0, 0x40), oErrConnection);
    // Each quantity call zeroes its output on failure, so the 0xFF marker comes back as 0.
    uint8_t count = 0xFF;
    EXPECT_EQ(module.classQuantity(37, &count), oErrConnection);
    EXPECT_EQ(count, 0);
    count = 0xFF;
    EXPECT_EQ(module.subClassQuantity(37, 0, &count), oErrConnection);
    EXPECT_EQ(count, 0);
    count = 0xFF;
    EXPECT_EQ(module.entityGroup(37, 0, &count), oErrConnection);
    EXPECT_EQ(count, 0);
    const uint8_t echo[] = {1, 2};
    EXPECT_EQ(module.debug(echo, 2), oErrConnection);
    // getConfig fills a caller's config without a connection, while getLinkSpecifier answers
    // oErrNotFound for the unconnected module.
    oEtherConfig config;
    EXPECT_EQ(module.getConfig(nullptr), oErrParam);
    EXPECT_EQ(module.getConfig(&config), oErrNone);
    linkSpec spec{};
    EXPECT_EQ(module.getLinkSpecifier(&spec), oErrNotFound);
}

} // namespace
