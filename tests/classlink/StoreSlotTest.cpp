// Store slots and factory data against the emulated hub: round trips, chunking, error replies, and
// the faulty replies a hub can give (a handle missing from the open reply, a close that is never
// answered, write replies of the wrong length, a read that breaks off).

#include "ChosenHandleSlots.h"
#include "EmulatedHub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>

using namespace Corvanta::Helixwork;
using namespace classlinktest;
using hubemu::Packet;

namespace {

class StoreSlots : public EmulatedHub {};

// An untouched slot reports a capacity of 256 and a size of 0.
TEST_F(StoreSlots, LoadAndUnloadRoundTrip) {
    uint64_t capacity = 0, size = 99;
    ASSERT_EQ(link->storeSlotCapacity(module, 1, 2, &capacity), oErrNone);
    EXPECT_EQ(capacity, 256u);
    ASSERT_EQ(link->storeSlotSize(module, 1, 2, &size), oErrNone);
    EXPECT_EQ(size, 0u);

    const auto data = counting(60);
    const size_t before = mark();
    ASSERT_EQ(link->loadStoreSlot(module, 1, 2, data.data(), data.size()), oErrNone);
    // For 60 bytes: one open packet, chunks of 25, 25 and 10 data bytes each behind a 3-byte
    // header, then a close. That is five packets in all.
    auto sent = receivedSince(before, kStore);
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0].data, (std::vector<uint8_t>{4, 4, 1, 2}));
    EXPECT_EQ(sent[1].data.size(), 3u + 25);
    EXPECT_EQ(sent[2].data.size(), 3u + 25);
    EXPECT_EQ(sent[3].data.size(), 3u + 10);
    // The close carries the handle taken from the chunks' third byte.
    EXPECT_EQ(sent[4].data, (std::vector<uint8_t>{4, 8, sent[1].data[2]}));
    ASSERT_EQ(link->storeSlotSize(module, 1, 2, &size), oErrNone);
    EXPECT_EQ(size, 60u);

    // The buffer is prefilled with 0xEE to show that nothing is written past the 60 bytes that
    // were read.
    std::vector<uint8_t> back(100, 0xEE);
    uint64_t read = 0;
    ASSERT_EQ(link->unloadStoreSlot(module, 1, 2, back.data(), back.size(), &read), oErrNone);
    ASSERT_EQ(read, 60u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
    EXPECT_EQ(back[60], 0xEE);

    // An empty load leaves an empty slot.
    ASSERT_EQ(link->loadStoreSlot(module, 1, 2, nullptr, 0), oErrNone);
    ASSERT_EQ(link->storeSlotSize(module, 1, 2, &size), oErrNone);
    EXPECT_EQ(size, 0u);
}

TEST_F(StoreSlots, UnloadIntoASmallerBufferOverruns) {
    const auto data = counting(100);
    ASSERT_EQ(link->loadStoreSlot(module, 0, 1, data.data(), data.size()), oErrNone);
    std::vector<uint8_t> small(40);
    uint64_t read = 0;
    // Overrun still fills the whole 40-byte buffer with the slot's first bytes and reports 40 as
    // read.
    EXPECT_EQ(link->unloadStoreSlot(module, 0, 1, small.data(), small.size(), &read), oErrOverrun);
    EXPECT_EQ(read, 40u);
    EXPECT_TRUE(std::equal(small.begin(), small.end(), data.begin()));
}

TEST_F(StoreSlots, ErrorReplies) {
    uint64_t count = 7;
    EXPECT_EQ(link->storeSlotCapacity(module, 9, 0, &count), oErrRange); // no such slot
    EXPECT_EQ(link->storeSlotSize(module, 9, 0, &count), oErrRange);
    // Failed queries leave the output untouched.
    EXPECT_EQ(count, 7u);
    const auto data = counting(10);
    // A load into the missing slot gives oErrMedia, while the queries and the unload give
    // oErrRange.
    EXPECT_EQ(link->loadStoreSlot(module, 9, 0, data.data(), data.size()), oErrMedia);
    std::vector<uint8_t> buffer(10);
    uint64_t read = 5;
    EXPECT_EQ(link->unloadStoreSlot(module, 9, 0, buffer.data(), buffer.size(), &read), oErrRange);
    EXPECT_EQ(read, 5u);

    // More than the slot holds: the hub refuses the chunk that overflows, and the slot is closed.
    const auto big = counting(260);
    const size_t before = mark();
    EXPECT_EQ(link->loadStoreSlot(module, 1, 0, big.data(), big.size()), oErrOverrun);
    auto sent = receivedSince(before, kStore);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().data[1], 8) << "closed after the error";

    // Every store and factory call on a link that never connected returns oErrConnection.
    Link unconnected("none");
    EXPECT_EQ(unconnected.storeSlotCapacity(module, 1, 0, &count), oErrConnection);
    EXPECT_EQ(unconnected.loadStoreSlot(module, 1, 0, data.data(), data.size()), oErrConnection);
    EXPECT_EQ(unconnected.unloadStoreSlot(module, 1, 0, buffer.data(), buffer.size(), &read), oErrConnection);
    EXPECT_EQ(unconnected.getFactoryData(module, 0, buffer.data(), buffer.size(), &read), oErrConnection);
    EXPECT_EQ(unconnected.setFactoryData(module, 0, data.data(), data.size()), oErrConnection);
}

// A hub whose store protocol misbehaves in one chosen way; otherwise a single slot of 256 bytes.
struct FaultySlotHub {
    enum class Fault {
        None,
        OpenWithoutHandle,
        SilentClose,
        ShortWriteReply,
        WrongChecksum,
        ReadErrorAfterOne,
        SilentOpen,
        CloseRefused,
        LongCloseReply
    };
    std::atomic<Fault> fault{Fault::None}; // switched by the test while the hub's thread answers
    // The slot starts with 100 counting bytes, and position is the read cursor for command 6.
    std::vector<uint8_t> slot = counting(100);
    size_t position = 0;

    // The reply is chosen by command byte d[1], and d[2] is echoed as the handle. Command 2
    // reports the size in the last byte, 3 and 4 open the slot, 6 reads, 7 writes, 8 closes, and
    // anything else is refused.
    std::vector<Packet> answer(uint8_t a, const Packet& p) {
        const auto& d = p.data;
        const Fault fault = this->fault.load();
        switch (d[1]) {
        case 2:
            return {Packet(a, {4, 2, d[2], d[3], 0, static_cast<uint8_t>(slot.size())})};
        case 3:
        case 4:
            // Opening resets the read cursor. Opening for writing (4) also empties the slot, so
            // later write chunks append from zero.
            position = 0;
            if (d[1] == 4) slot.clear();
            if (fault == Fault::SilentOpen) return {};
            // The open reply without the trailing handle byte is one byte shorter than the normal
            // reply.
            if (fault == Fault::OpenWithoutHandle) return {Packet(a, {4, d[1], d[2], d[3]})};
            return {Packet(a, {4, d[1], d[2], d[3], 0})};
        case 6: {
            // Once the first chunk has been served, each further read is refused with bit 0x80 set
            // and code 9.
            if (fault == Fault::ReadErrorAfterOne && position > 0) return {Packet(a, {4, 0x86, d[2], 9})};
            // Each read serves up to 25 bytes from the cursor. For 100 bytes that is four chunks
            // of 25, and a read at the end gets an empty chunk.
            const size_t n = std::min<size_t>(25, slot.size() - position);
            Packet r(a, {4, 6, d[2]});
            r.data.insert(r.data.end(), slot.begin() + position, slot.begin() + position + n);
            position += n;
            return {r};
        }
        case 7: {
            // The checksum is the byte sum of the payload after the 3-byte header, taken modulo
            // 256; a payload of {1, 2, 3} gives 6.
            uint8_t sum = 0;
            for (size_t i = 3; i < d.size(); ++i)
                sum = static_cast<uint8_t>(sum + d[i]);
            slot.insert(slot.end(), d.begin() + 3, d.end());
            // The extra trailing byte makes this reply 5 bytes instead of 4.
            if (fault == Fault::ShortWriteReply) return {Packet(a, {4, 7, d[2], sum, 0})};
            if (fault == Fault::WrongChecksum) sum = static_cast<uint8_t>(sum + 1);
            return {Packet(a, {4, 7, d[2], sum})};
        }
        case 8:
            if (fault == Fault::SilentClose) return {};
            if (fault == Fault::CloseRefused) return {Packet(a, {4, 0x88, d[2], 13})};
            if (fault == Fault::LongCloseReply) return {Packet(a, {4, 8, d[2], 0, 0})};
            return {Packet(a, {4, 8, d[2], 0})};
        default:
            // Unknown commands are echoed with bit 0x80 set and code 2.
            return {Packet(a, {4, static_cast<uint8_t>(d[1] | 0x80), d[2], 2})};
        }
    }
};

class FaultySlots : public EmulatedHub {
protected:
    void SetUp() override {
        EmulatedHub::SetUp();
        // Replaces the emulator's store handling, so every store packet is answered by hub with
        // the profile's module address.
        emulator->setCommandHandler(kStore, [this](hubemu::HubProfile& profile, const Packet& p) {
            return hub.answer(profile.moduleAddress, p);
        });
    }
    FaultySlotHub hub;
};

TEST_F(FaultySlots, MalformedRepliesAreErrors) {
    const auto data = counting(60);
    using Fault = FaultySlotHub::Fault;

    hub.fault = Fault::OpenWithoutHandle;
    size_t before = mark();
    // The open reply has no handle, so the load fails with oErrMedia after sending only the open.
    EXPECT_EQ(link->loadStoreSlot(module, 0, 0, data.data(), data.size()), oErrMedia);
    EXPECT_EQ(receivedSince(before, kStore).size(), 1u)
        << "nothing was opened, so nothing is written or closed";
    // A null link makes sOpenSlot return 255.
    EXPECT_EQ(Link::sOpenSlot(0, module, 0, 0, 3), 255) << "no link";

    hub.fault = Fault::SilentClose;
    EXPECT_EQ(link->loadStoreSlot(module, 0, 0, data.data(), data.size()), oErrTimeout);

    hub.fault = Fault::ShortWriteReply;
    before = mark();
    EXPECT_EQ(link->loadStoreSlot(module, 0, 0, data.data(), data.size()), oErrIO);
    auto sent = receivedSince(before, kStore);
    // The bad reply to the first chunk stops the transfer, but the slot is still closed.
    ASSERT_EQ(sent.size(), 3u) << "open, one chunk, close";
    EXPECT_EQ(sent[2].data[1], 8);

    hub.fault = Fault::WrongChecksum;
    before = mark();
    EXPECT_EQ(link->loadStoreSlot(module, 0, 0, data.data(), data.size()), oErrIO);
    sent = receivedSince(before, kStore);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].data[1], 8) << "the slot is still closed";

    // A transfer that went well ends with the close's own verdict.
    hub.fault = Fault::CloseRefused;
    // The data was accepted, so the refused close's code decides the result of both the load and
    // the unload.
    EXPECT_EQ(link->loadStoreSlot(module, 0, 0, data.data(), data.size()), oErrRange);
    std::vector<uint8_t> buffer(100);
    uint64_t read = 0;
    EXPECT_EQ(link->unloadStoreSlot(module, 0, 0, buffer.data(), buffer.size(), &read), oErrRange);
    hub.fault = Fault::LongCloseReply;
    // One extra byte in the close reply turns the result into oErrIO.
    EXPECT_EQ(link->loadStoreSlot(module, 0, 0, data.data(), data.size()), oErrIO);
}

TEST_F(FaultySlots, ReadBreakingOffReportsWhatArrived) {
    hub.fault = FaultySlotHub::Fault::ReadErrorAfterOne;
    std::vector<uint8_t> buffer(100);
    uint64_t read = 0;
    // The hub's code 9 is returned as the error itself, and read counts the 25 bytes of the one
    // chunk that arrived.
    EXPECT_EQ(link->unloadStoreSlot(module, 0, 0, buffer.data(), buffer.size(), &read), static_cast<oErr>(9));
    EXPECT_EQ(read, 25u);
}

TEST_F(FaultySlots, OpenTimeoutSendsNoClose) {
    hub.fault = FaultySlotHub::Fault::SilentOpen;
    std::vector<uint8_t> buffer(100);
    uint64_t read = 0;
    const size_t before = mark();
    // An unanswered open yields oErrMedia. Without a handle there is nothing to close, so no close
    // is sent.
    EXPECT_EQ(link->unloadStoreSlot(module, 0, 0, buffer.data(), buffer.size(), &read), oErrMedia);
    auto sent = receivedSince(before, kStore);
    ASSERT_EQ(sent.size(), 2u) << "size and open only";
    EXPECT_EQ(sent[1].data[1], 3);
}

// Store-slot replies are never taken for stream samples, also while the Link's stream filter is on.
TEST_F(StoreSlots, RepliesOfEveryStoreAndHandleReachTheTransfer) {
    // Turns on a stream for the module before every store handle is unloaded.
    ASSERT_EQ(link->enableStream(module, hubemu::kClassPort, 1, 3, true), oErrNone);
    expectEveryHandleUnloads(*link, *emulator, module);
}

// --- factory data -----------------------------------------------------------------------------

TEST_F(StoreSlots, FactoryDataReadAndWriteRoundTrip) {
    std::vector<uint8_t> buffer(64);
    uint64_t length = 0;
    // Index 0 holds the emulator's preset factory text.
    ASSERT_EQ(link->getFactoryData(module, 0, buffer.data(), buffer.size(), &length), oErrNone);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<long>(length)),
              "factory:17:calibration");

    const auto data = counting(55);
    size_t before = mark();
    ASSERT_EQ(link->setFactoryData(module, 3, data.data(), data.size()), oErrNone);
    auto sent = receivedSince(before, 0x5E);
    // The first packet carries 26 data bytes behind its 2-byte header and the third carries 3, so
    // 26 + 26 + 3 = 55. The end packet states the total, 55.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].data[1], 0x53);
    EXPECT_EQ(sent[0].data.size(), 28u);
    EXPECT_EQ(sent[1].data[1], 0x13);
    EXPECT_EQ(sent[2].data.size(), 2u + 3);
    EXPECT_EQ(sent[3].data, (std::vector<uint8_t>{0x5E, 0x20, 0, 55}));

    // 55 bytes come back as replies of 28, 28 and 5 data bytes; the buffer needs one byte to spare.
    before = mark();
    std::vector<uint8_t> exact(55);
    EXPECT_EQ(link->getFactoryData(module, 3, exact.data(), exact.size(), &length), oErrOverrun);
    std::vector<uint8_t> roomy(56);
    length = 0;
    ASSERT_EQ(link->getFactoryData(module, 3, roomy.data(), roomy.size(), &length), oErrNone);
    ASSERT_EQ(length, 55u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), roomy.begin()));
    sent = receivedSince(before, 0x5E);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().data, (std::vector<uint8_t>{0x5E, 0x20, 0, 55}));
    // The read transfer starts with a bare request packet, four packets before the end packet.
    EXPECT_EQ(sent[sent.size() - 4].data, (std::vector<uint8_t>{0x5E, 0x43}));

    // Writing nothing sends only the end of the transfer.
    before = mark();
    ASSERT_EQ(link->setFactoryData(module, 4, nullptr, 0), oErrNone);
    sent = receivedSince(before, 0x5E);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data, (std::vector<uint8_t>{0x5E, 0x20, 0, 0}));
}

TEST_F(StoreSlots, FactoryDataErrors) {
    std::vector<uint8_t> buffer(64);
    uint64_t length = 77;
    // The hub refuses index 9, and length is left untouched.
    EXPECT_EQ(link->getFactoryData(module, 9, buffer.data(), buffer.size(), &length),
              oErrParam); // the hub's code
    EXPECT_EQ(length, 77u);

    // A hub that refuses writes with a code, and one that ends a transfer with an error.
    emulator->setCommandHandler(0x5E, [](hubemu::HubProfile& profile, const Packet& p) {
        const uint8_t a = profile.moduleAddress;
        if ((p.data[1] & 0x30) == 0x20) return std::vector{Packet(a, {0x5E, 0x80, 26})};
        if (p.data[1] & 0x10)
            return std::vector{Packet(a, {0x5E, static_cast<uint8_t>((p.data[1] & 0x0F) | 0x80), 12})};
        return std::vector{Packet(a, {0x5E, static_cast<uint8_t>(p.data[1] & 0x0F), 'x'})};
    });
    const auto data = counting(4);
    EXPECT_EQ(link->setFactoryData(module, 1, data.data(), data.size()), oErrSize) << "not a 2-byte reply";
    // Writing nothing sends only the end packet, so its refusal decides the result.
    EXPECT_EQ(link->setFactoryData(module, 1, nullptr, 0), oErrIndexRange) << "the end's own code";
    EXPECT_EQ(link->getFactoryData(module, 1, buffer.data(), buffer.size(), &length), oErrIndexRange);
    EXPECT_EQ(length, 77u);

    // With no reply at all, the factory read times out.
    emulator->setCommandHandler(0x5E,
                                [](hubemu::HubProfile&, const Packet&) { return std::vector<Packet>{}; });
    EXPECT_EQ(link->getFactoryData(module, 1, buffer.data(), buffer.size(), &length), oErrTimeout);
}

} // namespace
