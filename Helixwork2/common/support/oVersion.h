#pragma once
// Packed firmware versions of the maker's devices, and the link library's own version.
//
// A device reports its firmware version as one 32-bit word in one of two layouts:
//   legacy   major in bits 28-31, minor in bits 24-27, patch in bits 0-23; used while the top byte reads
//            below 2.15 (bits 28-31 below 2, or 2 with bits 24-27 below 15)
//   current  0x2F in bits 24-31, major in bits 16-23, minor in bits 8-15, patch in bits 0-7

#include <cstddef>
#include <cstdint>

constexpr const char* oVERSION_PHASE = "."; // separator before the library's patch number

// True when (major1, minor1, patch1) >= (major2, minor2, patch2), major first.
bool oVersion_IsAtLeastCompare(uint8_t major1, uint8_t minor1, uint8_t patch1, uint8_t major2, uint8_t minor2,
                               uint8_t patch2);

// True when the packed value is in the legacy layout.
bool oVersion_IsLegacyFormat(uint32_t packed);

uint8_t oVersion_ParseMajor(uint32_t packed);
uint8_t oVersion_ParseMinor(uint32_t packed);
uint32_t oVersion_ParsePatch(uint32_t packed);

// Writes "major.minor.patch" with bounded formatting; returns the length of the full text (as snprintf
// does), so a result of size or more means it was cut. A null buffer only measures.
int oVersion_ParseString(uint32_t packed, char* buffer, size_t size);

// Packs a version: the current layout from 2.15 on, the legacy layout below.
uint32_t oVersion_Pack(uint8_t major, uint8_t minor, uint8_t patch);

// The link library's own version.
uint8_t oVersion_GetMajor();
uint8_t oVersion_GetMinor();
uint8_t oVersion_GetPatch();
// "2.10.1"; static, never free it.
const char* oVersion_GetString();
// True when the library's own version is at least the given one.
bool oVersion_IsAtLeast(uint8_t major, uint8_t minor, uint8_t patch);

// True when the library has the named feature ("VERSION").
bool oVersion_HasFeature(const char* name);
// A new text listing every feature as "NAME - description"; free it with oVersion_DestroyFeatureList.
// Null when it cannot be allocated.
char* oVersion_GetFeatureList();
void oVersion_DestroyFeatureList(char** list);
