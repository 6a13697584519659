#pragma once
// Regular expressions (ECMAScript, as std::regex) for tests. std::regex's templates take about ten
// seconds to compile in each sanitizer-built source that uses them, so the tests share this one copy.
// An invalid pattern throws std::regex_error.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace helix::textmatch {

struct Match {
    // [0] the whole match, then each captured group in order ("" for a group that took no part).
    std::vector<std::string> groups;
    size_t position = 0; // where the whole match starts in the text
};

// The first match of the pattern anywhere in the text.
std::optional<Match> search(const std::string& text, const std::string& pattern);
// The match when the pattern matches the whole text.
std::optional<Match> matchWhole(const std::string& text, const std::string& pattern);

inline bool contains(const std::string& text, const std::string& pattern) {
    return search(text, pattern).has_value();
}
inline bool matches(const std::string& text, const std::string& pattern) {
    return matchWhole(text, pattern).has_value();
}

} // namespace helix::textmatch
