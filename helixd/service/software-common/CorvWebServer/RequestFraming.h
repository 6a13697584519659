#pragma once
// Where a request ends must be plain to every party on its way (a proxy or filter in front, this server):
// where two could read it differently, the bytes one takes for this request's body another takes for a
// request of its own. A request that leaves room for two readings is refused as one that cannot be
// parsed: its connection is closed without a reply, and nothing sent after it is read.

#include <optional>
#include <string_view>
#include <type_traits>

#include <boost/system/error_code.hpp>

#include "software-common/CorvWebServer/HttpLayer.h"

namespace Corvanta::WebServer::Http {

enum class FramingFault {
    foldedLine = 1,           // a header line continued on the next (obsolete line folding)
    transferCoding,           // a Transfer-Encoding other than "chunked" alone: this server decodes no other
    transferEncodingInHttp10, // HTTP/1.0 knows no transfer codings
    repeatedTransferEncoding,
    lengthWithTransferEncoding,
    repeatedContentLength,
    invalidContentLength,     // anything but decimal digits, a list included
    framingFieldLookalike,    // "Transfer_Encoding" or "Content_Length", which some read with a "-"
    chunkExtensionControl,    // a control character inside a chunk extension (a bare LF in a quoted value)
};
const boost::system::error_category& framingErrorCategory();
boost::system::error_code make_error_code(FramingFault fault);

// The first fault of a request head. rawHead is the head as received, from the request line through the
// empty line that ends it; request holds its parsed version and header fields. None when its end is plain.
std::optional<FramingFault> framingFault(std::string_view rawHead, const Request& request);

// The fault of a chunk's extensions (the text after its size, before the line's end), if any.
std::optional<FramingFault> chunkExtensionFault(std::string_view extensions);

} // namespace Corvanta::WebServer::Http

template <>
struct boost::system::is_error_code_enum<Corvanta::WebServer::Http::FramingFault> : std::true_type {};
