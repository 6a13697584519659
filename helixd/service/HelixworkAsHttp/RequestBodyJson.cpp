/*
 * Parses a request body with rapidjson's iterative reader, whose own stack replaces recursion,
 * through a handler that forwards every parse event to the document. The handler counts open
 * objects and arrays, and fails the parse when a 65th level would open. parseRequestBody runs the
 * reader inside Document::Populate, so the document takes a value only when the whole text parsed.
 * It then uses the handler's tooDeep flag to report the nesting limit in place of the reader's
 * generic handler-abort text.
 */
#include "HelixworkAsHttp/RequestBodyJson.h"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <fmt/format.h>

namespace HelixworkAsHttpV1 {

namespace {

// Passes parse events on to the document and stops the parse at the first level too deep.
class DepthLimitedHandler {
public:
    explicit DepthLimitedHandler(rapidjson::Document& target) : target(target) {}

    bool Null() { return target.Null(); }
    bool Bool(bool b) { return target.Bool(b); }
    bool Int(int i) { return target.Int(i); }
    bool Uint(unsigned u) { return target.Uint(u); }
    bool Int64(int64_t i) { return target.Int64(i); }
    bool Uint64(uint64_t u) { return target.Uint64(u); }
    bool Double(double d) { return target.Double(d); }
    bool RawNumber(const char* text, rapidjson::SizeType length, bool copy) {
        return target.RawNumber(text, length, copy);
    }
    bool String(const char* text, rapidjson::SizeType length, bool copy) {
        return target.String(text, length, copy);
    }
    bool Key(const char* text, rapidjson::SizeType length, bool copy) {
        return target.Key(text, length, copy);
    }
    // enter runs before the document starts the container, so the level that would exceed the
    // limit is never built. The outermost object counts as depth 1, so 64 levels parse and the
    // 65th fails.
    bool StartObject() { return enter() && target.StartObject(); }
    bool EndObject(rapidjson::SizeType members) {
        // Only containers that passed enter are ever closed, because a failed enter stops the
        // parse, so depth never drops below zero.
        --depth;
        return target.EndObject(members);
    }
    bool StartArray() { return enter() && target.StartArray(); }
    bool EndArray(rapidjson::SizeType elements) {
        --depth;
        return target.EndArray(elements);
    }

    // Public so parseRequestBody can read it after Parse returns. A false handler return otherwise
    // looks like any other handler abort.
    bool tooDeep = false;

private:
    bool enter() {
        if (depth >= kMaxRequestBodyDepth) {
            tooDeep = true;
            return false;
        }
        ++depth;
        return true;
    }

    rapidjson::Document& target;
    unsigned depth = 0;
};

} // namespace

std::optional<BodyParseError> parseRequestBody(rapidjson::Document& document, std::string_view text) {
    rapidjson::ParseResult result;
    bool tooDeep = false;
    // Populate calls this with the document as the event target. Returning false tells Populate to
    // keep the old value.
    auto generator = [&](rapidjson::Document& target) {
        DepthLimitedHandler handler(target);
        rapidjson::MemoryStream stream(text.data(), text.size());
        rapidjson::Reader reader;
        result = reader.Parse<rapidjson::kParseIterativeFlag>(stream, handler);
        tooDeep = handler.tooDeep;
        return !result.IsError();
    };
    // Populate keeps the document's old value unless the whole text parsed.
    document.Populate(generator);
    if (!result.IsError()) return std::nullopt;
    // Checked first so the nesting limit is reported instead of the reader's termination text. The
    // offset is where the reader stopped.
    if (tooDeep)
        return BodyParseError{result.Offset(),
                              fmt::format("Nesting deeper than {} levels.", kMaxRequestBodyDepth)};
    return BodyParseError{result.Offset(), rapidjson::GetParseError_En(result.Code())};
}

} // namespace HelixworkAsHttpV1
