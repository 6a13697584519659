#pragma once
// libusb failures as one exception type, the checker that raises it, and the mapping of libusb error
// codes onto the link library's result codes.

#include "support/oErr.h"

#include <libusb.h>

#include <cstddef>
#include <cstdint>
#include <exception>

class libusb_exception : public std::exception {
public:
    libusb_exception(const char* file, int line, int code) noexcept : file(file), line(line), code(code) {}

    const char* file; // source file of the failed call
    int line;
    int code; // libusb error code (negative)
};

// Holds the result of a libusb call; a negative result throws libusb_exception where the call stands.
class libusb_result {
public:
    libusb_result(const char* file, int line, int value);

    int value() const noexcept { return _value; }

    operator std::size_t() const noexcept { return static_cast<std::size_t>(_value); }
    // A count that must fit into 8 bits; a larger one throws with LIBUSB_ERROR_OVERFLOW.
    operator uint8_t() const;
    operator libusb_speed() const noexcept { return static_cast<libusb_speed>(_value); }

private:
    const char* _file;
    int _line;
    int _value;
};

#define LIBUSB_CHECKED(call) ::libusb_result(__FILE__, __LINE__, (call))

oErr asCorvantaError(int libusbError) noexcept;
oErr asCorvantaError(const libusb_exception& e) noexcept;
