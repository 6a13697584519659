/*
 * Converts device firmware versions between a packed 32-bit word and major, minor and patch
 * numbers, formats them as text, and reports the library's own version and features. Each parse
 * function asks oVersion_IsLegacyFormat which layout a word uses, and oVersion_Pack picks its
 * layout by the same 2.15 threshold. The feature list is the only heap result; the caller frees it
 * through oVersion_DestroyFeatureList.
 */
#include "support/oVersion.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint8_t VERSION_MAJOR = 2;
constexpr uint8_t VERSION_MINOR = 10;
constexpr uint8_t VERSION_PATCH = 1;

struct Feature {
    const char* name;
    const char* description;
};

constexpr Feature FEATS[] = {{"VERSION", "Version Query API"}};

// The top byte reads as major 2, minor 15 under the legacy split, so every current-layout word is
// classified as not legacy.
constexpr uint32_t CURRENT_LAYOUT_MARK = 0x2F000000u;

} // namespace

bool oVersion_IsAtLeastCompare(uint8_t major1, uint8_t minor1, uint8_t patch1, uint8_t major2, uint8_t minor2,
                               uint8_t patch2) {
    if (major1 != major2) return major1 > major2;
    if (minor1 != minor2) return minor1 > minor2;
    return patch1 >= patch2;
}

bool oVersion_IsLegacyFormat(uint32_t packed) {
    auto high = static_cast<uint8_t>(packed >> 28);
    auto low = static_cast<uint8_t>((packed >> 24) & 0xF);
    // True when (2, 15, 0) is at least (high, low, 255). The 255 patch makes an exact 2.15 fail
    // the comparison, so 0x2F... reads as current while 2.14 and below read as legacy.
    return oVersion_IsAtLeastCompare(2, 15, 0, high, low, 255);
}

uint8_t oVersion_ParseMajor(uint32_t packed) {
    // In the current layout, the cast to 8 bits keeps bits 16-23 and drops the 0x2F mark above
    // them.
    return static_cast<uint8_t>(oVersion_IsLegacyFormat(packed) ? packed >> 28 : packed >> 16);
}

uint8_t oVersion_ParseMinor(uint32_t packed) {
    return static_cast<uint8_t>(oVersion_IsLegacyFormat(packed) ? (packed >> 24) & 0xF : packed >> 8);
}

uint32_t oVersion_ParsePatch(uint32_t packed) {
    return oVersion_IsLegacyFormat(packed) ? packed & 0x00FFFFFFu : packed & 0xFFu;
}

int oVersion_ParseString(uint32_t packed, char* buffer, size_t size) {
    if (buffer == nullptr) size = 0;
    return std::snprintf(buffer, size, "%d.%d.%d", oVersion_ParseMajor(packed), oVersion_ParseMinor(packed),
                         static_cast<int>(oVersion_ParsePatch(packed)));
}

uint32_t oVersion_Pack(uint8_t major, uint8_t minor, uint8_t patch) {
    // Example: 2.10.1 is below 2.15, so it packs as 2<<28 | 10<<24 | 1 = 0x2A000001. Legacy major
    // and minor are masked to four bits each.
    if (major > 2 || (major == 2 && minor >= 15))
        return CURRENT_LAYOUT_MARK | static_cast<uint32_t>(major) << 16 | static_cast<uint32_t>(minor) << 8 |
               patch;
    return static_cast<uint32_t>(major & 0xF) << 28 | static_cast<uint32_t>(minor & 0xF) << 24 | patch;
}

uint8_t oVersion_GetMajor() {
    return VERSION_MAJOR;
}
uint8_t oVersion_GetMinor() {
    return VERSION_MINOR;
}
uint8_t oVersion_GetPatch() {
    return VERSION_PATCH;
}

const char* oVersion_GetString() {
    // Formed once; a function-local static is initialised safely even when first calls race.
    struct Text {
        char characters[15];
    };
    static const Text text = [] {
        Text formed{};
        std::snprintf(formed.characters, sizeof formed.characters, "%d.%d%s%d", VERSION_MAJOR, VERSION_MINOR,
                      oVERSION_PHASE, VERSION_PATCH);
        return formed;
    }();
    return text.characters;
}

bool oVersion_IsAtLeast(uint8_t major, uint8_t minor, uint8_t patch) {
    return oVersion_IsAtLeastCompare(VERSION_MAJOR, VERSION_MINOR, VERSION_PATCH, major, minor, patch);
}

bool oVersion_HasFeature(const char* name) {
    if (name == nullptr) return false;
    for (const auto& feature : FEATS)
        if (std::strcmp(feature.name, name) == 0) return true;
    return false;
}

char* oVersion_GetFeatureList() {
    constexpr const char* SEPARATOR = " - ";
    size_t length = 0;
    // The sum matches the strcat sequence below byte for byte, and the +1 leaves room for the
    // terminator.
    for (const auto& feature : FEATS)
        length += std::strlen(feature.name) + std::strlen(SEPARATOR) + std::strlen(feature.description);
    auto* text = static_cast<char*>(std::malloc(length + 1));
    if (text == nullptr) return nullptr;
    text[0] = '\0';
    for (const auto& feature : FEATS) {
        std::strcat(text, feature.name);
        std::strcat(text, SEPARATOR);
        std::strcat(text, feature.description);
    }
    return text;
}

void oVersion_DestroyFeatureList(char** list) {
    if (list == nullptr) return;
    // Resetting the caller's pointer makes a second destroy call free a null pointer, which free
    // ignores.
    std::free(*list);
    *list = nullptr;
}
