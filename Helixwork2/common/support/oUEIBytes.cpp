/*
 * Reads and writes big-endian 16- and 32-bit values at byte pointers, a null pointer giving 0 or
 * doing nothing.
 */
#include "support/oUEIBytes.h"

#include <cstring>

uint16_t oUEI_RetrieveShort(const uint8_t* bytes) {
    if (bytes == nullptr) return 0;
    return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

void oUEI_StoreShort(uint8_t* bytes, uint16_t value) {
    if (bytes == nullptr) return;
    bytes[0] = static_cast<uint8_t>(value >> 8);
    bytes[1] = static_cast<uint8_t>(value);
}

uint32_t oUEI_RetrieveInt(const uint8_t* bytes) {
    if (bytes == nullptr) return 0;
    return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
           (static_cast<uint32_t>(bytes[2]) << 8) | static_cast<uint32_t>(bytes[3]);
}

void oUEI_StoreInt(uint8_t* bytes, uint32_t value) {
    if (bytes == nullptr) return;
    bytes[0] = static_cast<uint8_t>(value >> 24);
    bytes[1] = static_cast<uint8_t>(value >> 16);
    bytes[2] = static_cast<uint8_t>(value >> 8);
    bytes[3] = static_cast<uint8_t>(value);
}

size_t oUEI_ModifyIntBuffer(uint32_t* values, size_t count) {
    if (values == nullptr) return 0;
    for (size_t i = 0; i < count; ++i) {
        uint8_t bytes[4];
        // Each value's bytes in memory order are read as big-endian: on a little-endian host
        // 0x11223344, stored as 44 33 22 11, becomes 0x44332211; on a big-endian host it is
        // unchanged.
        memcpy(bytes, &values[i], sizeof bytes);
        values[i] = oUEI_RetrieveInt(bytes);
    }
    return count;
}
