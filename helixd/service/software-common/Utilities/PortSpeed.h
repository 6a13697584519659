#pragma once
// The data speed of a USB port or device, numbered as libusb numbers its speeds.

#include "software-common/Utilities/CorvEnums.h"

enum PORT_SPEED : int {
    PORT_SPEED_UNKNOWN = 0,
    PORT_SPEED_LOW = 1,        // 1.5 Mbps
    PORT_SPEED_FULL = 2,       // 12 Mbps
    PORT_SPEED_HIGH = 3,       // 480 Mbps
    PORT_SPEED_SUPER = 4,      // 5 Gbps
    PORT_SPEED_SUPER_PLUS = 5, // 10 Gbps
};

namespace Corvanta::Utilities {

template <> struct EnumShim<PORT_SPEED> {
    inline static const OptionalEnumBimap<PORT_SPEED> convert{
        {PORT_SPEED_UNKNOWN, "Unknown"}, {PORT_SPEED_LOW, "1.5 Mbps"}, {PORT_SPEED_FULL, "12 Mbps"},
        {PORT_SPEED_HIGH, "480 Mbps"},   {PORT_SPEED_SUPER, "5 Gbps"}, {PORT_SPEED_SUPER_PLUS, "10 Gbps"},
    };
};

} // namespace Corvanta::Utilities
