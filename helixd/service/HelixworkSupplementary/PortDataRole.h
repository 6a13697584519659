#pragma once
// The data role of a hub port. Values read from a device are kept as they come, also outside the table
// (they are then written as null).

#include "software-common/Utilities/CorvEnums.h"

#include <cstdint>

enum class PortDataRole : uint8_t {
    Disabled = 0,
    Upstream = 1,
    Downstream = 2,
    Control = 3,
};

namespace Corvanta::Utilities {

template <> struct EnumShim<PortDataRole> {
    inline static const OptionalEnumBimap<PortDataRole> convert{
        {PortDataRole::Disabled, "Disabled"},
        {PortDataRole::Upstream, "Upstream"},
        {PortDataRole::Downstream, "Downstream"},
        {PortDataRole::Control, "Control"},
    };
};

} // namespace Corvanta::Utilities
