#pragma once
// Texts that come from devices are bytes: JSON needs them as UTF-8. These helpers find the well-formed
// characters of a text, replace what is not one, and cut a text without splitting a character.
//
// Header only: the desktop application compiles the JSON encode headers that use it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Corvanta::DataAdapters {

namespace utf8detail {

// The length of the well-formed character at the start of text, 0 when none starts there. Sets
// subpartLength to the number of bytes that begin a character but end early (at least 1), which is the
// part that one replacement character stands for.
inline size_t characterLength(std::string_view text, size_t* subpartLength) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    const uint8_t lead = byte(0);
    *subpartLength = 1;
    if (lead < 0x80) return 1;
    size_t length = 0;
    uint8_t low = 0x80, high = 0xBF; // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;  // no overlong forms
        if (lead == 0xED) high = 0x9F; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;  // no overlong forms
        if (lead == 0xF4) high = 0x8F; // nothing above U+10FFFF
    } else {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if (i >= text.size()) return 0;
        const uint8_t next = byte(i);
        if (i == 1 ? (next < low || next > high) : (next < 0x80 || next > 0xBF)) return 0;
        *subpartLength = i + 1;
    }
    return length;
}

} // namespace utf8detail

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD"; // U+FFFD

inline bool isValidUtf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        size_t subpart = 0;
        const size_t length = utf8detail::characterLength(text.substr(i), &subpart);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

// The text with each ill-formed part (the longest start of a character that breaks off, or a byte that
// starts none) replaced by U+FFFD; well-formed characters, multi-byte ones included, stay as they are.
inline std::string asValidUtf8(std::string_view text) {
    std::string valid;
    valid.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t subpart = 0;
        const size_t length = utf8detail::characterLength(text.substr(i), &subpart);
        if (length == 0) {
            valid += kReplacementCharacter;
            i += subpart;
        } else {
            valid.append(text.substr(i, length));
            i += length;
        }
    }
    return valid;
}

// The length of the text cut to at most limit bytes; a well-formed character that the limit would split
// is left out whole.
inline size_t utf8CutLength(std::string_view text, size_t limit) {
    if (text.size() <= limit) return text.size();
    // A character has at most 4 bytes: only one starting in the last 3 bytes before the cut can cross it.
    for (size_t start = limit; start-- > 0 && limit - start < 4;) {
        const uint8_t byte = static_cast<uint8_t>(text[start]);
        if ((byte & 0xC0) == 0x80) continue; // a continuation byte: look further back
        size_t subpart = 0;
        const size_t length = utf8detail::characterLength(text.substr(start), &subpart);
        return length != 0 && start + length > limit ? start : limit;
    }
    return limit;
}

} // namespace Corvanta::DataAdapters
