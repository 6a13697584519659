// Error replies of the store-slot, factory-data and stream-control protocols against the emulated hub:
// an error reply is a failure whatever code it carries. One that says "no error" (code 0) reads as
// oErrUnknown and ends the operation at once; a transfer never asks again after a refusal.

#include "EmulatedHub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <numeric>

using namespace Corvanta::Helixwork;
using namespace classlinktest;
using hubemu::Packet;

namespace {

constexpr uint8_t kStream = 0x5D;
constexpr uint8_t kFactory = 0x5E;

bool factoryEnd(const Packet& p) {
    return (p.data[1] & 0x30) == 0x20;
}

// The error reply of each protocol to a request, with the code.
Packet refusal(uint8_t a, const Packet& p, uint8_t code) {
    const auto& d = p.data;
    switch (d[0]) {
    case kStore:
        if (d[1] >= 1 && d[1] <= 4)
            return Packet(a, {kStore, static_cast<uint8_t>(d[1] | 0x80), d[2], d[3], code});
        return Packet(a, {kStore, static_cast<uint8_t>(d[1] | 0x80), d[2], code});
    case kFactory:
        if (factoryEnd(p)) return Packet(a, {kFactory, 0x80, code});
        return Packet(a, {kFactory, static_cast<uint8_t>((d[1] & 0x0F) | 0x80), code});
    default: { // stream control: a UEI get or set
        const uint8_t option = d[1] & 0x3F;
        return Packet(a, {d[0], static_cast<uint8_t>((d[1] & 0x80) ? option | 0xC0 : option), 0x80, code});
    }
    }
}

// A well-behaved answer: a slot of 30 bytes (capacity 256) opened as handle 7, 60 bytes of factory
// data, stream control accepted.
struct WellBehavedHub {
    std::vector<uint8_t> slot = counting(30);
    size_t slotPosition = 0;
    std::vector<uint8_t> factory = counting(60);
    size_t factoryPosition = 0;

    std::vector<Packet> answer(uint8_t a, const Packet& p) {
        const auto& d = p.data;
        switch (d[0]) {
        case kStore:
            switch (d[1]) {
            case 1:
            case 2:
                return {Packet(a, {kStore, d[1], d[2], d[3], 0, static_cast<uint8_t>(d[1] == 1 ? 0 : 30)})};
            case 3:
            case 4:
                slotPosition = 0;
                return {Packet(a, {kStore, d[1], d[2], d[3], 7})};
            case 6: {
                const size_t n = std::min<size_t>(25, slot.size() - slotPosition);
                Packet r(a, {kStore, 6, d[2]});
                r.data.insert(r.data.end(), slot.begin() + static_cast<long>(slotPosition),
                              slot.begin() + static_cast<long>(slotPosition + n));
                slotPosition += n;
                return {r};
            }
            case 7: {
                uint8_t sum = 0;
                for (size_t i = 3; i < d.size(); ++i)
                    sum = static_cast<uint8_t>(sum + d[i]);
                return {Packet(a, {kStore, 7, d[2], sum})};
            }
            default:
                return {Packet(a, {kStore, 8, d[2], 0})};
            }
        case kFactory: {
            if (factoryEnd(p)) return {Packet(a, {kFactory, 0})};
            const uint8_t selector = d[1] & 0x0F;
            if (d[1] & 0x10) return {Packet(a, {kFactory, selector})};
            if (d[1] & 0x40) factoryPosition = 0;
            const size_t n = std::min<size_t>(26, factory.size() - factoryPosition);
            Packet r(a, {kFactory, selector});
            r.data.insert(r.data.end(), factory.begin() + static_cast<long>(factoryPosition),
                          factory.begin() + static_cast<long>(factoryPosition + n));
            factoryPosition += n;
            return {r};
        }
        default:
            if (d[1] == 0x41) return {Packet(a, {kStream, 0x01, 0x00, 1})};
            return {Packet(a, {kStream, static_cast<uint8_t>(d[1] | 0x40), 0x00})};
        }
    }
};

struct RefusalCase {
    const char* name;
    uint8_t command;
    std::function<bool(const Packet&)> refused; // the request the hub refuses
    std::function<oErr(Link&, uint8_t module)> operation;
};

// The operations of the cases; a failure leaves the caller's outputs as they were.
oErr slotCount(Link& link, uint8_t module, bool capacity) {
    uint64_t count = 1234;
    oErr e =
        capacity ? link.storeSlotCapacity(module, 1, 2, &count) : link.storeSlotSize(module, 1, 2, &count);
    EXPECT_EQ(count, 1234u);
    return e;
}

oErr loadSlot(Link& link, uint8_t module) {
    const std::vector<uint8_t> data = counting(60);
    return link.loadStoreSlot(module, 1, 2, data.data(), data.size());
}

oErr unloadSlot(Link& link, uint8_t module) {
    std::vector<uint8_t> buffer(64);
    uint64_t read = 0;
    return link.unloadStoreSlot(module, 1, 2, buffer.data(), buffer.size(), &read);
}

oErr readFactory(Link& link, uint8_t module) {
    std::vector<uint8_t> buffer(128);
    uint64_t length = 1234;
    oErr e = link.getFactoryData(module, 1, buffer.data(), buffer.size(), &length);
    EXPECT_EQ(length, 1234u);
    return e;
}

oErr writeFactory(Link& link, uint8_t module) {
    const std::vector<uint8_t> data = counting(60);
    return link.setFactoryData(module, 1, data.data(), data.size());
}

const std::vector<RefusalCase>& refusalCases() {
    static const std::vector<RefusalCase> cases = {
        {"capacity", kStore, [](const Packet& p) { return p.data[1] == 1; },
         [](Link& link, uint8_t module) { return slotCount(link, module, true); }},
        {"size", kStore, [](const Packet& p) { return p.data[1] == 2; },
         [](Link& link, uint8_t module) { return slotCount(link, module, false); }},
        {"slotWrite", kStore, [](const Packet& p) { return p.data[1] == 7; }, loadSlot},
        {"slotRead", kStore, [](const Packet& p) { return p.data[1] == 6; }, unloadSlot},
        {"slotClose", kStore, [](const Packet& p) { return p.data[1] == 8; }, loadSlot},
        {"factoryRead", kFactory, [](const Packet& p) { return !factoryEnd(p) && !(p.data[1] & 0x10); },
         readFactory},
        {"factoryReadEnd", kFactory, factoryEnd, readFactory},
        {"factoryWriteEnd", kFactory, factoryEnd, writeFactory},
        {"streamEnable", kStream, [](const Packet& p) { return p.data[1] == 0x81; },
         [](Link& link, uint8_t module) {
             oErr e = link.enableStream(module, kPort, 1, 3, true);
             EXPECT_TRUE(link.filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true).empty())
                 << "a refused registration is undone";
             return e;
         }},
        {"streamDisable", kStream, [](const Packet& p) { return p.data[1] == 0x82; },
         [](Link& link, uint8_t module) { return link.enableStream(module, kPort, 1, 3, false); }},
        {"streamStatus", kStream, [](const Packet& p) { return p.data[1] == 0x41; },
         [](Link& link, uint8_t module) {
             uint8_t status = 77;
             oErr e = link.isLinkStreaming(module, &status);
             EXPECT_EQ(status, 77);
             return e;
         }},
    };
    return cases;
}

class ErrorReplies : public EmulatedHub {
protected:
    // The hub answers the case's request with code 0 the first time and with oErrRange after that, so
    // an operation that took the first refusal for success, or asked again, shows it in its result.
    void refuse(const RefusalCase& c) {
        refusals = std::make_shared<std::atomic<int>>(0);
        auto hub = std::make_shared<WellBehavedHub>();
        emulator->setCommandHandler(c.command, [hub, refused = c.refused, count = refusals](
                                                   hubemu::HubProfile& profile, const Packet& p) {
            if (refused(p))
                return std::vector{refusal(profile.moduleAddress, p,
                                           (*count)++ == 0 ? hubemu::kCodeNone : hubemu::kCodeRange)};
            return hub->answer(profile.moduleAddress, p);
        });
    }
    std::shared_ptr<std::atomic<int>> refusals;
};

TEST_F(ErrorReplies, ErrorReplyWithCodeZeroIsAFailureAndEndsTheTransfer) {
    for (const RefusalCase& c : refusalCases()) {
        SCOPED_TRACE(c.name);
        refuse(c);
        EXPECT_EQ(c.operation(*link, module), oErrUnknown);
        EXPECT_EQ(refusals->load(), 1) << "nothing was asked again after the refusal";
    }
}

TEST_F(ErrorReplies, FactoryTransfersLongerThanTheirCountAreRefused) {
    // The end of a transfer counts its bytes in 16 bits: 65,536 bytes are refused before anything is sent.
    std::vector<uint8_t> big(0x10000, 0xA5);
    size_t before = mark();
    EXPECT_EQ(link->setFactoryData(module, 1, big.data(), big.size()), oErrSize);
    EXPECT_TRUE(receivedSince(before, kFactory).empty());
    big.pop_back();
    // 65,535 bytes are the most a transfer can hold, and they are written and counted in full.
    before = mark();
    ASSERT_EQ(link->setFactoryData(module, 1, big.data(), big.size()), oErrNone);
    auto sent = receivedSince(before, kFactory);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().data, (std::vector<uint8_t>{kFactory, 0x20, 0xFF, 0xFF}));

    // A device that holds more than that: the read stops once it passes the limit, and the transfer is
    // never confirmed with a count cut to 16 bits.
    emulator->setCommandHandler(kFactory,
                                [position = size_t{0}](hubemu::HubProfile& profile, const Packet& p) mutable {
                                    const uint8_t a = profile.moduleAddress;
                                    if (factoryEnd(p)) return std::vector{Packet(a, {kFactory, 0})};
                                    if (p.data[1] & 0x40) position = 0;
                                    const size_t n = std::min<size_t>(26, 0x10040 - position);
                                    position += n;
                                    Packet r(a, {kFactory, static_cast<uint8_t>(p.data[1] & 0x0F)});
                                    r.data.resize(2 + n, 0x5A);
                                    return std::vector{r};
                                });
    std::vector<uint8_t> buffer(0x20000);
    uint64_t length = 1234;
    before = mark();
    EXPECT_EQ(link->getFactoryData(module, 2, buffer.data(), buffer.size(), &length), oErrSize);
    EXPECT_EQ(length, 1234u);
    sent = receivedSince(before, kFactory);
    EXPECT_TRUE(std::none_of(sent.begin(), sent.end(), factoryEnd)) << "no end of transfer was sent";
}

} // namespace
