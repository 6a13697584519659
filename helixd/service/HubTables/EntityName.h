#pragma once
// The stored name of an entity, shared by the system and port adapters.

#include "classes/uei.h"
#include "software-common/DataAdapters/Utf8Text.h"
#include "support/oErr.h"

#include <boost/optional.hpp>
#include <boost/variant.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace HubTablesDetail {

// The entity's getName(buffer, capacity, &received), read with room for the longest value a reply can
// carry (a device may store a longer name than it should) and cut to 255 bytes; a character that the cut
// would split is left out whole. The bytes are taken as they are (a zero byte inside stays in the text);
// none received means no name.
template <class Entity>
boost::variant<oErr, boost::optional<std::string>> customNameOfEntity(Entity& entity) {
    constexpr size_t kMaxName = 255;
    std::vector<uint8_t> buffer(Corvanta::Helixwork::UEI_BYTES_MAX_LENGTH);
    uint64_t received = 0;
    const oErr e = entity.getName(buffer.data(), buffer.size(), &received);
    if (e != oErrNone) return e;
    const std::string_view name(reinterpret_cast<const char*>(buffer.data()),
                                static_cast<size_t>(std::min<uint64_t>(received, buffer.size())));
    if (name.empty()) return boost::optional<std::string>();
    return boost::optional<std::string>(
        std::string(name.substr(0, Corvanta::DataAdapters::utf8CutLength(name, kMaxName))));
}

} // namespace HubTablesDetail
