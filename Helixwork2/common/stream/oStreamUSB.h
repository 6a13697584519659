#pragma once
// A stream over the USB transport (hwusb) to one of the maker's devices, found by its serial number.

#include "stream/oStream.h"

#include <cstdint>

// Opens the device with that serial number: through its kernel device node when one exists, else
// through libusb. oErrParam for a null pointer or serial number 0, oErrMemory without memory,
// oErrResource when the transport cannot be made, else the open's error (oErrNotFound, oErrBusy, ...).
oErr oStream_CreateUSB(uint32_t serialNumber, oStream** stream);
