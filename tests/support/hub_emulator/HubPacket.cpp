/*
 * Converts packets to wire bytes and back. Framer::feed keeps a partial packet in pending_ across
 * calls, so a host stream split anywhere still yields whole packets; reset drops that partial
 * packet together with the discard count.
 */
#include "hub_emulator/HubPacket.h"

namespace hubemu {

std::vector<uint8_t> Packet::wire() const {
    std::vector<uint8_t> out;
    appendWire(out);
    return out;
}

void Packet::appendWire(std::vector<uint8_t>& out) const {
    out.push_back(address);
    out.push_back(static_cast<uint8_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
}

void Framer::feed(const uint8_t* bytes, size_t count, std::vector<Packet>& out) {
    for (size_t i = 0; i < count; ++i) {
        uint8_t byte = bytes[i];
        if (pending_.empty()) {
            if (byte == 0) {
                ++discarded_;
                continue;
            }
            pending_.push_back(byte);
            continue;
        }
        // Only the dropped address byte is counted: for 05 40, the 05 is discarded and 40 becomes
        // the next address.
        if (pending_.size() == 1 && byte > kMaxPacketData) {
            // Not a length: the address byte was noise. The byte itself may start the next packet.
            ++discarded_;
            pending_.clear();
            if (byte != 0) pending_.push_back(byte);
            continue;
        }
        pending_.push_back(byte);
        // A length of 0 completes at two bytes, so AD 00 yields a packet with empty data.
        if (pending_.size() == static_cast<size_t>(pending_[1]) + 2) {
            out.emplace_back(pending_[0], std::vector<uint8_t>(pending_.begin() + 2, pending_.end()));
            pending_.clear();
        }
    }
}

void Framer::reset() {
    pending_.clear();
    discarded_ = 0;
}

} // namespace hubemu
