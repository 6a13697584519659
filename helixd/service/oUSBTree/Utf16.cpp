/*
 * Converts UTF-16 code units to UTF-8 in one pass: each unit or surrogate pair becomes a code
 * point, which appendUtf8 writes as one to four bytes. A surrogate without its partner throws
 * std::invalid_argument, and no text is returned.
 */
#include "oUSBTree/Utf16.h"

#include <cstdint>
#include <stdexcept>

namespace {

bool isHighSurrogate(char16_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool isLowSurrogate(char16_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}

void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        // Example: é, 0xE9, gives 0xC3 0xA9.
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

} // namespace

std::string utf16ToUtf8(std::u16string_view units) {
    std::string out;
    // Each unit yields at least one byte, so the unit count is a lower bound on the output size.
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t u = units[i];
        if (isHighSurrogate(u)) {
            if (i + 1 >= units.size() || !isLowSurrogate(units[i + 1]))
                throw std::invalid_argument("unpaired high surrogate in UTF-16 text");
            // The pair carries 20 bits above 0x10000: D83D DE00 gives 0x10000 + (0x3D << 10) +
            // 0x200 = 0x1F600.
            const uint32_t cp = 0x10000 + ((static_cast<uint32_t>(u) - 0xD800) << 10) +
                                (static_cast<uint32_t>(units[i + 1]) - 0xDC00);
            appendUtf8(out, cp);
            // Skips the low surrogate just used.
            ++i;
        } else if (isLowSurrogate(u)) {
            throw std::invalid_argument("unpaired low surrogate in UTF-16 text");
        } else {
            appendUtf8(out, u);
        }
    }
    return out;
}
