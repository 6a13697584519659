#pragma once
// The kinds of link a device can be reached over. The same numbers name a link's kind in the link
// registry and the type of a discovered link specifier.

#include <cstdint>

enum linkType : uint32_t {
    linkTypeInvalid = 0,
    linkTypeUSB = 1,
    linkTypeTCPIP = 2, // legacy network module
    linkTypeSerial = 3,
    linkTypeOEther = 4, // network client of a device's local broker
};
