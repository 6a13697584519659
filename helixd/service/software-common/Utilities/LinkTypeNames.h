#pragma once
// Names of the link kinds, as the device list writes them.

#include "discovery/oLinkType.h"
#include "software-common/Utilities/CorvEnums.h"

namespace Corvanta::Utilities {

template <> struct EnumShim<linkType> {
    inline static const OptionalEnumBimap<linkType> convert{
        {linkTypeInvalid, "INVALID"}, {linkTypeUSB, "USB"},       {linkTypeTCPIP, "TCPIP"},
        {linkTypeSerial, "SERIAL"},   {linkTypeOEther, "OETHER"},
    };
};

} // namespace Corvanta::Utilities
