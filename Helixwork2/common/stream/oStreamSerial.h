#pragma once
// A stream over a serial port (a terminal device). Reads never wait: get answers oErrNotReady when no
// byte is there. Destroying the stream gives the port back its settings from before the open.

#include "stream/oStream.h"

#include <cstdint>

// Baud codes 0..7: 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400.
constexpr uint32_t oSERIAL_BAUD_CODES = 8;

// Opens the port raw with the given settings: data bits 0 = 8 bits, 1 = 7 bits; stop bits 0 = one,
// 1 = two. Bad arguments (a null path or pointer, a baud code above 7, data or stop bits above 1) or no
// memory give oErrResource; a failed open gives oErrNotFound, oErrPermission or oErrIO.
oErr oStream_CreateSerial(const char* devicePath, uint32_t baudCode, bool parity, uint32_t dataBits,
                          uint32_t stopBits, oStream** stream);
