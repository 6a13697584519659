#pragma once
// The USB tree: one snapshot of every USB device of the computer, read through plain functions that
// address the devices by integer references and answer with the link library's result codes. A tree is
// made on a libusb context, listed once with oUSBTree_GetDevices, read and destroyed. Devices are only
// read: one is opened just long enough to read its strings and BOS descriptor. A device that cannot be
// opened (no access rights) gives the texts the kernel read when it was plugged in, and its current speed
// as its highest one; its strings fail only when the kernel has none to give either.
//
// References are valid for the snapshot of the latest oUSBTree_GetDevices on that tree; a reference of an
// earlier snapshot, or one never handed out, gives oErrParam. Every function clears its outputs first
// (except the two classification functions, which leave theirs untouched on failure) and answers
// oErrParam for a null tree or output.

#include "support/oErr.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

struct libusb_context;
struct oUSBTree_s;
class UsbDeviceCache;

struct oUSBTree_Path_t {
    uint8_t depth;   // 1 + the number of port numbers
    uint8_t path[8]; // bus number, then the port numbers from the root hub down; the rest 0
};

struct oUSBTree_Classification_t {
    uint8_t classCode;
    uint8_t subclassCode;
    uint8_t protocolCode;
};

// A tree over the context, with no device listed yet. A null context (the service's libusb context could
// not be initialised) gives oErrInitialization and no tree.
oErr oUSBTree_Create(oUSBTree_s** tree, libusb_context* context);
// The same, reading each device only once while it stays where it is: its texts, highest speed and
// configuration descriptors come from the cache (UsbDeviceCache.h) when an earlier tree read them. The
// cache must outlive the tree.
oErr oUSBTree_CreateWithCache(oUSBTree_s** tree, libusb_context* context, UsbDeviceCache* cache);
// Destroys the tree when there is one and sets the pointer to null; always oErrNone.
oErr oUSBTree_Destroy(oUSBTree_s** tree);

// Takes a new snapshot and writes the first min(capacity, devices) references in libusb's list order.
oErr oUSBTree_GetDevices(oUSBTree_s* tree, size_t* refs, size_t capacity, size_t* count);

oErr oUSBTree_GetVidPid(oUSBTree_s* tree, size_t ref, uint16_t* vendorId, uint16_t* productId);
// The texts are cut to at most capacity - 1 bytes, never inside a character, and always zero-terminated;
// written is their length.
oErr oUSBTree_GetManufacturerString(oUSBTree_s* tree, size_t ref, char* buffer, size_t capacity,
                                    size_t* written);
oErr oUSBTree_GetProductString(oUSBTree_s* tree, size_t ref, char* buffer, size_t capacity, size_t* written);
oErr oUSBTree_GetSerialNumberString(oUSBTree_s* tree, size_t ref, char* buffer, size_t capacity,
                                    size_t* written);
oErr oUSBTree_GetPortPath(oUSBTree_s* tree, size_t ref, oUSBTree_Path_t* path);
// PORT_SPEED numbering; maxSpeed reads the device's SuperSpeed capability when it can be opened.
oErr oUSBTree_GetSpeed(oUSBTree_s* tree, size_t ref, int* speed, int* maxSpeed);
oErr oUSBTree_GetDeviceClassification(oUSBTree_s* tree, size_t ref,
                                      oUSBTree_Classification_t* classification);

oErr oUSBTree_GetActiveConfigurationInterfacesCount(oUSBTree_s* tree, size_t ref, uint8_t* count);
oErr oUSBTree_GetActiveConfigurationInterfaceSettingsCount(oUSBTree_s* tree, size_t ref, int interface,
                                                           uint8_t* count);
oErr oUSBTree_GetActiveConfigurationInterfaceClassification(oUSBTree_s* tree, size_t ref, int interface,
                                                            int setting,
                                                            oUSBTree_Classification_t* classification);

// Whether an endpoint of that transfer type exists in the active configuration (IsDoing) or in any
// configuration of the device (Has).
oErr oUSBTree_GetIsDoingIsochronous(oUSBTree_s* tree, size_t ref, bool* out);
oErr oUSBTree_GetIsDoingBulk(oUSBTree_s* tree, size_t ref, bool* out);
oErr oUSBTree_GetIsDoingInterrupt(oUSBTree_s* tree, size_t ref, bool* out);
oErr oUSBTree_GetHasIsochronousEndpoints(oUSBTree_s* tree, size_t ref, bool* out);
oErr oUSBTree_GetHasBulkEndpoints(oUSBTree_s* tree, size_t ref, bool* out);
oErr oUSBTree_GetHasInterruptEndpoints(oUSBTree_s* tree, size_t ref, bool* out);

// Listing the devices below a maker hub's port is not available: both answer oErrUnimplemented.
oErr GetCorvantaHubPortDescendents(oUSBTree_s* tree, uint32_t hubSerial, uint8_t port, size_t* refs,
                                   size_t capacity, size_t* count);
oErr GetCorvantaHubPortDescendentsByDevRef(oUSBTree_s* tree, size_t hubRef, uint8_t port, size_t* refs,
                                           size_t capacity, size_t* count);

// Copies n = min(capacity - 1, text length) bytes with strncpy (a zero byte inside the text ends the text
// early; the rest of the n bytes is then zero), writes a zero byte at position n and returns n. A text that
// must be cut is cut before the UTF-8 sequence that would be split, so n may be up to 3 bytes less.
// Capacity 0 or a null buffer writes nothing and returns 0.
size_t safelyCopyStringIntoCharArray(char* buffer, size_t capacity, std::string_view text);
