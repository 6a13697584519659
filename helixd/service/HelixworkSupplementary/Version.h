#pragma once
// A version triple: hub firmware, the link library's own version, and the service's version reply.

#include <boost/fusion/include/adapt_struct.hpp>

#include <cstdint>

namespace HelixworkSupplementary {

struct Version {
    uint8_t major = 0;
    uint8_t minor = 0;
    uint32_t patch = 0;

    Version() = default;
    // Brace initialisers: glibc may define major() and minor() as function-like macros.
    Version(uint8_t majorPart, uint8_t minorPart, uint32_t patchPart)
        : major{majorPart}, minor{minorPart}, patch{patchPart} {}

    friend bool operator==(const Version&, const Version&) = default;
};

} // namespace HelixworkSupplementary

BOOST_FUSION_ADAPT_STRUCT(HelixworkSupplementary::Version, major, minor, patch)
