#pragma once
// For one USB device of a tree, the deepest of the maker's hubs above it, the front-panel port of that hub
// it hangs below, and how many levels of hubs lie between that port and the device.

#include "oUSBTree/oUSBTree.h"

#include <cstddef>
#include <cstdint>

struct UsbDevNode_s;

// Whether lhs is one of the maker's hubs (vendor identifier and product text) strictly above rhs in the
// USB topology. Reading lhs's product text opens lhs on first need: only a hub whose path lies above rhs
// is opened. Throws libusb_exception when that read fails.
bool LhsCouldBeCorvantaAncestorOfRhs(const UsbDevNode_s& lhs, const UsbDevNode_s& rhs);

// Outputs when no maker hub lies above the device: hubRef the largest size_t, hubSerial 0, port 0,
// distance 255. Otherwise the deepest hub whose mapper recognises the path below it and whose serial-number
// text is a hexadecimal number: its reference, its serial number (low 32 bits), the front-panel port and
// the number of hub levels between that port and the device (0: plugged straight into it).
// A libusb failure ends the search with its result code; the outputs keep what was found until then.
oErr GetCorvantaHubAncestor(oUSBTree_s* tree, size_t ref, size_t* hubRef, uint32_t* hubSerial, uint8_t* port,
                            uint8_t* distance);
