/*
 * Defines the trace switches declared in oDefs.h, both off at start, and maps model numbers to
 * names. oDefs_DebugPrintf prints only when oDefs_DebugEnabled accepts one of the given areas.
 */
#include "support/oDefs.h"

#include <cstdarg>
#include <cstdio>

bool oHelixworkDebuggingEnable = false;
uint32_t oHelixworkDebuggingLevel = 0;

const char* oDefs_GetModelName(uint8_t model) {
    // Numbers without a case, such as 6 to 12, fall to "Unknown".
    switch (model) {
    case 4:
        return "Sparrow";
    case 5:
        return "Partridge";
    case 13:
        return "AukIOSerial";
    case 14:
        return "AukPM1";
    case 15:
        return "AukPartridge";
    case 16:
        return "AukSparrow";
    case 17:
        return "Goldfinch";
    case 18:
        return "AukRelay";
    case 19:
        return "Starling";
    case 20:
        return "AukDAQ1";
    case 21:
        return "SandMartin";
    case 22:
        return "AukDAQ2";
    case 23:
        return "AukLoad1";
    case 24:
        return "Nuthatch";
    default:
        return "Unknown";
    }
}

void oDefs_DebugPrintf(uint32_t areas, const char* format, ...) {
    // Checked before va_start, so nothing is formatted while tracing is off.
    if (!oDefs_DebugEnabled(areas) || format == nullptr) return;
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    // Flushed so each trace line appears at once even when standard output is buffered.
    std::fflush(stdout);
}
