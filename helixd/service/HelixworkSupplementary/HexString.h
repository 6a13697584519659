#pragma once
// Zero-padded upper-case hexadecimal texts of 16-bit and 32-bit unsigned numbers: USB vendor and product
// identifiers (4 digits) and serial numbers (8 digits).

#include <concepts>
#include <cstdint>
#include <iomanip>
#include <ios>
#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>

template <class T>
concept HexStringValue =
    std::unsigned_integral<T> && !std::same_as<T, bool> && (sizeof(T) == 2 || sizeof(T) == 4);

// Writes its value as 4 (16-bit) or 8 (32-bit) upper-case hexadecimal digits. The stream's flags, width
// and fill are as they were afterwards, so a stream in decimal mode stays in decimal mode.
template <HexStringValue T> struct UpperHexTag {
    T value;
    explicit UpperHexTag(T v) : value(v) {}

    friend std::ostream& operator<<(std::ostream& os, const UpperHexTag& tag) {
        const std::ios_base::fmtflags flags = os.flags();
        const char fill = os.fill();
        os << std::hex << std::uppercase << std::setfill('0') << std::setw(sizeof(T) * 2)
           << static_cast<uint32_t>(tag.value);
        os.flags(flags);
        os.fill(fill);
        return os;
    }
};

template <HexStringValue T> std::string asHexString(T value) {
    std::ostringstream os;
    os << UpperHexTag<T>(value);
    return os.str();
}

// "0x" and the digits; the empty text until a value is given.
template <HexStringValue T> class HexStringWithPrefix : public std::string {
public:
    HexStringWithPrefix() = default;
    HexStringWithPrefix(T value) : std::string("0x" + asHexString<T>(value)) {}
    HexStringWithPrefix& operator=(T value) {
        std::string::operator=("0x" + asHexString<T>(value));
        return *this;
    }
};

// The digits alone; the empty text until a value is given.
template <HexStringValue T> class HexStringWithoutPrefix : public std::string {
public:
    HexStringWithoutPrefix() = default;
    HexStringWithoutPrefix(T value) : std::string(asHexString<T>(value)) {}
    HexStringWithoutPrefix& operator=(T value) {
        std::string::operator=(asHexString<T>(value));
        return *this;
    }
};
