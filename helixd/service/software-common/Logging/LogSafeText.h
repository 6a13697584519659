#pragma once
// Request data (a path, a header value, a body) as it may go into a log line: whatever a client sent must
// not start a line of its own in the log (a line break followed by text that looks like another entry),
// nor fill the log with one request's body.

#include <cstddef>
#include <string>
#include <string_view>

namespace Corvanta::Logging {

// The text with every control character written as an escape ("\n", "\r", "\t", else "\xHH") and every
// backslash doubled, so the escapes cannot be forged either.
std::string logSafeText(std::string_view text);

// The same for a body, of which at most the first kLoggedBodyBytes are kept; a longer one is followed by
// "... (N bytes)" with its whole length.
constexpr size_t kLoggedBodyBytes = 1024;
std::string logSafeBody(std::string_view body);

} // namespace Corvanta::Logging
