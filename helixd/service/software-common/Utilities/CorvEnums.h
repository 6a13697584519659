#pragma once
// Name tables for enumerations. An enumeration gets a name table by specialising EnumShim with a static
// member `convert` (an OptionalEnumBimap). That switches on, for that enumeration alone:
//  - stream output by name (the decimal number when the value has no name),
//  - fmt formatting by name, so "{}" in a log message prints the name,
//  - JSON encoding and decoding by name (DataAdapters, JsonCommon).
// Nothing here knows any particular enumeration; the tables live beside the code that owns them.

#include "software-common/Utilities/OptionalEnumBimap.h"

#include <fmt/format.h>

#include <concepts>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

namespace Corvanta::Utilities {

// Specialise as: template <> struct EnumShim<MyEnum> { inline static const OptionalEnumBimap<MyEnum>
// convert{...}; }; An inline static member is built before any later static object of every file that
// includes it.
template <class E> struct EnumShim {};

template <class E>
concept EnumWithShim = std::is_enum_v<E> && requires {
    { EnumShim<E>::convert } -> std::convertible_to<const OptionalEnumBimap<E>&>;
};

template <class E> inline constexpr bool HasEnumShim_v = EnumWithShim<E>;

// The name of a value, or its decimal number when the table has none.
template <EnumWithShim E> std::string enumToString(E value) {
    if (auto name = EnumShim<E>::convert[value]) return std::string(*name);
    return std::to_string(static_cast<std::underlying_type_t<E>>(value));
}

} // namespace Corvanta::Utilities

// Global, so that argument-dependent lookup finds it for enumerations declared at global scope; headers
// that name enumerations of other namespaces bring it into those namespaces with a using-declaration.
template <Corvanta::Utilities::EnumWithShim E> std::ostream& operator<<(std::ostream& os, E value) {
    return os << Corvanta::Utilities::enumToString(value);
}

template <class E>
struct fmt::formatter<E, char, std::enable_if_t<Corvanta::Utilities::HasEnumShim_v<E>>>
    : fmt::formatter<std::string_view> {
    auto format(E value, fmt::format_context& ctx) const -> decltype(ctx.out()) {
        return fmt::formatter<std::string_view>::format(Corvanta::Utilities::enumToString(value), ctx);
    }
};
