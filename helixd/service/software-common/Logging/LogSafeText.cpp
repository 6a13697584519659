/*
 * Escapes request text byte by byte for log lines, and cuts a body before escaping, so the limit
 * bounds the kept prefix rather than the escaped output.
 */
#include "software-common/Logging/LogSafeText.h"

#include <fmt/format.h>

namespace Corvanta::Logging {

std::string logSafeText(std::string_view text) {
    std::string safe;
    safe.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes 0x80 and above pass unchanged; only the ASCII control bytes and DEL are escaped,
        // e.g. byte 0x1B becomes \x1B.
        switch (c) {
        case '\\':
            safe += "\\\\";
            break;
        case '\n':
            safe += "\\n";
            break;
        case '\r':
            safe += "\\r";
            break;
        case '\t':
            safe += "\\t";
            break;
        default:
            if (byte < 0x20 || byte == 0x7F)
                safe += fmt::format("\\x{:02X}", byte);
            else
                safe += c;
        }
    }
    return safe;
}

std::string logSafeBody(std::string_view body) {
    if (body.size() <= kLoggedBodyBytes) return logSafeText(body);
    // The count in parentheses is the whole body's length, not the length of the kept prefix.
    return fmt::format("{}... ({} bytes)", logSafeText(body.substr(0, kLoggedBodyBytes)), body.size());
}

} // namespace Corvanta::Logging
