#pragma once
// Device-side view of the packet framing: [address][length 0..28][data], no start byte, no checksum.
// Deliberately independent of the host's parser so that tests can check one against the other.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace hubemu {

constexpr uint8_t kMaxPacketData = 28;
constexpr uint8_t kPingAddress = 0xAD;
constexpr uint8_t kRouteAddress = 0xAF;

struct Packet {
    uint8_t address = 0;
    std::vector<uint8_t> data;

    Packet() = default;
    Packet(uint8_t addr, std::vector<uint8_t> bytes) : address(addr), data(std::move(bytes)) {}
    Packet(uint8_t addr, std::initializer_list<uint8_t> bytes) : address(addr), data(bytes) {}

    // The bytes on the wire: address, length, data.
    std::vector<uint8_t> wire() const;
    void appendWire(std::vector<uint8_t>& out) const;

    bool operator==(const Packet&) const = default;
};

// Cuts a host byte stream into packets. A zero address byte or a length above 28 cannot start a
// packet; such bytes are skipped (and counted) so that the device finds the next packet again.
class Framer {
public:
    // Appends every packet completed by these bytes to `out`.
    void feed(const uint8_t* bytes, size_t count, std::vector<Packet>& out);
    void reset();
    // Bytes skipped since the last reset because no packet could start with them.
    size_t discarded() const { return discarded_; }

private:
    std::vector<uint8_t> pending_;
    size_t discarded_ = 0;
};

} // namespace hubemu
