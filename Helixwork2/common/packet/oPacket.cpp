/*
 * Builds, fills and reads packets made of an address byte, a length byte and up to
 * oPACKET_MAX_DATA data bytes. A packet is filled either whole through oPacket_CreateWithData or
 * byte by byte through oPacket_AddByte. In the byte-by-byte case, count tracks the accepted bytes,
 * header included, until oPacket_IsComplete holds. oPacket_ToWire writes the packet back out in
 * the same order.
 */
#include "packet/oPacket.h"

#include <cstring>
#include <new>

namespace {

// Template for every new packet: check is set to oPACKET_CHECK and everything else is zero.
constexpr oPacket kEmptyPacket = {oPACKET_CHECK, 0, 0, 0, {}};

} // namespace

oPacket* oPacket_Create() {
    // Returns null instead of throwing when allocation fails.
    return new (std::nothrow) oPacket(kEmptyPacket);
}

oPacket* oPacket_CreateWithData(uint8_t address, uint8_t length, const uint8_t* data) {
    if (data == nullptr || length > oPACKET_MAX_DATA) return nullptr;
    oPacket* packet = oPacket_Create();
    if (packet == nullptr) return nullptr;
    packet->address = address;
    packet->length = length;
    // count is set to length plus the header size, so the new packet already tests complete.
    packet->count = static_cast<uint8_t>(length + oPACKET_HEADER_SIZE);
    std::memcpy(packet->data, data, length);
    return packet;
}

oPacket* oPacket_Copy(const oPacket* packet) {
    if (!oVALIDPACKET(packet)) return nullptr;
    oPacket* copy = oPacket_Create();
    if (copy == nullptr) return nullptr;
    copy->count = packet->count;
    copy->address = packet->address;
    copy->length = packet->length;
    // Copies the whole data array, including bytes past length.
    std::memcpy(copy->data, packet->data, sizeof copy->data);
    return copy;
}

namespace {

oErr getField(const oPacket* packet, uint8_t* out, uint8_t position, uint8_t mask) {
    if (out == nullptr) return oErrParam;
    // The packet's length must cover the field: reading the index at position 2 needs a length of
    // at least 3.
    if (!oVALIDPACKET(packet) || packet->length < position + 1) return oErrPacket;
    *out = packet->data[position] & mask;
    return oErrNone;
}

} // namespace

oErr oPacket_GetCmd(const oPacket* packet, uint8_t* command) {
    return getField(packet, command, 0, 0xFF);
}
oErr oPacket_GetOption(const oPacket* packet, uint8_t* option) {
    // Only the low six bits are the option, so a byte 0xC5 yields 0x05.
    return getField(packet, option, 1, 0x3F);
}
oErr oPacket_GetIndex(const oPacket* packet, uint8_t* index) {
    return getField(packet, index, 2, 0x1F);
}

oErr oPacket_Reset(oPacket* packet) {
    if (!oVALIDPACKET(packet)) return oErrParam;
    packet->count = 0;
    packet->address = 0;
    packet->length = 0;
    std::memset(packet->data, 0, sizeof packet->data);
    return oErrNone;
}

oErr oPacket_AddByte(oPacket* packet, uint8_t byte) {
    if (!oVALIDPACKET(packet)) return oErrParam;
    // Only accepted bytes are counted, so a refused length byte cannot make the packet look complete.
    if (packet->count >= oPACKET_MAX_WIRE_SIZE) return oErrOverrun;
    const uint8_t position = packet->count;
    if (position == 0) {
        // Device module addresses are even and non-zero; anything else means we are out of step.
        if (byte == 0 || (byte & 1) != 0) return oErrPacket;
        packet->address = byte;
    } else if (position == 1) {
        if (byte > oPACKET_MAX_DATA) return oErrPacket;
        packet->length = byte;
    } else {
        // Bytes past the declared length are refused and not counted.
        if (position >= packet->length + oPACKET_HEADER_SIZE) return oErrPacket;
        packet->data[position - oPACKET_HEADER_SIZE] = byte;
    }
    packet->count++;
    return oErrNone;
}

bool oPacket_IsComplete(const oPacket* packet) {
    return oVALIDPACKET(packet) && packet->count == packet->length + oPACKET_HEADER_SIZE;
}

uint32_t oPacket_ToWire(const oPacket* packet, uint8_t* wire, uint32_t capacity) {
    // Returns 0 for every failure, including a buffer too small for length plus header.
    if (!oVALIDPACKET(packet) || wire == nullptr || packet->length > oPACKET_MAX_DATA) return 0;
    const uint32_t size = packet->length + oPACKET_HEADER_SIZE;
    if (capacity < size) return 0;
    wire[0] = packet->address;
    wire[1] = packet->length;
    std::memcpy(wire + oPACKET_HEADER_SIZE, packet->data, packet->length);
    return size;
}

oErr oPacket_Destroy(oPacket** packet) {
    if (packet == nullptr || *packet == nullptr) return oErrParam;
    (*packet)->check = 0;
    delete *packet;
    *packet = nullptr;
    return oErrNone;
}
