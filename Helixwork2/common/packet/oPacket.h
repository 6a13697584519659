#pragma once
// A packet is what a link exchanges with a device: a module address, a length and up to 28 data bytes.
// On every transport it travels as [address][length][data...] with no framing bytes around it, so the
// receiving side rebuilds packets one byte at a time with oPacket_AddByte.

#include "support/oErr.h"

#include <cstdint>

constexpr uint8_t oPACKET_MAX_DATA = 28;
// Address and length byte in front of the data.
constexpr uint8_t oPACKET_HEADER_SIZE = 2;
constexpr uint8_t oPACKET_MAX_WIRE_SIZE = oPACKET_MAX_DATA + oPACKET_HEADER_SIZE;
constexpr uint16_t oPACKET_CHECK = 0xBEEF;

struct oPacket {
    uint16_t check;  // oPACKET_CHECK in a live packet
    uint8_t count;   // wire bytes accepted so far (address and length bytes included)
    uint8_t address; // 0 until received
    uint8_t length;  // number of data bytes
    uint8_t data[oPACKET_MAX_DATA];
};

inline bool oVALIDPACKET(const oPacket* packet) {
    return packet != nullptr && packet->check == oPACKET_CHECK;
}

// A new empty packet, or null when memory is exhausted.
oPacket* oPacket_Create();
// A new complete packet holding a copy of length bytes of data; null for null data, a length above 28 or
// no memory. The address is stored as given, so the odd control addresses can be sent too.
oPacket* oPacket_CreateWithData(uint8_t address, uint8_t length, const uint8_t* data);
// A new packet with the same address, length and data; null for an invalid packet.
oPacket* oPacket_Copy(const oPacket* packet);

// data[0], data[1] & 0x3F and data[2] & 0x1F. A null output gives oErrParam; an invalid packet or one
// too short to hold the field gives oErrPacket.
oErr oPacket_GetCmd(const oPacket* packet, uint8_t* command);
oErr oPacket_GetOption(const oPacket* packet, uint8_t* option);
oErr oPacket_GetIndex(const oPacket* packet, uint8_t* index);

// Clears address, length, count and data so the packet can be parsed into again.
oErr oPacket_Reset(oPacket* packet);
// Parser step: feeds one received byte. oErrPacket for a byte that cannot start or continue a packet
// (a zero or odd address, a length above 28, a byte past the end); a refused byte is not stored. After
// any error the caller resets the packet and re-synchronises.
oErr oPacket_AddByte(oPacket* packet, uint8_t byte);
bool oPacket_IsComplete(const oPacket* packet);

// Writes the wire form (address, length, data) into wire and returns its size, length + 2; 0 for an
// invalid packet, a null buffer or a capacity too small.
uint32_t oPacket_ToWire(const oPacket* packet, uint8_t* wire, uint32_t capacity);

// Frees the packet and nulls the caller's pointer.
oErr oPacket_Destroy(oPacket** packet);
