#include "software-common/JsonCommon/RapidJSONMerge.h"

#include "software-common/JsonCommon/JsonTypeNames.h"

#include <string_view>

namespace {

// true and false are one type here: a document may switch a boolean either way.
bool isTypeEqual(const Corvanta::RapidJSON::MergeValue& a, const Corvanta::RapidJSON::MergeValue& b) {
    if (a.IsBool()) {
        return b.IsBool();
    }
    return a.GetType() == b.GetType();
}

} // namespace

namespace Corvanta::RapidJSON {

bool mergeObjects(MergeValue& destination, MergeValue& source, MergeAllocator& allocator) {
    if (!destination.IsObject() || !source.IsObject()) {
        rjMergeLogger->error("mergeObjects() called with a non-object value.");
        return false;
    }
    for (auto member = source.MemberBegin(); member != source.MemberEnd(); ++member) {
        auto existing = destination.FindMember(member->name);
        if (existing == destination.MemberEnd()) {
            // Unknown keys stay; the record decoder ignores them, except in maps where they add an entry.
            destination.AddMember(member->name, member->value, allocator);
            continue;
        }
        if (!isTypeEqual(member->value, existing->value)) {
            rjMergeLogger->error("Source field \"{}\" has type {}, but destination has type {}.",
                                 std::string_view(member->name.GetString(), member->name.GetStringLength()),
                                 Corvanta::DataAdapters::jsonTypeName(member->value.GetType()),
                                 Corvanta::DataAdapters::jsonTypeName(existing->value.GetType()));
            return false;
        }
        if (existing->value.IsArray()) {
            // Appended, never compared: a document adds list entries and cannot change or remove any.
            for (auto& element : member->value.GetArray()) {
                existing->value.PushBack(element, allocator);
            }
        } else if (existing->value.IsObject()) {
            if (!mergeObjects(existing->value, member->value, allocator)) {
                return false;
            }
        } else {
            existing->value = member->value;
        }
    }
    return true;
}

} // namespace Corvanta::RapidJSON
