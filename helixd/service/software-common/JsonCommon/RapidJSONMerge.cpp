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

// The value of the first member of the object with that name, or null when it has none. Found by
// position, since comparing RapidJSON's member iterators is ambiguous in C++20.
Corvanta::RapidJSON::MergeValue* findMember(Corvanta::RapidJSON::MergeValue& object,
                                            const Corvanta::RapidJSON::MergeValue& name) {
    const auto found = object.FindMember(name);
    const auto position = static_cast<rapidjson::SizeType>(found - object.MemberBegin());
    return position < object.MemberCount() ? &found->value : nullptr;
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
        MergeValue* source;
        rapidjson::SizeType next; // index of the source member to merge next
    };
    std::vector<Level> levels{{&destination, &source, 0}};
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next == level.source->MemberCount()) {
            levels.pop_back();
            continue;
        }
        const auto member = level.source->MemberBegin() + level.next++;
        MergeValue& into = *level.destination;
        MergeValue* existing = findMember(into, member->name);
        if (existing == nullptr) {
            // Unknown keys stay; the record decoder ignores them, except in maps where they add an entry.
            into.AddMember(member->name, member->value, allocator);
            continue;
        }
        if (!isTypeEqual(member->value, *existing)) {
            rjMergeLogger->error("Source field \"{}\" has type {}, but destination has type {}.",
                                 std::string_view(member->name.GetString(), member->name.GetStringLength()),
                                 Corvanta::DataAdapters::jsonTypeName(member->value.GetType()),
                                 Corvanta::DataAdapters::jsonTypeName(existing->GetType()));
            return false;
        }
        if (existing->IsArray()) {
            // Appended, never compared: a document adds list entries and cannot change or remove any.
            for (auto& element : member->value.GetArray()) {
                existing->PushBack(element, allocator);
            }
        } else if (existing->IsObject()) {
            levels.push_back({existing, &member->value, 0});
        } else {
            *existing = member->value;
        }
    }
    return true;
}

} // namespace Corvanta::RapidJSON
