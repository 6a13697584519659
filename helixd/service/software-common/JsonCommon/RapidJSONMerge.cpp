#include "software-common/JsonCommon/RapidJSONMerge.h"

#include "software-common/JsonCommon/JsonTypeNames.h"

#include <string_view>
#include <vector>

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
    // Nested objects are merged depth first through a stack of our own rather than by recursion: a
    // document may nest objects deeper than the thread's stack reaches. An object's members are only
    // added to while it is the innermost level, so the pointers to the outer levels stay valid.
    struct Level {
        MergeValue* destination;
        MergeValue::MemberIterator next;
        MergeValue::MemberIterator end;
    };
    std::vector<Level> levels{{&destination, source.MemberBegin(), source.MemberEnd()}};
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next == level.end) {
            levels.pop_back();
            continue;
        }
        const auto member = level.next++;
        MergeValue& into = *level.destination;
        const auto existing = into.FindMember(member->name);
        if (existing == into.MemberEnd()) {
            // Unknown keys stay; the record decoder ignores them, except in maps where they add an entry.
            into.AddMember(member->name, member->value, allocator);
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
            levels.push_back({&existing->value, member->value.MemberBegin(), member->value.MemberEnd()});
        } else {
            existing->value = member->value;
        }
    }
    return true;
}

} // namespace Corvanta::RapidJSON
