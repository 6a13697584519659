/*
 * Fixes the numeric model values of the device family and gives each one its text name through a
 * two-way map, so a model converts to and from its name. Numbers 6 to 12 have no enumerator.
 * isHelixdSupportedCorvantaHub takes a raw number, so a value read from a device can be checked
 * without first being cast to the enum.
 */
#pragma once
// Model numbers of the maker's device family, with their names.

#include "software-common/Utilities/CorvEnums.h"

#include <cstdint>

enum class ModuleType : uint32_t {
    Sparrow_1 = 4,
    Partridge_1 = 5,
    AukIOSerial_1 = 13,
    Auk_PM_1 = 14,
    Auk_Partridge = 15,
    Auk_Sparrow = 16,
    Goldfinch = 17,
    Auk_Relay = 18,
    Starling = 19,
    Auk_DAQ_1 = 20,
    Sand_Martin = 21,
    Auk_DAQ_2 = 22,
    Auk_LOAD_1 = 23,
    Nuthatch = 24,
};

namespace Corvanta::Utilities {

template <> struct EnumShim<ModuleType> {
    // Each name is the enumerator spelled as it stands. A value outside these 14 pairs has no
    // entry in the map.
    inline static const OptionalEnumBimap<ModuleType> convert{
        {ModuleType::Sparrow_1, "Sparrow_1"},         {ModuleType::Partridge_1, "Partridge_1"},
        {ModuleType::AukIOSerial_1, "AukIOSerial_1"}, {ModuleType::Auk_PM_1, "Auk_PM_1"},
        {ModuleType::Auk_Partridge, "Auk_Partridge"}, {ModuleType::Auk_Sparrow, "Auk_Sparrow"},
        {ModuleType::Goldfinch, "Goldfinch"},         {ModuleType::Auk_Relay, "Auk_Relay"},
        {ModuleType::Starling, "Starling"},           {ModuleType::Auk_DAQ_1, "Auk_DAQ_1"},
        {ModuleType::Sand_Martin, "Sand_Martin"},     {ModuleType::Auk_DAQ_2, "Auk_DAQ_2"},
        {ModuleType::Auk_LOAD_1, "Auk_LOAD_1"},       {ModuleType::Nuthatch, "Nuthatch"},
    };
};

} // namespace Corvanta::Utilities

// The hubs whose state the service reports.
constexpr bool isHelixdSupportedCorvantaHub(uint32_t model) {
    // Only 17, 19 and 24 pass. For example, 19 gives true and 18 gives false.
    return model == static_cast<uint32_t>(ModuleType::Goldfinch) ||
           model == static_cast<uint32_t>(ModuleType::Starling) ||
           model == static_cast<uint32_t>(ModuleType::Nuthatch);
}
