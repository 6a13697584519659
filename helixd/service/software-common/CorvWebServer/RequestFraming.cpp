#include "software-common/CorvWebServer/RequestFraming.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace Corvanta::WebServer::Http {

namespace {

class FramingErrorCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "request framing"; }
    std::string message(int value) const override {
        switch (static_cast<FramingFault>(value)) {
        case FramingFault::foldedLine:
            return "a header line is folded onto the next";
        case FramingFault::transferCoding:
            return "the transfer coding is not \"chunked\" alone";
        case FramingFault::transferEncodingInHttp10:
            return "an HTTP/1.0 request has a Transfer-Encoding";
        case FramingFault::repeatedTransferEncoding:
            return "Transfer-Encoding is given more than once";
        case FramingFault::lengthWithTransferEncoding:
            return "a request has both Transfer-Encoding and Content-Length";
        case FramingFault::repeatedContentLength:
            return "Content-Length is given more than once";
        case FramingFault::invalidContentLength:
            return "Content-Length is not a decimal number";
        case FramingFault::framingFieldLookalike:
            return "a header name differs from Transfer-Encoding or Content-Length only by \"_\"";
        case FramingFault::chunkExtensionControl:
            return "a chunk extension holds a control character";
        }
        return "the request's end is unclear";
    }
};

// Names compared without regard to case, and with "_" taken for "-" when lookalike is set.
bool sameName(std::string_view name, std::string_view wanted, bool lookalike = false) {
    return name.size() == wanted.size() &&
           std::equal(name.begin(), name.end(), wanted.begin(), [&](char a, char b) {
               if (lookalike && a == '_') a = '-';
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

bool isControl(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
}

} // namespace

const boost::system::error_category& framingErrorCategory() {
    static const FramingErrorCategory category;
    return category;
}

boost::system::error_code make_error_code(FramingFault fault) {
    return {static_cast<int>(fault), framingErrorCategory()};
}

std::optional<FramingFault> framingFault(std::string_view rawHead, const Request& request) {
    // A line that begins with a blank continues the one before: a reader that does not join them sees
    // other fields (or none) where this one is.
    for (size_t at = rawHead.find("\r\n"); at != std::string_view::npos; at = rawHead.find("\r\n", at + 2)) {
        if (at + 2 < rawHead.size() && (rawHead[at + 2] == ' ' || rawHead[at + 2] == '\t'))
            return FramingFault::foldedLine;
    }
    std::optional<std::string_view> codings, length;
    for (const auto& [nameText, valueText] : request.headers) {
        const std::string_view name = nameText, value = valueText;
        if (sameName(name, "Transfer-Encoding")) {
            if (codings) return FramingFault::repeatedTransferEncoding;
            codings = value;
        } else if (sameName(name, "Content-Length")) {
            if (length) return FramingFault::repeatedContentLength;
            length = value;
        } else if (sameName(name, "Transfer-Encoding", true) || sameName(name, "Content-Length", true)) {
            return FramingFault::framingFieldLookalike;
        }
    }
    // The parser has trimmed the blanks around each value.
    if (codings) {
        if (request.version < 11) return FramingFault::transferEncodingInHttp10;
        if (length) return FramingFault::lengthWithTransferEncoding;
        if (!sameName(*codings, "chunked")) return FramingFault::transferCoding;
    }
    if (length &&
        (length->empty() || !std::all_of(length->begin(), length->end(),
                                         [](char c) { return c >= '0' && c <= '9'; })))
        return FramingFault::invalidContentLength;
    return std::nullopt;
}

std::optional<FramingFault> chunkExtensionFault(std::string_view extensions) {
    // The parser takes any byte but a quote in a quoted extension value, a bare LF too, which other
    // readers take for the end of the chunk's line.
    if (std::any_of(extensions.begin(), extensions.end(), isControl)) return FramingFault::chunkExtensionControl;
    return std::nullopt;
}

} // namespace Corvanta::WebServer::Http
