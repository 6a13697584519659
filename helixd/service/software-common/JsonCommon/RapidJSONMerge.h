#pragma once
// Deep merge of one JSON object into another: objects merge recursively, arrays are appended, other
// values are replaced. A key present in both with a different JSON type fails the whole merge.

#include "software-common/Logging/LoggerRegistry.h"

#include <rapidjson/document.h>

#include <memory>

// Owned by every file that includes this header, so the merge and its callers log under the same name.
static std::shared_ptr<spdlog::logger> rjMergeLogger = Corvanta::Logging::createLogger("RapidJSONMerge");

namespace Corvanta::RapidJSON {

using MergeAllocator = rapidjson::MemoryPoolAllocator<rapidjson::CrtAllocator>;
using MergeValue = rapidjson::GenericValue<rapidjson::UTF8<char>, MergeAllocator>;

// Moves the members of `source` into `destination`; `allocator` is the destination's pool. Values moved out
// of `source` may still point into its memory, so `source` must outlive `destination`. On false (a value
// that is not an object, or a type mismatch at any depth) `destination` may be partly merged and has to
// be discarded.
bool mergeObjects(MergeValue& destination, MergeValue& source, MergeAllocator& allocator);

} // namespace Corvanta::RapidJSON
