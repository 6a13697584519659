/*
 * Supplies the hash and equality that let header maps treat names differing only in ASCII letter
 * case as one key. The hash lowers ASCII letters as the equality compares them, so equal names
 * hash alike.
 */
#include "software-common/CorvWebServer/CaseInsensitive.h"

#include <cctype>
#include <cstdint>

namespace Corvanta::Containers {

namespace {

bool case_insensitive_equal(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

} // namespace

size_t CaseInsensitiveHash::operator()(const std::string& name) const noexcept {
    uint64_t h = 0;
    for (const char c : name) {
        const auto byte = static_cast<signed char>(c);
        // tolower is defined only for unsigned char values; bytes above 0x7F have no lower case anyway.
        const int lowered = byte < 0 ? byte : std::tolower(byte);
        const auto v = static_cast<uint64_t>(static_cast<int64_t>(lowered));
        // Mixes each lowered byte into h, so "Accept" and "accept" give the same value: 'A' (65)
        // becomes 'a' (97) before mixing.
        h ^= v + 0x9E3779B9u + (h << 6) + (h >> 2);
    }
    return static_cast<size_t>(h);
}

bool CaseInsensitiveEqual::operator()(const std::string& a, const std::string& b) const noexcept {
    return case_insensitive_equal(a, b);
}

} // namespace Corvanta::Containers
