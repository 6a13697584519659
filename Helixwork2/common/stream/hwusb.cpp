#include "stream/hwusb.h"

#include "support/oDefs.h"

#include <libusb.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kKernelNodeFormat = "/dev/helixwork.%08X";
constexpr int kKernelWriteAttempts = 1000;
constexpr size_t kSerialBufferSize = 50;

std::mutex gContextMutex;
libusb_context* _libusbContext = nullptr;

void kernelNodePath(char (&path)[64], const char* serialText) {
    std::snprintf(path, sizeof path, "/dev/helixwork.%s", serialText);
}

void resetEndpoints(hwusb& t) {
    t.interfaceNumber = 0;
    t.outEndpoint = 0;
    t.inEndpoint = 0;
    t.outIsInterrupt = false;
    t.inIsInterrupt = false;
}

// The vendor interface's endpoints in the first configuration; false unless both an IN and an OUT
// endpoint were found.
bool findEndpoints(hwusb& t, libusb_device* device) {
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_config_descriptor(device, 0, &config) != 0 || config == nullptr) return false;
    bool haveIn = false, haveOut = false;
    for (uint8_t i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& interface = config->interface[i];
        for (int a = 0; a < interface.num_altsetting; ++a) {
            const libusb_interface_descriptor& alt = interface.altsetting[a];
            if (alt.bInterfaceClass != hwusbInterfaceClass ||
                alt.bInterfaceSubClass != hwusbInterfaceSubclass ||
                alt.bInterfaceProtocol != hwusbInterfaceProtocol) {
                continue;
            }
            t.interfaceNumber = alt.bInterfaceNumber;
            for (uint8_t e = 0; e < alt.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& ep = alt.endpoint[e];
                // Bit 1 of the attributes: bulk (2) or interrupt (3).
                if ((ep.bmAttributes & 0x02) == 0) continue;
                const bool interrupt = (ep.bmAttributes & 0x03) == LIBUSB_TRANSFER_TYPE_INTERRUPT;
                if ((ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0) {
                    t.inEndpoint = ep.bEndpointAddress;
                    t.inIsInterrupt = interrupt;
                    haveIn = true;
                } else {
                    t.outEndpoint = ep.bEndpointAddress;
                    t.outIsInterrupt = interrupt;
                    haveOut = true;
                }
            }
        }
    }
    libusb_free_config_descriptor(config);
    return haveIn && haveOut;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Serial numbers are hexadecimal digits, and devices write them in either case: "0000abcd" is the
// device that discovery reports as 0x0000ABCD.
bool sameSerial(const char* deviceText, const char* wanted) {
    if (*wanted == '\0') return false;
    for (; *deviceText != '\0' && *wanted != '\0'; ++deviceText, ++wanted) {
        const int a = hexValue(*deviceText);
        if (a < 0 || a != hexValue(*wanted)) return false;
    }
    return *deviceText == '\0' && *wanted == '\0';
}

oErr claimResult(int rc) {
    switch (rc) {
    case LIBUSB_ERROR_BUSY:
    case LIBUSB_ERROR_NO_DEVICE:
        return oErrBusy;
    case LIBUSB_ERROR_ACCESS:
        return oErrPermission;
    default:
        return oErrUnknown;
    }
}

// The serial number string that the kernel read from the device when it was attached, as Linux shows
// it in sysfs ("/sys/bus/usb/devices/<bus>-<port>.<port>.../serial"); empty when there is none.
std::string kernelSerialText(libusb_device* device) {
    uint8_t ports[8];
    const int depth = libusb_get_port_numbers(device, ports, sizeof ports);
    if (depth <= 0) return {};
    std::string path = "/sys/bus/usb/devices/" + std::to_string(libusb_get_bus_number(device)) + "-";
    for (int i = 0; i < depth; ++i)
        path += (i > 0 ? "." : "") + std::to_string(ports[i]);
    path += "/serial";
    char text[kSerialBufferSize] = {};
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    const ssize_t length = read(fd, text, sizeof text - 1);
    close(fd);
    if (length <= 0) return {};
    std::string serial(text, static_cast<size_t>(length));
    while (!serial.empty() && (serial.back() == '\n' || serial.back() == '\r'))
        serial.pop_back();
    return serial;
}

// The order in which the maker's devices are tried: the one whose serial number the kernel already
// knows to be the wanted one first, so that a connect opens one device instead of every one before it
// (each open reads a string descriptor over the bus). The string descriptor decides all the same.
std::vector<libusb_device*> openOrder(libusb_device** devices, ssize_t count, const char* serialText) {
    std::vector<libusb_device*> order(devices, devices + count);
    std::stable_partition(order.begin(), order.end(), [&](libusb_device* device) {
        libusb_device_descriptor descriptor{};
        return libusb_get_device_descriptor(device, &descriptor) == 0 &&
               is_helixwork_device(descriptor.idVendor, descriptor.idProduct) &&
               sameSerial(kernelSerialText(device).c_str(), serialText);
    });
    return order;
}

oErr libusbOpen(hwusb& t, const char* serialText) {
    if (t.mode != hwusbModeLibusb) return oErrMode;
    libusb_device** devices = nullptr;
    const ssize_t count = libusb_get_device_list(t.context, &devices);
    if (count < 0) return oErrNotFound;
    oErr result = oErrNotFound;
    for (libusb_device* device : openOrder(devices, count, serialText)) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(device, &descriptor) != 0) continue;
        if (!is_helixwork_device(descriptor.idVendor, descriptor.idProduct)) continue;
        libusb_device_handle* handle = nullptr;
        if (libusb_open(device, &handle) != 0) continue;
        unsigned char serial[kSerialBufferSize] = {};
        const int length = descriptor.iSerialNumber == 0
                               ? -1
                               : libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, serial,
                                                                    sizeof serial - 1);
        if (length < 0 || !sameSerial(reinterpret_cast<char*>(serial), serialText)) {
            libusb_close(handle);
            continue;
        }
        std::snprintf(t.serialText, sizeof t.serialText, "%s", serialText);
        t.handle = handle;
        t.state = hwusbStateOpening;
        if (!findEndpoints(t, device)) {
            result = oErrConfiguration;
        } else {
            const int claimed = libusb_claim_interface(handle, t.interfaceNumber);
            result = claimed == 0 ? oErrNone : claimResult(claimed);
        }
        if (result == oErrNone) {
            t.state = hwusbStateOpen;
        } else {
            t.state = hwusbStateClosed;
            libusb_close(handle);
            t.handle = nullptr;
            resetEndpoints(t);
        }
        break;
    }
    libusb_free_device_list(devices, 1);
    return result;
}

oErr stateError(int state) {
    if (state == hwusbStateClosed) return oErrConnection;
    if (state == hwusbStateCreated || state == hwusbStateOpening) return oErrNotReady;
    return oErrIO;
}

int outTransfer(hwusb& t, uint8_t* data, int length, int* transferred) {
    return t.outIsInterrupt ? libusb_interrupt_transfer(t.handle, t.outEndpoint, data, length, transferred,
                                                        hwusbWriteTimeoutMs)
                            : libusb_bulk_transfer(t.handle, t.outEndpoint, data, length, transferred,
                                                   hwusbWriteTimeoutMs);
}

// --- the IN transfer ---------------------------------------------------------------------------------
//
// The reader's IN transfer is asynchronous, so that its wait can end early: a link's reader that sits
// in a read must hear at once that it is to stop or to sync, not when the read times out a second later.
// The wait runs libusb's events itself, along with the wake-up descriptor, and takes turns with the
// writer's transfers on the same context as libusb's event lock asks.

// A wait for a transfer that libusb would have ended by its own time-out ends this much later at most.
constexpr uint64_t kInTransferGraceMs = 1000;

uint64_t nowMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

bool readable(int fd) {
    if (fd < 0) return false;
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

void drainDescriptor(int fd) {
    uint64_t count;
    while (read(fd, &count, sizeof count) == sizeof count) {
    }
}

void LIBUSB_CALL inTransferDone(libusb_transfer* transfer) {
    static_cast<hwusb*>(transfer->user_data)->inDone.store(true, std::memory_order_release);
}

// Handles the context's events once, as the event handler: waits up to timeoutMs for any of libusb's
// descriptors or wakeFd. True when wakeFd became readable. The caller holds the event lock.
bool handleEventsOnce(libusb_context* context, int wakeFd, uint64_t timeoutMs) {
    std::vector<pollfd> watched;
    const libusb_pollfd** fds = libusb_get_pollfds(context);
    for (const libusb_pollfd** fd = fds; fd && *fd; ++fd)
        watched.push_back({(*fd)->fd, (*fd)->events, 0});
    libusb_free_pollfds(fds);
    if (wakeFd >= 0) watched.push_back({wakeFd, POLLIN, 0});
    uint64_t limit = timeoutMs;
    timeval next{};
    // Without a timer descriptor of its own, libusb's time-outs are due at a time it tells.
    if (!libusb_pollfds_handle_timeouts(context) && libusb_get_next_timeout(context, &next) == 1)
        limit = std::min<uint64_t>(limit, static_cast<uint64_t>(next.tv_sec) * 1000 +
                                              (static_cast<uint64_t>(next.tv_usec) + 999) / 1000);
    const int ready = poll(watched.data(), watched.size(), static_cast<int>(std::min<uint64_t>(limit, 1000)));
    const bool woken = ready > 0 && wakeFd >= 0 && (watched.back().revents & POLLIN) != 0;
    timeval zero{0, 0};
    libusb_handle_events_locked(context, &zero);
    return woken;
}

// Waits until the IN transfer is done, wakeFd becomes readable or the deadline passes; true when done.
bool awaitInTransfer(hwusb& t, int wakeFd, uint64_t deadlineMs) {
    for (;;) {
        if (t.inDone.load(std::memory_order_acquire)) return true;
        const uint64_t now = nowMs();
        if (now >= deadlineMs) return false;
        bool woken = false;
        if (libusb_try_lock_events(t.context) == 0) {
            // The event handler: nobody else runs libusb's events meanwhile.
            if (!t.inDone.load(std::memory_order_acquire) && libusb_event_handling_ok(t.context))
                woken = handleEventsOnce(t.context, wakeFd, deadlineMs - now);
            libusb_unlock_events(t.context);
        } else {
            // Another thread (the writer, in a transfer of its own) runs them: the callback may come from
            // there. Its wait does not watch wakeFd, so that is looked at between short waits.
            libusb_lock_event_waiters(t.context);
            if (!t.inDone.load(std::memory_order_acquire) && libusb_event_handler_active(t.context)) {
                timeval slice{0, 10 * 1000};
                libusb_wait_for_event(t.context, &slice);
            }
            libusb_unlock_event_waiters(t.context);
            woken = readable(wakeFd);
        }
        if (woken && !t.inDone.load(std::memory_order_acquire)) {
            drainDescriptor(wakeFd);
            return false;
        }
    }
}

// Starts the IN transfer into the receive buffer: 0, or the libusb error of the submission.
int submitInTransfer(hwusb& t) {
    if (t.inTransfer == nullptr && (t.inTransfer = libusb_alloc_transfer(0)) == nullptr)
        return LIBUSB_ERROR_NO_MEM;
    if (t.inIsInterrupt)
        libusb_fill_interrupt_transfer(t.inTransfer, t.handle, t.inEndpoint, t.receive, hwusbReceiveSize,
                                       inTransferDone, &t, hwusbReadTimeoutMs);
    else
        libusb_fill_bulk_transfer(t.inTransfer, t.handle, t.inEndpoint, t.receive, hwusbReceiveSize,
                                  inTransferDone, &t, hwusbReadTimeoutMs);
    t.inDone.store(false, std::memory_order_relaxed);
    const int rc = libusb_submit_transfer(t.inTransfer);
    t.inFlight = rc == 0;
    return rc;
}

// The result of a finished IN transfer as a synchronous transfer would report it.
int finishedInTransfer(hwusb& t, int* transferred) {
    t.inFlight = false;
    *transferred = t.inTransfer->actual_length;
    switch (t.inTransfer->status) {
    case LIBUSB_TRANSFER_COMPLETED:
        return 0;
    case LIBUSB_TRANSFER_TIMED_OUT:
        return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_STALL:
        return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_NO_DEVICE:
        return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_OVERFLOW:
        return LIBUSB_ERROR_OVERFLOW;
    default:
        return LIBUSB_ERROR_IO;
    }
}

// Cancels an IN transfer still in flight and waits (bounded) for libusb to hand it back, so that neither
// the handle nor the buffer goes while libusb may still write to them.
void endInTransfer(hwusb& t) {
    if (t.inFlight) {
        libusb_cancel_transfer(t.inTransfer);
        if (awaitInTransfer(t, -1, nowMs() + hwusbReadTimeoutMs + kInTransferGraceMs)) {
            t.inFlight = false;
        } else {
            t.inTransfer = nullptr; // libusb still holds it: leaked rather than freed under its feet
            t.inFlight = false;
        }
    }
    if (t.inTransfer != nullptr) libusb_free_transfer(t.inTransfer);
    t.inTransfer = nullptr;
}

oErr libusbWrite(hwusb& t, const uint8_t* bytes, uint32_t length) {
    if (t.mode != hwusbModeLibusb) return oErrMode;
    if (t.state != hwusbStateOpen) return stateError(t.state);
    uint32_t sent = 0;
    uint32_t attempts = 0;
    bool failedBefore = false;
    while (sent < length && attempts < hwusbMaxWriteAttempts) {
        attempts++;
        uint8_t chunk[hwusbChunkSize] = {};
        const uint32_t size = length - sent < hwusbChunkSize ? length - sent : hwusbChunkSize;
        std::memcpy(chunk, bytes + sent, size);
        int transferred = 0;
        const int rc = outTransfer(t, chunk, static_cast<int>(size), &transferred);
        // Whatever the device took is sent, failure or not: only the rest may go out again, or the device
        // would see bytes twice.
        if (transferred > 0) sent += std::min(static_cast<uint32_t>(transferred), size);
        if (rc == 0) {
            failedBefore = false;
            continue;
        }
        if (rc == LIBUSB_ERROR_PIPE) {
            if (libusb_clear_halt(t.handle, t.outEndpoint) != 0) {
                t.state = hwusbStateFailed;
                break;
            }
        } else if (rc == LIBUSB_ERROR_NO_DEVICE || (rc != LIBUSB_ERROR_TIMEOUT && failedBefore)) {
            // Gone, or the same failure twice in a row: the transport is broken.
            t.state = hwusbStateFailed;
            break;
        } else if (rc != LIBUSB_ERROR_TIMEOUT) {
            failedBefore = true;
        }
    }
    if (sent == length) return oErrNone;
    return t.state == hwusbStateFailed ? oErrIO : oErrWrite;
}

oErr libusbGet(hwusb& t, uint8_t* byte, int wakeFd) {
    if (t.mode != hwusbModeLibusb) return oErrMode;
    if (t.receiveCount == 0) {
        if (!t.inFlight) {
            if (t.state != hwusbStateOpen) return stateError(t.state);
            if (const int submitted = submitInTransfer(t); submitted != 0) {
                t.state = hwusbStateFailed;
                return oErrIO;
            }
        }
        if (!awaitInTransfer(t, wakeFd, nowMs() + hwusbReadTimeoutMs + kInTransferGraceMs)) return oErrNotReady;
        int transferred = 0;
        const int rc = finishedInTransfer(t, &transferred);
        if (rc == LIBUSB_ERROR_PIPE) {
            libusb_clear_halt(t.handle, t.inEndpoint);
            return oErrNotReady;
        }
        if (rc != 0 && rc != LIBUSB_ERROR_TIMEOUT) {
            t.state = hwusbStateFailed;
            return oErrIO;
        }
        // A time-out that brought some bytes keeps them.
        if (transferred <= 0) return oErrNotReady;
        t.receivePosition = 0;
        t.receiveCount = static_cast<uint32_t>(transferred);
    }
    *byte = t.receive[t.receivePosition++];
    t.receiveCount--;
    return oErrNone;
}

oErr libusbClose(hwusb& t) {
    if (t.mode != hwusbModeLibusb || t.handle == nullptr) return oErrMode;
    endInTransfer(t);
    const int released = libusb_release_interface(t.handle, t.interfaceNumber);
    if (released != 0) {
        std::printf("error release %d\n", released);
        std::fflush(stdout);
    }
    libusb_close(t.handle);
    t.handle = nullptr;
    t.state = hwusbStateClosed;
    resetEndpoints(t);
    return oErrNone;
}

oErr kernelOpen(hwusb& t, const char* serialText) {
    if (t.mode != hwusbModeKernel) return oErrMode;
    std::snprintf(t.serialText, sizeof t.serialText, "%s", serialText);
    char path[64];
    kernelNodePath(path, t.serialText);
    // Non-blocking, so that a read with nothing to deliver returns at once.
    t.fd = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (t.fd < 0) return errno == EBUSY ? oErrBusy : oErrIO;
    t.state = hwusbStateOpen;
    return oErrNone;
}

oErr kernelWrite(hwusb& t, const uint8_t* bytes, uint32_t length) {
    if (t.fd < 0) return oErrMode;
    uint32_t sent = 0;
    for (int attempt = 0; sent < length && attempt < kKernelWriteAttempts; ++attempt) {
        const ssize_t n = write(t.fd, bytes + sent, length - sent);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return oErrIO;
        }
        sent += static_cast<uint32_t>(n);
    }
    return sent == length ? oErrNone : oErrIO;
}

oErr kernelGet(hwusb& t, uint8_t* byte) {
    if (t.fd < 0) return oErrMode;
    const ssize_t n = read(t.fd, byte, 1);
    if (n == 1) return oErrNone;
    if (n == 0 || errno == EAGAIN || errno == EINTR || errno == EFAULT) return oErrNotReady;
    return oErrIO;
}

oErr kernelClose(hwusb& t) {
    if (t.fd < 0) return oErrNone;
    // The descriptor is released even when close reports an error: closing it again later (the
    // transport's destroy) could close a descriptor that another thread has opened since.
    const int closed = close(t.fd);
    t.fd = -1;
    if (closed != 0) return oErrCancel;
    t.state = hwusbStateClosed;
    return oErrNone;
}

} // namespace

bool is_helixwork_device(uint16_t vendorId, uint16_t productId) {
    return vendorId == oHELIXWORK_USB_VENDOR_ID && (productId & 0x8000) == 0;
}

bool hwusb_is_kernel_driver_installed(uint32_t serialNumber) {
    char path[64];
    std::snprintf(path, sizeof path, kKernelNodeFormat, serialNumber);
    struct stat info {};
    return stat(path, &info) == 0 && !S_ISDIR(info.st_mode);
}

hwusb* hwusb_create_usb(bool useLibusb) {
    auto* t = new (std::nothrow) hwusb{};
    if (t == nullptr) return nullptr;
    t->mode = useLibusb ? hwusbModeLibusb : hwusbModeKernel;
    t->fd = -1;
    t->state = hwusbStateCreated;
    if (useLibusb) {
        std::lock_guard lock(gContextMutex);
        if (_libusbContext != nullptr) {
            t->context = _libusbContext;
        } else if (libusb_init(&t->context) == 0) {
            t->ownsContext = true;
        } else {
            delete t;
            return nullptr;
        }
    }
    return t;
}

oErr hwusb_open_helixwork_device(hwusb* transport, const char* serialText) {
    if (transport == nullptr || serialText == nullptr) return oErrParam;
    return transport->mode == hwusbModeLibusb ? libusbOpen(*transport, serialText)
                                              : kernelOpen(*transport, serialText);
}

oErr hwusb_write_to_device(hwusb* transport, const uint8_t* bytes, uint32_t length) {
    if (transport == nullptr || (bytes == nullptr && length != 0)) return oErrParam;
    return transport->mode == hwusbModeLibusb ? libusbWrite(*transport, bytes, length)
                                              : kernelWrite(*transport, bytes, length);
}

oErr hwusb_get_from_device(hwusb* transport, uint8_t* byte) {
    return hwusb_get_from_device_or_wake(transport, byte, -1);
}

oErr hwusb_get_from_device_or_wake(hwusb* transport, uint8_t* byte, int wakeFd) {
    if (transport == nullptr || byte == nullptr) return oErrParam;
    return transport->mode == hwusbModeLibusb ? libusbGet(*transport, byte, wakeFd)
                                              : kernelGet(*transport, byte);
}

oErr hwusb_close_helixwork_device(hwusb* transport) {
    if (transport == nullptr) return oErrParam;
    return transport->mode == hwusbModeLibusb ? libusbClose(*transport) : kernelClose(*transport);
}

oErr hwusb_destroy(hwusb** transport) {
    if (transport == nullptr || *transport == nullptr) return oErrParam;
    hwusb* t = *transport;
    if (t->handle != nullptr) libusbClose(*t);
    if (t->inTransfer != nullptr) libusb_free_transfer(t->inTransfer);
    if (t->fd >= 0) kernelClose(*t);
    if (t->ownsContext) libusb_exit(t->context);
    delete t;
    *transport = nullptr;
    return oErrNone;
}

int Helixwork_libusb_init() {
    std::lock_guard lock(gContextMutex);
    if (_libusbContext != nullptr) return LIBUSB_SUCCESS;
    return libusb_init(&_libusbContext);
}

void Helixwork_libusb_exit() {
    std::lock_guard lock(gContextMutex);
    if (_libusbContext != nullptr) libusb_exit(_libusbContext);
    _libusbContext = nullptr;
}

libusb_context* Helixwork_libusb_context() {
    std::lock_guard lock(gContextMutex);
    return _libusbContext;
}
