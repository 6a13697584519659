// Stream samples and stream keys: recognising a sample, taking its time and value apart, and the 40-bit
// keys (with wildcard masks) that the stream cache is indexed by.

#include "classes/Link.h"
#include "classes/LinkImpl.h"

#include "support/oUEIBytes.h"

namespace Corvanta::Helixwork {

namespace {

// Commands whose packets never are stream samples, whatever their bits say (with store slots and factory
// data). Store-slot replies carry a store number or handle where a sample has its stream flag.
constexpr uint8_t kCommandNoSample1 = 0x08;
// Info replies are excluded like store, factory and 0x08 packets.
constexpr uint8_t kCommandInfo = 0x49;
// A packet with either of these option bits set is never taken as a sample.
constexpr uint8_t kOptionModeBits = 0xC0;

// Data length of a single-packet sample of each kind; 0 for the byte-array kind and no kind.
uint8_t sampleLength(Link::STREAM_PACKET kind) {
    // Indexed by kind, and kinds from 8 up get 0.
    static constexpr uint8_t lengths[8] = {0, 14, 15, 17, 0, 15, 16, 18};
    return kind < 8 ? lengths[kind] : 0;
}

uint8_t valueWidth(Link::STREAM_PACKET kind) {
    switch (kind) {
    case Link::STREAM_PACKET_U8:
    case Link::STREAM_PACKET_SUBINDEX_U8:
        return 1;
    case Link::STREAM_PACKET_U16:
    case Link::STREAM_PACKET_SUBINDEX_U16:
        return 2;
    case Link::STREAM_PACKET_U32:
    case Link::STREAM_PACKET_SUBINDEX_U32:
        return 4;
    default:
        return 0;
    }
}

bool _checkStreamSampleLength(const oPacket* packet, Link::STREAM_PACKET kind) {
    const uint8_t length = sampleLength(kind);
    // The length must match the kind exactly and end in a zero byte, the same zero byte that
    // getStreamPacketType uses to tell single samples from byte arrays.
    return length != 0 && packet->length == length && packet->data[length - 1] == 0;
}

} // namespace

bool Link::getStreamPacketType(const oPacket* packet, STREAM_PACKET* kind) {
    if (kind != nullptr) *kind = STREAM_PACKET_NONE;
    // *kind is set to NONE before any check, so every false return leaves NONE behind.
    if (!oVALIDPACKET(packet) || packet->length <= 4 || packet->length > oPACKET_MAX_DATA) return false;
    const uint8_t* d = packet->data;
    if (d[0] == kCommandStore || d[0] == kCommandNoSample1 || d[0] == kCommandFactory || d[0] == kCommandInfo)
        return false;
    if ((d[1] & kOptionModeBits) != 0 || (d[2] & UEI_SPECIFIER_STREAM) == 0) return false;
    STREAM_PACKET found;
    // A non-zero last byte marks a byte array. Otherwise data byte 3 must name one of kinds 1 to
    // 7.
    if (d[packet->length - 1] != 0)
        found = STREAM_PACKET_BYTES;
    else if (d[3] >= 1 && d[3] <= 7)
        found = static_cast<STREAM_PACKET>(d[3]);
    else
        return false;
    if (kind != nullptr) *kind = found;
    return true;
}

bool Link::isStreamPacket(const oPacket* packet) {
    return getStreamPacketType(packet, nullptr);
}

bool Link::isSubindexType(STREAM_PACKET kind) {
    return kind == STREAM_PACKET_SUBINDEX_U8 || kind == STREAM_PACKET_SUBINDEX_U16 ||
           kind == STREAM_PACKET_SUBINDEX_U32;
}

bool Link::isStreamSample(const oPacket* packet) {
    STREAM_PACKET kind;
    if (!getStreamPacketType(packet, &kind) || kind == STREAM_PACKET_BYTES) return false;
    return _checkStreamSampleLength(packet, kind);
}

oErr Link::getStreamSample(const oPacket* packet, uint64_t* time, uint32_t* value, uint8_t* subindex) {
    STREAM_PACKET kind;
    if (!getStreamPacketType(packet, &kind)) return oErrPacket;
    if (kind == STREAM_PACKET_BYTES) return oErrSize;
    if (!_checkStreamSampleLength(packet, kind)) return oErrPacket;
    const uint8_t* d = packet->data;
    const bool withSubindex = isSubindexType(kind);
    // A subindex occupies byte 4 and pushes the timestamp to byte 5. For example, a 2-byte value
    // without subindex has its time in bytes 4 to 11 and its value in bytes 12 and 13.
    const uint8_t* stamp = &d[withSubindex ? 5 : 4];
    const uint8_t* bytes = stamp + 8;
    if (time != nullptr)
        *time = static_cast<uint64_t>(oUEI_RetrieveInt(stamp)) << 32 | oUEI_RetrieveInt(stamp + 4);
    if (value != nullptr) {
        switch (valueWidth(kind)) {
        case 1:
            *value = bytes[0];
            break;
        case 2:
            *value = oUEI_RetrieveShort(bytes);
            break;
        // Width 4 is the only remaining case, because the sample length check already refused
        // kinds without a width.
        default:
            *value = oUEI_RetrieveInt(bytes);
            break;
        }
    }
    if (subindex != nullptr) *subindex = withSubindex ? d[4] : 0;
    return oErrNone;
}

oErr Link::getTimestampParts(uint64_t time, uint32_t* high, uint32_t* low) {
    if (high != nullptr) *high = static_cast<uint32_t>(time >> 32);
    if (low != nullptr) *low = static_cast<uint32_t>(time);
    return oErrNone;
}

uint64_t Link::createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                               uint8_t subindex) {
    // The layout is subindex in bits 32 to 39, then module, command, option and index down to bit
    // 0. For example, module 2, command 0x10, option 1, index 0 and subindex 0 give 0x02100100.
    return static_cast<uint64_t>(subindex) << 32 | static_cast<uint64_t>(module) << 24 |
           static_cast<uint64_t>(command) << 16 | static_cast<uint64_t>(option) << 8 | index;
}

uint8_t Link::getStreamKeyElement(uint64_t key, STREAM_KEY element) {
    switch (element) {
    case STREAM_KEY_MODULE:
        return static_cast<uint8_t>(key >> 24);
    case STREAM_KEY_COMMAND:
        return static_cast<uint8_t>(key >> 16);
    case STREAM_KEY_OPTION:
        return static_cast<uint8_t>(key >> 8);
    case STREAM_KEY_INDEX:
        return static_cast<uint8_t>(key);
    case STREAM_KEY_SUBINDEX:
        return static_cast<uint8_t>(key >> 32);
    default:
        return 0;
    }
}

uint64_t Link::_getGenericStreamKeyMask(int k) {
    if (k < 0 || k >= kMaskCount) return 0;
    // Bits 1, 2, 4 and 8 of k+1 select index, option, command and subindex, and the module is
    // never wildcarded. For example, k=4 gives bits 5, a mask with the wildcard in index and
    // command.
    const unsigned bits = static_cast<unsigned>(k) + 1;
    uint64_t mask = 0;
    if (bits & 1) mask |= createStreamKey(0, 0, 0, STREAM_WILDCARD, 0);
    if (bits & 2) mask |= createStreamKey(0, 0, STREAM_WILDCARD, 0, 0);
    if (bits & 4) mask |= createStreamKey(0, STREAM_WILDCARD, 0, 0, 0);
    if (bits & 8) mask |= createStreamKey(0, 0, 0, 0, STREAM_WILDCARD);
    return mask;
}

} // namespace Corvanta::Helixwork
