#pragma once
// The names of the log levels, used by the configuration and its JSON. The only place where a level and
// its name meet; names are matched exactly ("warning", "error" and "Info" are not level names).

#include "software-common/Utilities/CorvEnums.h"

#include <spdlog/common.h>

namespace Corvanta::Utilities {

template <> struct EnumShim<spdlog::level::level_enum> {
    inline static const OptionalEnumBimap<spdlog::level::level_enum> convert{
        {spdlog::level::trace, "trace"}, {spdlog::level::debug, "debug"},
        {spdlog::level::info, "info"},   {spdlog::level::warn, "warn"},
        {spdlog::level::err, "err"},     {spdlog::level::critical, "critical"},
        {spdlog::level::off, "off"},
    };
};

} // namespace Corvanta::Utilities

// Let argument-dependent lookup find the stream output by name for the level enumeration.
namespace spdlog::level {
using ::operator<<;
}
