/*
 * Turns libusb call results into values or exceptions, and maps libusb error codes onto the link
 * library's result codes. A libusb_result checks its value as soon as it is built, so
 * LIBUSB_CHECKED throws where the call stands; the conversions then only narrow values already
 * known to be non-negative.
 */
#include "oUSBTree/LibusbException.h"

libusb_result::libusb_result(const char* file, int line, int value)
    : _file(file), _line(line), _value(value) {
    if (value < 0) throw libusb_exception(file, line, value);
}

libusb_result::operator uint8_t() const {
    // Only the upper bound needs checking: negative values never get past the constructor.
    if (_value > 0xFF) throw libusb_exception(_file, _line, LIBUSB_ERROR_OVERFLOW);
    return static_cast<uint8_t>(_value);
}

oErr asCorvantaError(int libusbError) noexcept {
    switch (libusbError) {
    case LIBUSB_SUCCESS:
        return oErrNone;
    case LIBUSB_ERROR_IO:
        return oErrIO;
    case LIBUSB_ERROR_INVALID_PARAM:
        return oErrParam;
    case LIBUSB_ERROR_ACCESS:
        return oErrPermission;
    case LIBUSB_ERROR_NO_DEVICE:
    case LIBUSB_ERROR_NOT_FOUND:
        return oErrNotFound;
    case LIBUSB_ERROR_BUSY:
        return oErrBusy;
    case LIBUSB_ERROR_TIMEOUT:
        return oErrTimeout;
    case LIBUSB_ERROR_OVERFLOW:
        return oErrOverrun;
    case LIBUSB_ERROR_PIPE:
        return oErrIO;
    case LIBUSB_ERROR_INTERRUPTED:
        return oErrCancel;
    case LIBUSB_ERROR_NO_MEM:
        return oErrMemory;
    case LIBUSB_ERROR_NOT_SUPPORTED:
        return oErrUnimplemented;
    default:
        return oErrUnknown;
    }
}

oErr asCorvantaError(const libusb_exception& e) noexcept {
    return asCorvantaError(e.code);
}
