#include "broker/oBrokerPacket.h"

#include <cstring>

bool oBroker_FrameToPacket(const uint8_t* frame, size_t size, oPacket* packet) {
    if (!frame || !packet || size < oPACKET_HEADER_SIZE || size > oPACKET_MAX_WIRE_SIZE) return false;
    // A zero where a packet starts is line noise to a receiver, which skips it: passed on, the rest of this
    // packet would put the shared device's receiver out of step, and the requests of every client after it.
    if (frame[0] == 0) return false;
    const uint8_t length = frame[1];
    // A length byte that disagrees with the frame would make the packet take bytes from beyond it (or
    // leave some unread): such a frame is malformed and dropped.
    if (length > oPACKET_MAX_DATA || size != static_cast<size_t>(length) + oPACKET_HEADER_SIZE) return false;
    *packet = oBroker_MakePacket(frame[0], length, frame + oPACKET_HEADER_SIZE);
    return true;
}

oPacket oBroker_MakePacket(uint8_t address, uint8_t length, const uint8_t* data) {
    oPacket packet{};
    packet.check = oPACKET_CHECK;
    packet.address = address;
    packet.length = length > oPACKET_MAX_DATA ? oPACKET_MAX_DATA : length;
    packet.count = static_cast<uint8_t>(packet.length + oPACKET_HEADER_SIZE);
    if (data && packet.length) std::memcpy(packet.data, data, packet.length);
    return packet;
}

bool oBroker_IsStreamPacket(const oPacket* packet) {
    if (!oVALIDPACKET(packet) || packet->length <= 4) return false;
    const uint8_t command = packet->data[0];
    if (command == oBROKER_CMD_STORE || command == oBROKER_CMD_SYSTEM || command == oBROKER_CMD_FACTORY ||
        command == oBROKER_CMD_INFO)
        return false;
    return (packet->data[1] & 0xC0) == 0 && (packet->data[2] & 0x40) != 0;
}

bool oBroker_IsHeartbeat(const oPacket* packet) {
    return oVALIDPACKET(packet) && packet->length == 2 && packet->data[0] == 0;
}

bool oBroker_IsForceRoute(const oPacket* packet) {
    return oVALIDPACKET(packet) && packet->address == oBROKER_ROUTE_ADDRESS && packet->length == 1;
}

bool oBroker_IsStreamEnable(const oPacket* packet) {
    return oVALIDPACKET(packet) && packet->length == 7 && packet->data[0] == oBROKER_CMD_STREAM &&
           packet->data[1] == oBROKER_STREAM_ENABLE;
}

bool oBroker_IsStreamDisable(const oPacket* packet) {
    return oVALIDPACKET(packet) && packet->length == 7 && packet->data[0] == oBROKER_CMD_STREAM &&
           packet->data[1] == oBROKER_STREAM_DISABLE;
}

bool oBroker_IsNonFinalChunk(const oPacket* packet) {
    if (!oVALIDPACKET(packet) || packet->length != oPACKET_MAX_DATA) return false;
    const uint8_t command = packet->data[0];
    if (command == oBROKER_CMD_STORE || command == oBROKER_CMD_FACTORY) return false;
    return (packet->data[oPACKET_MAX_DATA - 1] & 0x80) != 0;
}

bool oBroker_NeedsNoAnswer(const oPacket* packet) {
    if (!oVALIDPACKET(packet)) return true;
    return packet->address == oBROKER_ROUTE_ADDRESS || oBroker_IsNonFinalChunk(packet);
}

bool oBroker_IsAnswerTo(const oPacket* candidate, void* reference) {
    const auto* request = static_cast<const oPacket*>(reference);
    if (!oVALIDPACKET(candidate) || !oVALIDPACKET(request)) return false;
    if (request->address == oBROKER_PING_ADDRESS) return candidate->length == 0;
    if (request->length == 0) return candidate->address == request->address && candidate->length == 0;
    if (candidate->length == 0 || candidate->data[0] != request->data[0]) return false;

    // Info, store-slot and factory-data replies are known by their command alone, as their readers
    // match them: the module address is not compared.
    const uint8_t command = request->data[0];
    if (command == oBROKER_CMD_STORE || command == oBROKER_CMD_FACTORY || command == oBROKER_CMD_INFO)
        return true;
    if (candidate->address != request->address) return false;
    const uint8_t mode = request->length >= 2 ? (request->data[1] & 0xC0) : 0;
    if (request->length < 3 || (mode != 0x40 && mode != 0x80)) return true;

    // A UEI get or set: the reply carries the same entity index and the reply form of the option.
    if (candidate->length < 3) return false;
    const uint8_t option = request->data[1] & 0x3F;
    const uint8_t replyOption = mode == 0x40 ? option : static_cast<uint8_t>(option | 0xC0);
    return candidate->data[1] == replyOption && (candidate->data[2] & 0x1F) == (request->data[2] & 0x1F);
}
