/*
 * Turns result codes into their enumerator names and short descriptions by indexing two parallel
 * tables of static strings. Both lookups share one clamp, so a code outside the tables, negative
 * or above oErrLast, reads as the oErrUnknown entry.
 */
#include "support/oError.h"

#include <cstdint>

namespace {

// Entry n names code n, so the entries must follow the enum's order; the bound rejects a longer
// list at compile time, while a shorter one would leave trailing null pointers.
constexpr const char* ERROR_TEXT[oErrLast + 1] = {
    "oErrNone",           "oErrMemory",        "oErrParam",      "oErrNotFound",
    "oErrFileNameLength", "oErrBusy",          "oErrIO",         "oErrMode",
    "oErrWrite",          "oErrRead",          "oErrEOF",        "oErrNotReady",
    "oErrPermission",     "oErrRange",         "oErrSize",       "oErrOverrun",
    "oErrParse",          "oErrConfiguration", "oErrTimeout",    "oErrInitialization",
    "oErrVersion",        "oErrUnimplemented", "oErrDuplicate",  "oErrCancel",
    "oErrPacket",         "oErrConnection",    "oErrIndexRange", "oErrShortCommand",
    "oErrInvalidEntity",  "oErrInvalidOption", "oErrResource",   "oErrMedia",
    "oErrAsyncReturn",    "oErrStreamStale",   "oErrUnknown",
};

// Parallel to ERROR_TEXT: entry n describes code n, with the same count of entries.
constexpr const char* ERROR_DESCRIPTION[oErrLast + 1] = {
    "Success, no error",
    "Memory allocation",
    "Invalid parameter",
    "Not found",
    "File name too long",
    "Resource busy",
    "Input/Output error",
    "Invalid Mode",
    "Write error",
    "Read error",
    "End of file",
    "Not ready, no bytes available",
    "Insufficient permissions",
    "Value out of range",
    "Invalid Size",
    "Buffer/queue overrun",
    "Parse error",
    "Configuration error",
    "Timeout occurred",
    "Initialization error",
    "Invalid version",
    "Functionality unimplemented",
    "Duplicate request",
    "Cancellation occurred, or did not complete",
    "Packet byte invalid",
    "Connection error",
    "Index out of range",
    "Helixwork command to short",
    "Invalid entity error",
    "Invalid option code",
    "Resource unavailable",
    "Media error",
    "Asynchronous return error",
    "Stream value is stale",
    "Unknown error",
};

// Negative codes read as large unsigned numbers, so one comparison catches both ends.
uint32_t tableIndex(oErr error) {
    auto index = static_cast<uint32_t>(error);
    // Example: code -1 becomes 4294967295, above 34, so index 34; a reply byte of 200 passed
    // through oErr_FromErrorReply also lands on 34.
    return index > static_cast<uint32_t>(oErrLast) ? static_cast<uint32_t>(oErrUnknown) : index;
}

} // namespace

const char* oError_GetErrorText(oErr error) {
    return ERROR_TEXT[tableIndex(error)];
}

const char* oError_GetErrorDescription(oErr error) {
    return ERROR_DESCRIPTION[tableIndex(error)];
}
