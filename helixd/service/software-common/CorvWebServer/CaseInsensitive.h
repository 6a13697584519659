#pragma once
// Hash and equality for HTTP header names, which compare without regard to ASCII case.

#include <cstddef>
#include <string>

namespace Corvanta::Containers {

struct CaseInsensitiveHash {
    size_t operator()(const std::string& name) const noexcept;
};

struct CaseInsensitiveEqual {
    bool operator()(const std::string& a, const std::string& b) const noexcept;
};

// Adds to target each pair of source whose key target does not hold at all, so target's own values win.
template <class MultiMap> void merge_in_place(MultiMap& target, const MultiMap& source) {
    for (const auto& entry : source) {
        if (target.find(entry.first) == target.end()) target.insert(entry);
    }
}

} // namespace Corvanta::Containers
