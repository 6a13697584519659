/*
 * Wraps std::regex_search and std::regex_match, compiling the pattern on each call, and copies the
 * whole match, its groups and its start position out of the results into a Match.
 */
#include "text_match/TextMatch.h"

#include <regex>

namespace helix::textmatch {

namespace {

Match fromResults(const std::smatch& results) {
    Match match;
    // Copied out because the sub-matches only point into text.
    match.position = static_cast<size_t>(results.position(0));
    for (const auto& group : results)
        match.groups.push_back(group.str());
    return match;
}

} // namespace

std::optional<Match> search(const std::string& text, const std::string& pattern) {
    std::smatch results;
    if (!std::regex_search(text, results, std::regex(pattern))) return std::nullopt;
    return fromResults(results);
}

std::optional<Match> matchWhole(const std::string& text, const std::string& pattern) {
    std::smatch results;
    if (!std::regex_match(text, results, std::regex(pattern))) return std::nullopt;
    return fromResults(results);
}

} // namespace helix::textmatch
