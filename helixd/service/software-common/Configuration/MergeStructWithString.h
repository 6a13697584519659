#pragma once
// mergeStructWithString: a configuration document merged over a record. Include only where the template
// is instantiated; callers use the declaration in their record's header.

#include "software-common/DataAdapters/EncodeAdapters.h"
#include "software-common/JsonCommon/RapidJSONCommon.h"
#include "software-common/JsonCommon/RapidJSONMerge.h"

#include <boost/optional.hpp>
#include <rapidjson/document.h>

#include <string>

namespace Corvanta::RapidJSON {

template <class T> boost::optional<T> mergeStructWithString(const T& current, const std::string& json) {
    // Values move from the parsed document into `merged`, so it is declared first and outlives it.
    rapidjson::GenericDocument<rapidjson::UTF8<char>, MergeAllocator, rapidjson::CrtAllocator> source;
    MergeAllocator allocator(0x10000);
    MergeValue merged = Corvanta::DataAdapters::jsonable(current, allocator);

    // Strict JSON as by default; parsed iteratively so that deep nesting cannot exhaust the stack. Texts must
    // be well-formed UTF-8: the record is written out with each ill-formed part replaced, so such a text
    // would change under the next document merged over it.
    source.template Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(
        json.c_str(), json.size());
    if (source.HasParseError()) {
        rjMergeLogger->error("Failed to parse source JSON: {}", json);
        return boost::none;
    }
    if (!Corvanta::DataAdapters::textsAreWellFormedUtf8(source)) {
        rjMergeLogger->error("Source JSON has a text that is not well-formed UTF-8: {}", json);
        return boost::none;
    }
    if (!mergeObjects(merged, source, allocator)) {
        rjMergeLogger->error("Failed to merge source JSON into base object");
        return boost::none;
    }
    const auto decoded = Corvanta::DataAdapters::JsonCodec<T>::decode(merged);
    if (const auto error = Corvanta::DataAdapters::getErrorFromContext(decoded)) {
        rjMergeLogger->error("Error at {} when parsing merged JSON Configuration: {}", error->getNodePath(),
                             error->getError());
        return boost::none;
    }
    return Corvanta::DataAdapters::getResultFromContext(decoded);
}

} // namespace Corvanta::RapidJSON
