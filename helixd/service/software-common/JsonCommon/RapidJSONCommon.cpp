/*
 * Builds decode failures whose paths grow outward: each enclosing codec wraps the inner failure
 * and prepends its own key, and "[root]" is added only when the path is read.
 */
#include "software-common/JsonCommon/RapidJSONCommon.h"

namespace Corvanta::DataAdapters {

ErrorContext_t::ErrorContext_t(std::string error) : _error(std::move(error)) {}

ErrorContext_t::ErrorContext_t(std::string_view key, std::string error)
    : _nodePath(fmt::format("[{}]", key)), _error(std::move(error)) {}

// With key "sinks" around an inner path of [0][level], the result is [sinks][0][level].
ErrorContext_t::ErrorContext_t(std::string_view key, const ErrorContext_t& inner)
    : _nodePath(fmt::format("[{}]{}", key, inner._nodePath)), _error(inner._error) {}

std::string ErrorContext_t::getNodePath() const {
    return "[root]" + _nodePath;
}

std::string typeMessage(const JsonDecodeValue& v, std::string_view expected) {
    return fmt::format("JSON value is a {}, expected {}", jsonTypeName(v.GetType()), expected);
}

} // namespace Corvanta::DataAdapters
