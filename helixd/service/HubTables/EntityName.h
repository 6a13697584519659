#pragma once
// The stored name of an entity, shared by the system and port adapters.

#include "support/oErr.h"

#include <boost/optional.hpp>
#include <boost/variant.hpp>

#include <array>
#include <cstdint>
#include <string>

namespace HubTablesDetail {

// The entity's getName(buffer, capacity, &received). At most 255 bytes are asked for; the bytes are
// taken as they are (a zero byte inside stays in the text); none received means no name.
template <class Entity>
boost::variant<oErr, boost::optional<std::string>> customNameOfEntity(Entity& entity) {
    constexpr uint64_t kMaxName = 255;
    std::array<uint8_t, kMaxName + 1> buffer{};
    uint64_t received = 0;
    const oErr e = entity.getName(buffer.data(), kMaxName, &received);
    if (e != oErrNone) return e;
    if (received > kMaxName) received = kMaxName;
    if (received == 0) return boost::optional<std::string>();
    return boost::optional<std::string>(
        std::string(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(received)));
}

} // namespace HubTablesDetail
