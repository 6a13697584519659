/*
 * Builds an oStream over a terminal device. oStream_CreateSerial allocates a SerialStream and
 * wraps it in a stream with the serial callbacks before the port is opened, so a failed openPort
 * is undone through oStream_Destroy on that stream. openPort saves the device's settings, switches
 * it to raw mode at the chosen speed and drains stale input. serialDelete restores the saved
 * settings only when haveSaved is set, closes fd only when it is not -1, and frees the record.
 * serialWait is attached only once the port is open.
 */
#include "stream/oStreamSerial.h"

#include "support/oTime.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <termios.h>
#include <unistd.h>

namespace {

// Stored in check at creation and cleared at deletion; serialDelete refuses a record that does not
// carry it.
constexpr uint16_t kSerialCheck = 0xBEEF;
constexpr size_t kPathSize = 1024;
// The port may still deliver bytes from before the open; they are discarded after this pause.
constexpr uint32_t kSettlePauseMs = 200;

// Indexed by baudCode, which oStream_CreateSerial keeps below oSERIAL_BAUD_CODES.
constexpr speed_t kBaudRates[oSERIAL_BAUD_CODES] = {B2400,  B4800,  B9600,   B19200,
                                                    B38400, B57600, B115200, B230400};

struct SerialStream {
    uint32_t baudCode;
    char path[kPathSize];
    int fd;
    termios saved;
    bool haveSaved; // saved holds the settings found at open
    termios current;
    uint16_t check;
};

oErr openPort(SerialStream& s, bool parity, uint32_t dataBits, uint32_t stopBits) {
    s.fd = open(s.path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (s.fd < 0) {
        if (errno == ENOENT) return oErrNotFound;
        if (errno == EACCES) return oErrPermission;
        return oErrIO;
    }
    const int flags = fcntl(s.fd, F_GETFL);
    // O_NONBLOCK serves only the open; clearing it leaves read behaviour to VMIN and VTIME.
    if (flags < 0 || fcntl(s.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return oErrIO;
    if (tcgetattr(s.fd, &s.saved) != 0) return oErrIO;
    s.haveSaved = true;
    termios& t = s.current;
    std::memset(&t, 0, sizeof t);
    // With parity on, IGNPAR drops bytes that arrive with parity errors.
    t.c_iflag = IGNBRK | (parity ? IGNPAR : 0);
    t.c_oflag = 0;
    // dataBits 0 gives CS8 and 1 gives CS7; stopBits 1 sets CSTOPB for two stop bits.
    t.c_cflag =
        CREAD | CLOCAL | (parity ? PARENB : 0) | (dataBits == 0 ? CS8 : CS7) | (stopBits == 1 ? CSTOPB : 0);
    t.c_lflag = 0;
    // Reads return at once with whatever is there.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (cfsetispeed(&t, kBaudRates[s.baudCode]) != 0 || cfsetospeed(&t, kBaudRates[s.baudCode]) != 0 ||
        tcsetattr(s.fd, TCSANOW, &t) != 0 || tcflush(s.fd, TCIOFLUSH) != 0) {
        return oErrIO;
    }
    oTime_MSSleep(kSettlePauseMs);
    uint8_t stale;
    // With VMIN and VTIME both 0, read returns 0 once nothing is left, which ends the drain.
    while (read(s.fd, &stale, 1) == 1) {
    }
    return oErrNone;
}

oErr serialGet(uint8_t* byte, void* reference) {
    auto& s = *static_cast<SerialStream*>(reference);
    const ssize_t n = read(s.fd, byte, 1);
    if (n == 1) return oErrNone;
    // n == 0 is the empty-port answer under VMIN 0, so it reports no byte yet, not an error.
    if (n == 0 || errno == EAGAIN || errno == EINTR) return oErrNotReady;
    return oErrIO;
}

// Reads return at once (no minimum count, no time), so the reader sleeps on the port instead.
oErr serialWait(void* reference, int wakeFd, uint32_t timeoutMs) {
    return oStream_PollDescriptor(static_cast<SerialStream*>(reference)->fd, wakeFd, timeoutMs);
}

oErr serialWrite(const uint8_t* data, uint32_t length, void* reference, oStream*) {
    auto& s = *static_cast<SerialStream*>(reference);
    const ssize_t n = write(s.fd, data, length);
    // A partial write is reported as oErrIO.
    return n == static_cast<ssize_t>(length) ? oErrNone : oErrIO;
}

oErr serialPut(uint8_t byte, void* reference) {
    return serialWrite(&byte, 1, reference, nullptr);
}

oErr serialDelete(void* reference) {
    auto* s = static_cast<SerialStream*>(reference);
    if (s == nullptr || s->check != kSerialCheck) return oErrParam;
    oErr result = oErrNone;
    if (s->fd >= 0) {
        if (s->haveSaved) tcsetattr(s->fd, TCSANOW, &s->saved);
        if (close(s->fd) != 0) result = oErrIO;
    }
    s->check = 0;
    delete s;
    return result;
}

} // namespace

oErr oStream_CreateSerial(const char* devicePath, uint32_t baudCode, bool parity, uint32_t dataBits,
                          uint32_t stopBits, oStream** stream) {
    if (stream == nullptr) return oErrResource;
    *stream = nullptr;
    if (devicePath == nullptr || baudCode >= oSERIAL_BAUD_CODES || dataBits > 1 || stopBits > 1 ||
        std::strlen(devicePath) >= kPathSize) {
        return oErrResource;
    }
    // Value-initialised, so haveSaved starts false and serialDelete restores nothing for a port
    // never opened.
    auto* s = new (std::nothrow) SerialStream{};
    if (s == nullptr) return oErrResource;
    s->baudCode = baudCode;
    // Fits because the length was checked against kPathSize above.
    std::strcpy(s->path, devicePath);
    s->fd = -1;
    s->check = kSerialCheck;
    oStream* made = oStream_Create(serialGet, serialPut, serialWrite, serialDelete, s);
    if (made == nullptr) {
        // fd is still -1 here, so serialDelete only frees the record.
        serialDelete(s);
        return oErrResource;
    }
    const oErr opened = openPort(*s, parity, dataBits, stopBits);
    if (opened != oErrNone) {
        oStream_Destroy(&made);
        return opened;
    }
    made->wait = serialWait;
    *stream = made;
    return oErrNone;
}
