#pragma once
// hwusb: the USB transport of the maker's devices. It moves bytes over the bulk (or interrupt) IN and OUT
// endpoints of the device's vendor interface through libusb, or through the kernel device node
// "/dev/helixwork.XXXXXXXX" when a driver made one for the serial number.
//
// One reader thread calls get and one writer thread calls write; the receive buffer belongs to the reader.

#include "support/oErr.h"

#include <atomic>
#include <cstdint>

struct libusb_context;
struct libusb_device_handle;
struct libusb_transfer;

constexpr int hwusbModeKernel = 0;
constexpr int hwusbModeLibusb = 1;

enum hwusbState : int {
    hwusbStateCreated = 1,
    hwusbStateClosed = 2,
    hwusbStateOpening = 3,
    hwusbStateOpen = 4,
    hwusbStateFailed = 5, // a transfer failed; only closing and making a new transport lead out
};

// The vendor interface that carries the packets.
constexpr uint8_t hwusbInterfaceClass = 0xFF;
constexpr uint8_t hwusbInterfaceSubclass = 0x88;
constexpr uint8_t hwusbInterfaceProtocol = 0x10;

constexpr uint32_t hwusbChunkSize = 50;         // bytes per OUT transfer
constexpr uint32_t hwusbReceiveSize = 800;      // bytes per IN transfer
constexpr unsigned hwusbWriteTimeoutMs = 50;    // per OUT transfer
constexpr unsigned hwusbReadTimeoutMs = 1000;   // per IN transfer
constexpr uint32_t hwusbMaxWriteAttempts = 100; // OUT transfers per write

struct hwusb {
    int mode;
    char serialText[9]; // "%08X"
    int fd;             // kernel device node, -1 when none
    libusb_context* context;
    bool ownsContext; // a private context, ended with the transport
    libusb_device_handle* handle;
    std::atomic<int> state;
    uint8_t interfaceNumber;
    uint8_t outEndpoint;
    uint8_t inEndpoint;
    bool outIsInterrupt;
    bool inIsInterrupt;
    uint8_t receive[hwusbReceiveSize];
    uint32_t receivePosition;
    uint32_t receiveCount; // bytes not yet delivered
    // The IN transfer into the receive buffer (libusb mode, reader only). It stays in flight when a get
    // gives up waiting for it early, and the next get takes what it brought; its callback sets inDone.
    libusb_transfer* inTransfer;
    bool inFlight;
    std::atomic<bool> inDone;
};

// True for a device of the maker's family: the maker's vendor identifier and a product identifier below
// 0x8000, whose low byte is the model number.
bool is_helixwork_device(uint16_t vendorId, uint16_t productId);

// True when the kernel device node of the serial number exists.
bool hwusb_is_kernel_driver_installed(uint32_t serialNumber);

// A transport in state created, or null. In libusb mode it uses the shared context when there is one,
// else a private context of its own.
hwusb* hwusb_create_usb(bool useLibusb);
// Opens the device whose serial number string is serialText (hex digits, matched in either case) and
// claims its vendor interface. libusb: oErrNotFound (no such device), oErrConfiguration (no IN and OUT
// endpoint), oErrBusy, oErrPermission or oErrUnknown (the claim failed). Kernel node: oErrBusy or oErrIO.
oErr hwusb_open_helixwork_device(hwusb* transport, const char* serialText);
// Sends the bytes in chunks of up to 50. oErrNone only when every byte went out, each exactly once;
// oErrIO when the transport failed on the way, oErrWrite when the device did not take them in time.
oErr hwusb_write_to_device(hwusb* transport, const uint8_t* bytes, uint32_t length);
// One byte: from the receive buffer when it holds any, else from one IN transfer of up to 800 bytes
// (waiting up to 1000 ms). oErrNotReady when nothing came.
oErr hwusb_get_from_device(hwusb* transport, uint8_t* byte);
// The same, but a wait for the IN transfer also ends, with oErrNotReady, as soon as wakeFd (when not -1)
// becomes readable; the descriptor is then drained. The transfer stays in flight, and a later get takes
// what it brings.
oErr hwusb_get_from_device_or_wake(hwusb* transport, uint8_t* byte, int wakeFd);
// Releases the interface and closes the device.
oErr hwusb_close_helixwork_device(hwusb* transport);
// Closes what is open, ends a private context, frees the transport and nulls the pointer.
oErr hwusb_destroy(hwusb** transport);

// The library's shared libusb context: made only on request; while it is absent each transport makes
// its own.
int Helixwork_libusb_init();
void Helixwork_libusb_exit();
libusb_context* Helixwork_libusb_context();
