#pragma once
// Names of the JSON value types, used in every decode and merge message. true and false are types of
// their own here ("True", "False").

#include "software-common/Utilities/CorvEnums.h"

#include <rapidjson/document.h>

#include <string_view>

namespace Corvanta::Utilities {

template <> struct EnumShim<rapidjson::Type> {
    inline static const OptionalEnumBimap<rapidjson::Type> convert{
        {rapidjson::kNullType, "Null"},     {rapidjson::kFalseType, "False"},
        {rapidjson::kTrueType, "True"},     {rapidjson::kObjectType, "Object"},
        {rapidjson::kArrayType, "Array"},   {rapidjson::kStringType, "String"},
        {rapidjson::kNumberType, "Number"},
    };
};

} // namespace Corvanta::Utilities

namespace Corvanta::DataAdapters {

// The type's name, or "Unknown" for a type outside the table.
inline std::string_view jsonTypeName(rapidjson::Type type) {
    return Utilities::EnumShim<rapidjson::Type>::convert[type].value_or(std::string_view("Unknown"));
}

} // namespace Corvanta::DataAdapters

// Let argument-dependent lookup find the stream output by name for the JSON type enumeration.
namespace rapidjson {
using ::operator<<;
}
