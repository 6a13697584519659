#pragma once
// One UEI request or reply, and the packet format it travels in.
//
// Data of a UEI packet (the packet's address is the module address):
//   0  command: the entity class code
//   1  option byte: option code in bits 0-5; a get request adds 0x40, a set (or call) 0x80; a get reply
//      carries the plain option code, a set reply the option code with 0xC0
//   2  specifier byte: entity index in bits 0-4; requests add 0x20; bit 6 marks a stream sample, bit 7
//      an error reply (the device's result code follows in data byte 3)
//   3… with a subindex the subindex first, then the value (big-endian, 0, 1, 2 or 4 bytes)
// A byte array travels as a series of packets of up to 24 value bytes, each followed by a sequence
// byte: bits 0-6 count the packets from 0, bit 7 is set while more follow.

#include "packet/oPacket.h"
#include "support/oErr.h"

#include <cstdint>
#include <vector>

namespace Corvanta::Helixwork {

enum ueiValueType : int {
    ueiTypeNone = 0,
    ueiTypeByte = 1,
    ueiTypeShort = 2,
    ueiTypeInt = 4,
    ueiTypeBytes = 5,
};

constexpr uint8_t UEI_OPTION_GET = 0x40;
constexpr uint8_t UEI_OPTION_SET = 0x80;
constexpr uint8_t UEI_OPTION_SET_REPLY = 0xC0;
constexpr uint8_t UEI_OPTION_MASK = 0x3F;
constexpr uint8_t UEI_SPECIFIER_REQUEST = 0x20;
constexpr uint8_t UEI_SPECIFIER_STREAM = 0x40;
constexpr uint8_t UEI_SPECIFIER_ERROR = 0x80;
constexpr uint8_t UEI_SPECIFIER_INDEX_MASK = 0x1F;
// Value bytes per packet of a byte array, and the sequence byte's flag for "more follow".
constexpr uint8_t UEI_BYTES_PER_PACKET = 24;
constexpr uint8_t UEI_SEQUENCE_MORE = 0x80;
// The sequence byte counts a byte array's packets in 7 bits: no reply carries a longer value than this.
constexpr uint64_t UEI_BYTES_MAX_PACKETS = 128;
constexpr uint64_t UEI_BYTES_MAX_LENGTH = UEI_BYTES_MAX_PACKETS * UEI_BYTES_PER_PACKET;

struct uei {
    uint8_t module = 0;    // module address (even, non-zero)
    uint8_t command = 0;   // entity class code
    uint8_t option = 0;    // option byte
    uint8_t specifier = 0; // specifier byte
    union {
        uint8_t byteValue;
        uint16_t shortValue;
        uint32_t intValue;
        struct {
            uint8_t* data;
            uint64_t length;
        } bytes;
    } value{};
    int valueType = ueiTypeNone; // ueiValueType
    // Only read by the reply filter: the width the caller expects of a get reply (1, 2 or 4). A reply
    // of another width then comes back as an error reply with oErrSize instead of a truncated value.
    // ueiTypeNone accepts any width.
    int expectedType = ueiTypeNone;
};

// The packets of one request, in sending order: one packet for value types 0, 1, 2 and 4, the chunks of
// a byte array for type 5 (an empty array is one packet with sequence byte 0). With a subindex it
// follows the specifier byte; byte arrays take no subindex. oErrParam for any other value type, a
// byte array given by a null pointer with a non-zero length, or one longer than 128 packets can count.
oErr ueiEncode(const uei& request, const uint8_t* subindex, std::vector<oPacket>* packets);

// The reply filter: true when the packet answers the key (same address as the key's module, at least
// 3 data bytes, the key's command and option byte, bits 0-4 of the specifier equal to the key's). On a
// match the key receives the reply: an error reply sets the specifier to data byte 2 (bit 7 set) and
// the byte value to the device's code; otherwise the value and its type by the data length: 3 none,
// 4 byte, 5 16-bit, 7 32-bit, and 6 and 8 a 16- or 32-bit value behind an echoed subindex. A length the
// format does not know, or a width other than the key's expected type, comes back as an error reply
// with oErrSize, so it can never pass for a value.
bool ueiMatchReply(const oPacket* packet, uei* key);

} // namespace Corvanta::Helixwork
