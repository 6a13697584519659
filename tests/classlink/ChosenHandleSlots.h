#pragma once
// A hub whose store-slot replies carry store numbers and handles across their whole range. With bit 6
// set, the store number or handle sits where a stream sample has its stream flag, so a reply that is
// taken for a sample never reaches the transfer that waits for it.

#include "EmulatedHub.h"

#include <atomic>
#include <memory>
#include <numeric>

namespace classlinktest {

// Every slot holds the 30 bytes 1 to 30; an open gives the handle equal to the store number.
inline std::vector<hubemu::Packet> chosenHandleAnswer(uint8_t a, const hubemu::Packet& p, size_t* position) {
    using hubemu::Packet;
    static const std::vector<uint8_t> slot = [] {
        std::vector<uint8_t> bytes(30);
        std::iota(bytes.begin(), bytes.end(), uint8_t{1});
        return bytes;
    }();
    const auto& d = p.data;
    switch (d[1]) {
    case 2:
        return {Packet(a, {4, 2, d[2], d[3], 0, static_cast<uint8_t>(slot.size())})};
    case 3:
        *position = 0;
        return {Packet(a, {4, 3, d[2], d[3], d[2]})};
    case 6: {
        const size_t n = std::min<size_t>(25, slot.size() - *position);
        Packet r(a, {4, 6, d[2]});
        r.data.insert(r.data.end(), slot.begin() + static_cast<long>(*position),
                      slot.begin() + static_cast<long>(*position + n));
        *position += n;
        return {r};
    }
    case 8:
        return {Packet(a, {4, 8, d[2], 0})};
    default:
        return {Packet(a, {4, static_cast<uint8_t>(d[1] | 0x80), d[2], hubemu::kCodeParam})};
    }
}

// Unloads the slot of every store number from 0 to 254, each through the handle of the same number.
inline void expectEveryHandleUnloads(Corvanta::Helixwork::Link& link, hubemu::HubEmulator& hub,
                                     uint8_t module) {
    hub.setCommandHandler(
        4, [position = std::make_shared<size_t>(0)](hubemu::HubProfile& profile, const hubemu::Packet& p) {
            return chosenHandleAnswer(profile.moduleAddress, p, position.get());
        });
    for (int handle = 0; handle < 255; ++handle) {
        SCOPED_TRACE(handle);
        std::vector<uint8_t> buffer(64);
        uint64_t read = 0;
        ASSERT_EQ(link.unloadStoreSlot(module, static_cast<uint8_t>(handle), 1, buffer.data(), buffer.size(),
                                       &read),
                  oErrNone);
        ASSERT_EQ(read, 30u);
        EXPECT_EQ(buffer[0], 1);
        EXPECT_EQ(buffer[29], 30);
    }
}

} // namespace classlinktest
