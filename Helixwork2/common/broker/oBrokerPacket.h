#pragma once
// How the broker reads the packets that pass through it: packet frames, the kinds of packet it treats
// specially (stream samples, heartbeats, force-route, stream enable, byte-array chunks) and which device
// packet can be the answer to a request.

#include "packet/oPacket.h"

#include <cstddef>
#include <cstdint>

constexpr uint8_t oBROKER_PING_ADDRESS = 0xAD;
constexpr uint8_t oBROKER_ROUTE_ADDRESS = 0xAF;
constexpr uint8_t oBROKER_CMD_STORE = 0x04;
constexpr uint8_t oBROKER_CMD_SYSTEM = 0x08;
constexpr uint8_t oBROKER_CMD_INFO = 0x49;
constexpr uint8_t oBROKER_CMD_STREAM = 0x5D;
constexpr uint8_t oBROKER_CMD_FACTORY = 0x5E;
// The option bytes of stream-enable and stream-disable requests.
constexpr uint8_t oBROKER_STREAM_ENABLE = 0x81;
constexpr uint8_t oBROKER_STREAM_DISABLE = 0x82;

// Turns a packet frame [address][length][data] into a packet. False for a frame outside 2 to 30 bytes,
// address 0, a length byte above 28, or a length byte that does not match the bytes that follow it.
bool oBroker_FrameToPacket(const uint8_t* frame, size_t size, oPacket* packet);

// A complete packet with a copy of the address, length and data (no checks beyond the length).
oPacket oBroker_MakePacket(uint8_t address, uint8_t length, const uint8_t* data);

// A stream sample: longer than 4 data bytes, a command other than 4, 8, 0x49 and 0x5E, an option byte
// with bits 6 and 7 clear and a specifier byte with bit 6 set. Store-slot replies (command 4) carry a
// store number or handle where a sample has its stream flag.
bool oBroker_IsStreamPacket(const oPacket* packet);

// The device's heartbeat: two data bytes, the first 0.
bool oBroker_IsHeartbeat(const oPacket* packet);

// The force-route request (address 0xAF, one data byte): clients may not force the shared device's
// routing, so it never reaches the device.
bool oBroker_IsForceRoute(const oPacket* packet);

// A stream-enable request: seven data bytes, command 0x5D, option byte 0x81.
bool oBroker_IsStreamEnable(const oPacket* packet);
// A stream-disable request: seven data bytes, command 0x5D, option byte 0x82.
bool oBroker_IsStreamDisable(const oPacket* packet);

// A packet of a byte array (a write's chunk or a get's answer) with more packets to follow: 28 data
// bytes, a command other than 4 and 0x5E (their protocols use full packets of their own) and bit 7 of
// the last data byte (the sequence byte) set.
bool oBroker_IsNonFinalChunk(const oPacket* packet);

// Packets the device does not answer: everything addressed to 0xAF and non-final byte-array chunks.
bool oBroker_NeedsNoAnswer(const oPacket* packet);

// Whether the device packet candidate can be the answer to the request (a FIFO filter: reference is
// the request). A ping is answered by a packet without data. A UEI get or set is answered by a packet
// of the same module, command and entity index whose option byte is the reply form of the request's
// (the plain option code for a get, the code with 0xC0 for a set), error replies included. Info,
// store-slot and factory-data requests are answered by a packet of the same command from any address
// (their readers do not compare it); requests of other forms by a packet of the same module and
// command.
bool oBroker_IsAnswerTo(const oPacket* candidate, void* request);
