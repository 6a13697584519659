#pragma once
// Device definitions shared by the whole link library: the maker's USB vendor identifier, device model
// names and the switches of the library's trace output.

#include <cstdint>

// The maker's USB vendor identifier. Everything that recognises the maker's devices compares with this.
constexpr uint16_t oHELIXWORK_USB_VENDOR_ID = 0xF4A1;

// The name of a device model number ("Goldfinch", ...); "Unknown" for numbers without a name.
// The text is static; never free it.
const char* oDefs_GetModelName(uint8_t model);

// Trace output to standard output. Lines are written only while oHelixworkDebuggingEnable is true and
// the area's bit is set in oHelixworkDebuggingLevel. Nothing in the system sets them: the output is for
// a developer who flips them in a debugger or a scratch build.
extern bool oHelixworkDebuggingEnable;
extern uint32_t oHelixworkDebuggingLevel;

constexpr uint32_t oDEBUG_LINK = 1u << 0;       // link engine
constexpr uint32_t oDEBUG_PACKET = 1u << 1;     // packet traffic and heartbeat
constexpr uint32_t oDEBUG_BROKER = 1u << 2;     // broker server
constexpr uint32_t oDEBUG_MULTICAST = 1u << 3;  // multicast sockets
constexpr uint32_t oDEBUG_DISCOVERY = 1u << 4;  // discovery
constexpr uint32_t oDEBUG_ZMQ_CLIENT = 1u << 5; // ZeroMQ client stream

// True when trace lines of any of the given areas are wanted.
inline bool oDefs_DebugEnabled(uint32_t areas) {
    return oHelixworkDebuggingEnable && (oHelixworkDebuggingLevel & areas) != 0;
}

// Writes one formatted trace line to standard output and flushes it, when the area is switched on.
void oDefs_DebugPrintf(uint32_t areas, const char* format, ...) __attribute__((format(printf, 2, 3)));
