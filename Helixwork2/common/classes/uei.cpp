/*
 * Turns a uei request into wire packets, and checks incoming packets against a pending uei key,
 * copying a matching reply's value or error into that key. ueiEncode lays out the command, option
 * and specifier bytes, followed by either an optional subindex and a scalar value or a chunked
 * byte array, and wraps each packet with makePacket. ueiMatchReply reads the same layout back:
 * scalarWidth ties each value type to its byte width, and storeValue or storeError fill the key.
 */
#include "classes/uei.h"

#include "support/oUEIBytes.h"

#include <algorithm>
#include <cstring>

namespace Corvanta::Helixwork {

namespace {

// Fills the header fields around the data bytes: count is the data length plus
// oPACKET_HEADER_SIZE. Data bytes past length stay zero from the value initialisation.
oPacket makePacket(uint8_t address, const uint8_t* data, uint8_t length) {
    oPacket packet{};
    packet.check = oPACKET_CHECK;
    packet.address = address;
    packet.length = length;
    packet.count = static_cast<uint8_t>(length + oPACKET_HEADER_SIZE);
    std::memcpy(packet.data, data, length);
    return packet;
}

// Width in bytes of a scalar value type; -1 for anything else.
int scalarWidth(int type) {
    switch (type) {
    case ueiTypeNone:
        return 0;
    case ueiTypeByte:
        return 1;
    case ueiTypeShort:
        return 2;
    case ueiTypeInt:
        return 4;
    default:
        return -1;
    }
}

// The type is set first, and a value is read only for widths 1, 2 and 4, so ueiTypeNone may pass a
// null pointer.
void storeValue(uei* key, int type, const uint8_t* bytes) {
    key->valueType = type;
    switch (type) {
    case ueiTypeByte:
        key->value.byteValue = bytes[0];
        break;
    case ueiTypeShort:
        key->value.shortValue = oUEI_RetrieveShort(bytes);
        break;
    case ueiTypeInt:
        key->value.intValue = oUEI_RetrieveInt(bytes);
        break;
    default:
        break;
    }
}

// Turns the key into an error reply: the error bit joins the reply's specifier, and the device's
// code is kept as a byte value.
void storeError(uei* key, uint8_t specifier, uint8_t code) {
    key->specifier = static_cast<uint8_t>(specifier | UEI_SPECIFIER_ERROR);
    key->valueType = ueiTypeByte;
    key->value.byteValue = code;
}

} // namespace

oErr ueiEncode(const uei& request, const uint8_t* subindex, std::vector<oPacket>* packets) {
    if (packets == nullptr) return oErrParam;
    uint8_t data[oPACKET_MAX_DATA] = {request.command, request.option, request.specifier};

    if (request.valueType == ueiTypeBytes) {
        const uint64_t length = request.value.bytes.length;
        const uint8_t* bytes = request.value.bytes.data;
        if (subindex != nullptr || (bytes == nullptr && length != 0)) return oErrParam;
        // The 128-packet limit keeps the sequence count within its 7 bits: 128 times 24 gives at
        // most 3072 bytes, and the last packet is numbered 127.
        if (length > UEI_BYTES_MAX_LENGTH) return oErrParam;
        uint64_t offset = 0;
        uint8_t sequence = 0;
        do {
            // Example: 50 bytes give chunks of 24, 24 and 2, with sequence bytes 0x80, 0x81 and
            // 0x02 and packet lengths 28, 28 and 6. An empty array runs the loop once with chunk 0
            // and yields a single 4-byte packet.
            const uint64_t chunk = std::min<uint64_t>(UEI_BYTES_PER_PACKET, length - offset);
            if (chunk) std::memcpy(&data[3], bytes + offset, chunk);
            offset += chunk;
            data[3 + chunk] = static_cast<uint8_t>(sequence | (offset < length ? UEI_SEQUENCE_MORE : 0));
            packets->push_back(makePacket(request.module, data, static_cast<uint8_t>(4 + chunk)));
            ++sequence;
        } while (offset < length);
        return oErrNone;
    }

    // After the byte-array branch, any type other than 0, 1, 2 and 4 gets -1 here and is refused.
    const int width = scalarWidth(request.valueType);
    if (width < 0) return oErrParam;
    uint8_t length = 3;
    if (subindex != nullptr) data[length++] = *subindex;
    switch (request.valueType) {
    case ueiTypeByte:
        data[length] = request.value.byteValue;
        break;
    case ueiTypeShort:
        oUEI_StoreShort(&data[length], request.value.shortValue);
        break;
    case ueiTypeInt:
        oUEI_StoreInt(&data[length], request.value.intValue);
        break;
    default:
        break;
    }
    // Example: a short with a subindex puts the subindex at byte 3 and the big-endian value at
    // bytes 4 and 5, which gives a data length of 6.
    length = static_cast<uint8_t>(length + width);
    packets->push_back(makePacket(request.module, data, length));
    return oErrNone;
}

bool ueiMatchReply(const oPacket* packet, uei* key) {
    if (!oVALIDPACKET(packet) || key == nullptr) return false;
    if (packet->address != key->module || packet->length < 3) return false;
    const uint8_t* d = packet->data;
    if (d[0] != key->command || d[1] != key->option) return false;
    if ((d[2] & UEI_SPECIFIER_INDEX_MASK) != (key->specifier & UEI_SPECIFIER_INDEX_MASK)) return false;

    if (d[2] & UEI_SPECIFIER_ERROR) {
        // A code-less error reply still is a refusal.
        storeError(key, d[2], packet->length > 3 ? d[3] : static_cast<uint8_t>(oErrUnknown));
        return true;
    }

    const int length = packet->length;
    // The expected width is 0 for ueiTypeNone and -1 for ueiTypeBytes, so both of these infer the
    // type from the length. Example: an expected int takes length 7 from d[3] and length 8 from
    // d[4], while a 5-byte reply becomes oErrSize.
    const int expected = scalarWidth(key->expectedType);
    if (expected > 0) {
        // The caller knows the width: the value sits at data byte 3, or at 4 behind an echoed subindex.
        if (length == 3 + expected)
            storeValue(key, key->expectedType, &d[3]);
        else if (length == 4 + expected)
            storeValue(key, key->expectedType, &d[4]);
        else
            storeError(key, d[2], oErrSize);
        return true;
    }

    // Odd lengths carry the value right after the specifier; lengths 6 and 8 carry it one byte
    // further, behind a subindex. A 4-byte reply is read as a plain byte value.
    switch (length) {
    case 3:
        storeValue(key, ueiTypeNone, nullptr);
        break;
    case 4:
        storeValue(key, ueiTypeByte, &d[3]);
        break;
    case 5:
        storeValue(key, ueiTypeShort, &d[3]);
        break;
    case 6:
        storeValue(key, ueiTypeShort, &d[4]);
        break;
    case 7:
        storeValue(key, ueiTypeInt, &d[3]);
        break;
    case 8:
        storeValue(key, ueiTypeInt, &d[4]);
        break;
    default:
        storeError(key, d[2], oErrSize);
        break;
    }
    return true;
}

} // namespace Corvanta::Helixwork
