#pragma once
// Parsing a request body, which comes from the network: without recursion, and refusing documents nested
// deeper than kMaxRequestBodyDepth, because copying or writing a parsed value recurses once per level.

#include <rapidjson/document.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace HelixworkAsHttpV1 {

inline constexpr unsigned kMaxRequestBodyDepth = 64;

struct BodyParseError {
    size_t offset = 0;
    std::string reason; // the JSON library's English text, or the nesting limit
};

// Parses text into document. On failure the document is left as it was (null when new) and the error
// says where and why.
std::optional<BodyParseError> parseRequestBody(rapidjson::Document& document, std::string_view text);

} // namespace HelixworkAsHttpV1
