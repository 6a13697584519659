#include "stream/oStreamUSB.h"

#include "stream/hwusb.h"

#include <cstdio>
#include <new>

namespace {

constexpr uint16_t kUSBStreamCheck = 0xDEAD;

struct USBStream {
    uint32_t serialNumber;
    hwusb* transport;
    uint16_t check;
    const oStream* stream; // the stream over this record, for the reader's wake-up descriptor
};

// A libusb get waits for its transfer by itself, until the reader's wake-up descriptor says otherwise.
oErr usbGet(uint8_t* byte, void* reference) {
    const auto* s = static_cast<USBStream*>(reference);
    return hwusb_get_from_device_or_wake(s->transport, byte, s->stream ? s->stream->wakeFd : -1);
}

// The kernel node is read without waiting, so the reader sleeps on the node. A libusb get waits by
// itself; only a wake-up that came after it gave up is reported here, for the reader to drain.
oErr usbWait(void* reference, int wakeFd, uint32_t timeoutMs) {
    const hwusb* transport = static_cast<USBStream*>(reference)->transport;
    if (transport->mode == hwusbModeLibusb || transport->fd < 0)
        return oStream_PollDescriptor(-1, wakeFd, 0) == oErrCancel ? oErrCancel : oErrNone;
    return oStream_PollDescriptor(transport->fd, wakeFd, timeoutMs);
}

oErr usbWrite(const uint8_t* data, uint32_t length, void* reference, oStream*) {
    return hwusb_write_to_device(static_cast<USBStream*>(reference)->transport, data, length);
}

oErr usbPut(uint8_t byte, void* reference) {
    return usbWrite(&byte, 1, reference, nullptr);
}

oErr usbDelete(void* reference) {
    auto* s = static_cast<USBStream*>(reference);
    if (s == nullptr || s->check != kUSBStreamCheck) return oErrParam;
    const oErr closed = hwusb_close_helixwork_device(s->transport);
    // Destroyed whatever the close said: it closes anything still open itself, and keeping it would leak
    // the device handle and the libusb context.
    hwusb_destroy(&s->transport);
    s->check = 0;
    delete s;
    return closed;
}

} // namespace

oErr oStream_CreateUSB(uint32_t serialNumber, oStream** stream) {
    if (stream == nullptr) return oErrParam;
    *stream = nullptr;
    if (serialNumber == 0) return oErrParam;
    const bool kernelNode = hwusb_is_kernel_driver_installed(serialNumber);
    auto* s = new (std::nothrow) USBStream{serialNumber, nullptr, kUSBStreamCheck, nullptr};
    if (s == nullptr) return oErrMemory;
    s->transport = hwusb_create_usb(!kernelNode);
    if (s->transport == nullptr) {
        delete s;
        return oErrResource;
    }
    char serialText[9];
    std::snprintf(serialText, sizeof serialText, "%08X", serialNumber);
    const oErr opened = hwusb_open_helixwork_device(s->transport, serialText);
    if (opened != oErrNone) {
        hwusb_destroy(&s->transport);
        delete s;
        return opened;
    }
    *stream = oStream_Create(usbGet, usbPut, usbWrite, usbDelete, s);
    if (*stream == nullptr) {
        usbDelete(s);
        return oErrMemory;
    }
    (*stream)->wait = usbWait;
    s->stream = *stream;
    return oErrNone;
}
