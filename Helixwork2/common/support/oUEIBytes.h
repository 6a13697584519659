#pragma once
// Big-endian byte helpers for UEI values: devices send multi-byte values most significant byte first.

#include <cstddef>
#include <cstdint>

// The 16-bit value of two bytes, most significant first (0 for a null pointer).
uint16_t oUEI_RetrieveShort(const uint8_t* bytes);
// Writes a 16-bit value as two bytes, most significant first (nothing for a null pointer).
void oUEI_StoreShort(uint8_t* bytes, uint16_t value);

// The 32-bit value of four bytes, most significant first (0 for a null pointer).
uint32_t oUEI_RetrieveInt(const uint8_t* bytes);
// Writes a 32-bit value as four bytes, most significant first (nothing for a null pointer).
void oUEI_StoreInt(uint8_t* bytes, uint32_t value);

// Converts count 32-bit words, received in big-endian byte order, to host values in place. Returns
// count (0 for a null array).
size_t oUEI_ModifyIntBuffer(uint32_t* values, size_t count);
