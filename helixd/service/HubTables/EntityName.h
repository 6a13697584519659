#pragma once
// The stored name of an entity, shared by the system and port adapters.

#include "support/oErr.h"

#include <boost/optional.hpp>
#include <boost/variant.hpp>

#include <array>
#include <cstdint>
#include <string>

namespace HubTablesDetail {

// getName(buffer, capacity, &received) of an entity class. At most 255 bytes are asked for; the bytes
// are taken as they are (a zero byte inside stays in the text); none received means no name.
template <class GetName>
boost::variant<oErr, boost::optional<std::string>> customNameThrough(GetName getName) {
    constexpr uint64_t kMaxName = 255;
    std::array<uint8_t, kMaxName + 1> buffer{};
    uint64_t received = 0;
    const oErr e = getName(buffer.data(), kMaxName, &received);
    if (e != oErrNone) return e;
    if (received > kMaxName) received = kMaxName;
    if (received == 0) return boost::optional<std::string>();
    return boost::optional<std::string>(
        std::string(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(received)));
}

} // namespace HubTablesDetail
