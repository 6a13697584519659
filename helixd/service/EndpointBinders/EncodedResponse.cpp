#include "EndpointBinders/EncodedResponse.h"

namespace EndpointBinder::V1 {

namespace {
constexpr std::string_view kIndent = "    ";
constexpr std::string_view kResponseKey = ",\n    \"response\": ";
} // namespace

std::string indentForEnvelope(std::string_view pretty) {
    std::string indented;
    indented.reserve(pretty.size() + pretty.size() / 8);
    // Line feeds appear only between tokens: inside strings they are written as escapes.
    size_t start = 0;
    for (size_t feed = pretty.find('\n'); feed != std::string_view::npos; feed = pretty.find('\n', start)) {
        indented.append(pretty.substr(start, feed + 1 - start));
        indented.append(kIndent);
        start = feed + 1;
    }
    indented.append(pretty.substr(start));
    return indented;
}

std::string joinEnvelope(std::string head, std::string_view indentedResponse) {
    // The head ends with the line feed and brace that close the envelope; the response goes before them.
    const size_t close = head.rfind("\n}");
    head.resize(close == std::string::npos ? head.size() : close);
    head.reserve(head.size() + kResponseKey.size() + indentedResponse.size() + 2);
    head.append(kResponseKey);
    head.append(indentedResponse);
    head.append("\n}");
    return head;
}

std::string envelopeTimestampNow() {
    return makeIso8601TimeFrom(
        std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
}

} // namespace EndpointBinder::V1
