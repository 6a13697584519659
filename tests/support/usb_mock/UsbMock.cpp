#include "UsbMock.h"

#include <umockdev.h>

// Must come before usbdevice_fs.h, which uses its macros without including it.
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sys/un.h>

namespace helix::usbmock {

namespace {

// umockdev makes each testbed in a fresh folder below the temporary folder and answers each faked node on a
// socket there (<temporary folder>/umockdev.XXXXXX/ioctl/dev/bus/usb/001/002), whose path holds at most
// 107 characters. GLib reads TMPDIR once, at its first use: a TMPDIR too long for those sockets is
// replaced with /tmp before anything runs.
[[maybe_unused]] const bool gTemporaryFolderFitsSockets = [] {
    constexpr size_t kBelowTemporaryFolder = sizeof("/umockdev.XXXXXX/ioctl/dev/bus/usb/001/002") - 1;
    const char* folder = std::getenv("TMPDIR");
    if (folder == nullptr || std::strlen(folder) + kBelowTemporaryFolder < sizeof(sockaddr_un{}.sun_path))
        return true;
    std::fprintf(stderr,
                 "TMPDIR is too long for the faked USB devices' sockets: their testbeds go to /tmp\n");
    ::setenv("TMPDIR", "/tmp", 1);
    return false;
}();

// Held while a request is answered and while the test thread sets a device up or tears it down. Being
// static, it exists before any testbed thread, so it also shows ThreadSanitizer the hand-overs that
// happen inside uninstrumented GLib code.
std::mutex gHandlerMutex;

constexpr uint8_t kStringManufacturer = 1;
constexpr uint8_t kStringProduct = 2;
constexpr uint8_t kStringSerial = 3;

constexpr uint8_t kGetDescriptor = 0x06;
constexpr uint8_t kDescriptorDevice = 0x01;
constexpr uint8_t kDescriptorConfiguration = 0x02;
constexpr uint8_t kDescriptorString = 0x03;
constexpr uint8_t kDescriptorBos = 0x0F;

void put16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value & 0xFF));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

uint8_t interfaceCount(const DeviceSpec& spec) {
    std::vector<uint8_t> numbers;
    for (const auto& i : spec.interfaces) {
        if (std::find(numbers.begin(), numbers.end(), i.number) == numbers.end()) numbers.push_back(i.number);
    }
    return static_cast<uint8_t>(numbers.size());
}

std::vector<uint8_t> stringDescriptor(const std::string& text) {
    std::vector<uint8_t> out{static_cast<uint8_t>(2 + 2 * text.size()), kDescriptorString};
    for (char c : text)
        put16(out, static_cast<uint8_t>(c));
    return out;
}

const std::string* stringOf(const DeviceSpec& spec, uint8_t index) {
    const std::string* text = nullptr;
    if (index == kStringManufacturer) text = &spec.manufacturer;
    if (index == kStringProduct) text = &spec.product;
    if (index == kStringSerial) text = &spec.serialNumber;
    return text != nullptr && !text->empty() ? text : nullptr;
}

std::string text(const char* format, int value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

} // namespace

DeviceSpec hubSpec(uint16_t vendorId, uint16_t productId, uint8_t ports, const std::string& speed) {
    DeviceSpec spec;
    spec.vendorId = vendorId;
    spec.productId = productId;
    spec.deviceClass = 0x09;
    spec.product = "Hub with " + std::to_string(ports) + " ports";
    spec.speed = speed;
    spec.interfaces.push_back(InterfaceSpec{0, 0, 0x09, 0, 0, {EndpointSpec{0x81, 0x03, 1, 12}}});
    return spec;
}

std::vector<uint8_t> deviceDescriptor(const DeviceSpec& spec) {
    std::vector<uint8_t> d{18, kDescriptorDevice};
    put16(d, spec.bcdUSB);
    d.push_back(spec.deviceClass);
    d.push_back(spec.deviceSubclass);
    d.push_back(spec.deviceProtocol);
    d.push_back(spec.maxPacketSize0);
    put16(d, spec.vendorId);
    put16(d, spec.productId);
    put16(d, spec.bcdDevice);
    d.push_back(spec.manufacturer.empty() ? 0 : kStringManufacturer);
    d.push_back(spec.product.empty() ? 0 : kStringProduct);
    d.push_back(spec.serialNumber.empty() ? 0 : kStringSerial);
    d.push_back(1); // one configuration
    return d;
}

std::vector<uint8_t> configurationDescriptor(const DeviceSpec& spec) {
    std::vector<uint8_t> body;
    for (const auto& i : spec.interfaces) {
        body.insert(body.end(), {9, 0x04, i.number, i.alternate, static_cast<uint8_t>(i.endpoints.size()),
                                 i.interfaceClass, i.subclass, i.protocol, 0});
        for (const auto& e : i.endpoints) {
            body.insert(body.end(), {7, 0x05, e.address, e.attributes});
            put16(body, e.maxPacketSize);
            body.push_back(e.interval);
        }
    }
    std::vector<uint8_t> c{9, kDescriptorConfiguration};
    put16(c, static_cast<uint16_t>(9 + body.size()));
    c.push_back(interfaceCount(spec));
    c.push_back(1); // bConfigurationValue
    c.push_back(0);
    c.push_back(static_cast<uint8_t>(0x80 | (spec.selfPowered ? 0x40 : 0)));
    c.push_back(spec.maxPowerUnits);
    c.insert(c.end(), body.begin(), body.end());
    return c;
}

// ---- DeviceHandler -------------------------------------------------------------------------------

ControlResult DeviceHandler::control(const SetupPacket& setup, const std::vector<uint8_t>&) {
    if (spec == nullptr) return {{}, -EPIPE};
    if (setup.requestType == 0x80 && setup.request == kGetDescriptor) {
        const uint8_t type = static_cast<uint8_t>(setup.value >> 8);
        const uint8_t index = static_cast<uint8_t>(setup.value & 0xFF);
        switch (type) {
        case kDescriptorDevice:
            return {deviceDescriptor(*spec), 0};
        case kDescriptorConfiguration:
            return {configurationDescriptor(*spec), 0};
        case kDescriptorString:
            if (index == 0) return {{4, kDescriptorString, 0x09, 0x04}, 0}; // English (US)
            if (const std::string* s = stringOf(*spec, index)) return {stringDescriptor(*s), 0};
            return {{}, -EPIPE};
        case kDescriptorBos:
            if (!spec->bos.empty()) return {spec->bos, 0};
            return {{}, -EPIPE};
        default:
            return {{}, -EPIPE};
        }
    }
    // Standard requests without a data stage (SET_CONFIGURATION, SET_INTERFACE, CLEAR_FEATURE...).
    if ((setup.requestType & 0x60) == 0 && setup.length == 0) return {{}, 0};
    return {{}, -EPIPE};
}

bool DeviceHandler::outReady(uint8_t) {
    return true;
}
OutResult DeviceHandler::bulkOut(uint8_t, const std::vector<uint8_t>& data) {
    return {data.size(), 0};
}
std::optional<InResult> DeviceHandler::bulkIn(uint8_t, size_t) {
    return std::nullopt;
}
int DeviceHandler::claimInterface(unsigned) {
    return 0;
}
int DeviceHandler::releaseInterface(unsigned) {
    return 0;
}
int DeviceHandler::clearHalt(uint8_t) {
    return 0;
}

// ---- BulkPipe ------------------------------------------------------------------------------------

void BulkPipe::send(const std::vector<uint8_t>& bytes) {
    std::lock_guard lock(mutex_);
    toHost_.insert(toHost_.end(), bytes.begin(), bytes.end());
}

std::vector<uint8_t> BulkPipe::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::vector<size_t> BulkPipe::outTransferSizes() const {
    std::lock_guard lock(mutex_);
    return outSizes_;
}

size_t BulkPipe::inTransferCount() const {
    std::lock_guard lock(mutex_);
    return inTransfers_;
}

size_t BulkPipe::clearHaltCount() const {
    std::lock_guard lock(mutex_);
    return clearHalts_;
}

void BulkPipe::failNextOut(size_t accept, int status) {
    std::lock_guard lock(mutex_);
    outFault_ = OutResult{accept, status};
}

void BulkPipe::failNextIn(int status) {
    std::lock_guard lock(mutex_);
    inFault_ = status;
}

void BulkPipe::failClaim(int error) {
    std::lock_guard lock(mutex_);
    claimError_ = error;
}

void BulkPipe::failClearHalt(int error) {
    std::lock_guard lock(mutex_);
    clearHaltError_ = error;
}

void BulkPipe::holdOut(bool hold) {
    std::lock_guard lock(mutex_);
    holdOut_ = hold;
}

bool BulkPipe::outReady(uint8_t) {
    std::lock_guard lock(mutex_);
    return !holdOut_;
}

OutResult BulkPipe::bulkOut(uint8_t, const std::vector<uint8_t>& data) {
    std::lock_guard lock(mutex_);
    outSizes_.push_back(data.size());
    OutResult result{data.size(), 0};
    if (outFault_) {
        result = {std::min(outFault_->accepted, data.size()), outFault_->status};
        outFault_.reset();
    }
    received_.insert(received_.end(), data.begin(),
                     data.begin() + static_cast<std::ptrdiff_t>(result.accepted));
    return result;
}

std::optional<InResult> BulkPipe::bulkIn(uint8_t, size_t maxLength) {
    std::lock_guard lock(mutex_);
    if (inFault_) {
        const int status = *inFault_;
        inFault_.reset();
        inTransfers_++;
        return InResult{{}, status};
    }
    if (toHost_.empty()) return std::nullopt;
    const size_t n = std::min(maxLength, toHost_.size());
    InResult result{{toHost_.begin(), toHost_.begin() + static_cast<std::ptrdiff_t>(n)}, 0};
    toHost_.erase(toHost_.begin(), toHost_.begin() + static_cast<std::ptrdiff_t>(n));
    inTransfers_++;
    return result;
}

int BulkPipe::claimInterface(unsigned) {
    std::lock_guard lock(mutex_);
    return claimError_;
}

int BulkPipe::clearHalt(uint8_t) {
    std::lock_guard lock(mutex_);
    clearHalts_++;
    return clearHaltError_;
}

// ---- usbfs emulation -------------------------------------------------------------------------------

// Answers the usbfs ioctls of one device node, on the testbed's thread. Owned by its umockdev handler
// object, which the host's open clients keep alive: a device unplugged while the host has it open must
// still answer (ENODEV) until the host closes it.
struct MockDevice::Ioctl {
    struct Urb {
        UMockdevIoctlData* urb;    // owned reference
        UMockdevIoctlData* buffer; // owned reference, may be null
    };
    struct ClientUrbs {
        std::deque<Urb> waiting;  // transfers the device has no answer for yet
        std::deque<Urb> finished; // ready to be reaped
    };

    std::shared_ptr<DeviceHandler> handler; // null once the device is unplugged
    UMockdevIoctlBase* base = nullptr;      // not owned: it owns this
    std::map<UMockdevIoctlClient*, ClientUrbs> clients;

    static usbdevfs_urb& urbOf(const Urb& u) { return *reinterpret_cast<usbdevfs_urb*>(u.urb->data); }

    static void release(Urb& u) {
        if (u.buffer != nullptr) g_object_unref(u.buffer);
        g_object_unref(u.urb);
    }

    void finish(Urb& u, int status, int actualLength) {
        usbdevfs_urb& urb = urbOf(u);
        urb.status = status;
        urb.actual_length = actualLength;
    }

    // Asks the handler about a bulk or interrupt transfer; true when it is finished.
    bool tryTransfer(Urb& u) {
        usbdevfs_urb& urb = urbOf(u);
        const size_t length = static_cast<size_t>(urb.buffer_length);
        if ((urb.endpoint & 0x80) != 0) {
            const auto result = handler->bulkIn(urb.endpoint, length);
            if (!result) return false;
            const size_t n = std::min(result->data.size(), length);
            if (n > 0) std::memcpy(u.buffer->data, result->data.data(), n);
            finish(u, result->status, static_cast<int>(n));
            return true;
        }
        if (!handler->outReady(urb.endpoint)) return false;
        const std::vector<uint8_t> data(u.buffer != nullptr ? u.buffer->data : nullptr,
                                        u.buffer != nullptr ? u.buffer->data + length : nullptr);
        const OutResult result = handler->bulkOut(urb.endpoint, data);
        finish(u, result.status, static_cast<int>(std::min(result.accepted, data.size())));
        return true;
    }

    void runControl(Urb& u) {
        usbdevfs_urb& urb = urbOf(u);
        if (u.buffer == nullptr || urb.buffer_length < 8) {
            finish(u, -EINVAL, 0);
            return;
        }
        const uint8_t* b = u.buffer->data;
        const SetupPacket setup{b[0], b[1], static_cast<uint16_t>(b[2] | b[3] << 8),
                                static_cast<uint16_t>(b[4] | b[5] << 8),
                                static_cast<uint16_t>(b[6] | b[7] << 8)};
        const size_t room = std::min<size_t>(setup.length, static_cast<size_t>(urb.buffer_length - 8));
        std::vector<uint8_t> outData;
        if ((setup.requestType & 0x80) == 0) outData.assign(b + 8, b + 8 + room);
        const ControlResult result = handler->control(setup, outData);
        if (result.status != 0) {
            finish(u, result.status, 0);
        } else if ((setup.requestType & 0x80) != 0) {
            const size_t n = std::min(room, result.data.size());
            if (n > 0) std::memcpy(u.buffer->data + 8, result.data.data(), n);
            finish(u, 0, static_cast<int>(n));
        } else {
            finish(u, 0, static_cast<int>(room));
        }
    }

    void submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        GError* error = nullptr;
        UMockdevIoctlData* urbData = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
        if (urbData == nullptr) {
            g_clear_error(&error);
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return;
        }
        Urb u{urbData, nullptr};
        usbdevfs_urb& urb = urbOf(u);
        if (urb.buffer_length > 0) {
            u.buffer = umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer),
                                                   static_cast<size_t>(urb.buffer_length), &error);
            if (u.buffer == nullptr) {
                g_clear_error(&error);
                release(u);
                umockdev_ioctl_client_complete(client, -1, EFAULT);
                return;
            }
        }
        ClientUrbs& lists = clients[client];
        switch (urb.type) {
        case USBDEVFS_URB_TYPE_CONTROL:
            runControl(u);
            lists.finished.push_back(u);
            break;
        case USBDEVFS_URB_TYPE_BULK:
        case USBDEVFS_URB_TYPE_INTERRUPT:
            if (tryTransfer(u)) {
                lists.finished.push_back(u);
            } else {
                lists.waiting.push_back(u);
            }
            break;
        default:
            release(u);
            umockdev_ioctl_client_complete(client, -1, EINVAL);
            return;
        }
        umockdev_ioctl_client_complete(client, 0, 0);
    }

    // The device is gone, as on a real unplug: pending transfers end with -ESHUTDOWN and can still be
    // reaped; every other request fails with ENODEV. Called with gHandlerMutex held.
    void unplug() {
        for (auto& [client, lists] : clients) {
            for (auto& u : lists.waiting) {
                finish(u, -ESHUTDOWN, 0);
                lists.finished.push_back(u);
            }
            lists.waiting.clear();
        }
        handler.reset();
    }

    void reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        ClientUrbs& lists = clients[client];
        // The host polls while it waits, so a pending transfer gets its chance here.
        for (auto it = lists.waiting.begin(); it != lists.waiting.end();) {
            if (tryTransfer(*it)) {
                lists.finished.push_back(*it);
                it = lists.waiting.erase(it);
            } else {
                ++it;
            }
        }
        if (lists.finished.empty()) {
            umockdev_ioctl_client_complete(client, -1, handler ? EAGAIN : ENODEV);
            return;
        }
        // The argument points at the caller's pointer variable, which receives the finished URB.
        GError* error = nullptr;
        UMockdevIoctlData* target = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &error);
        if (target == nullptr) {
            g_clear_error(&error);
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return;
        }
        Urb u = lists.finished.front();
        lists.finished.pop_front();
        umockdev_ioctl_data_set_ptr(target, 0, u.urb);
        umockdev_ioctl_client_complete(client, 0, 0);
        g_object_unref(target);
        release(u);
    }

    void discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        ClientUrbs& lists = clients[client];
        gulong address = 0;
        std::memcpy(&address, arg->data, std::min(sizeof address, static_cast<size_t>(arg->data_len)));
        for (auto it = lists.waiting.begin(); it != lists.waiting.end(); ++it) {
            if (it->urb->client_addr == address) {
                // A cancelled transfer is reaped with -ENOENT; this is how the host's time-outs end.
                finish(*it, -ENOENT, 0);
                lists.finished.push_back(*it);
                lists.waiting.erase(it);
                umockdev_ioctl_client_complete(client, 0, 0);
                return;
            }
        }
        umockdev_ioctl_client_complete(client, -1, EINVAL);
    }

    // An ioctl with an unsigned int argument passed by pointer.
    static bool readUnsigned(UMockdevIoctlData* arg, unsigned* value) {
        GError* error = nullptr;
        UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), &error);
        if (data == nullptr) {
            g_clear_error(&error);
            return false;
        }
        std::memcpy(value, data->data, sizeof *value);
        g_object_unref(data);
        return true;
    }

    void answerErrno(UMockdevIoctlClient* client, int error) {
        umockdev_ioctl_client_complete(client, error == 0 ? 0 : -1, error);
    }

    gboolean handle(UMockdevIoctlClient* client) {
        std::lock_guard lock(gHandlerMutex);
        const gulong request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        unsigned value = 0;
        if (!handler && request != USBDEVFS_REAPURB && request != USBDEVFS_REAPURBNDELAY) {
            answerErrno(client, ENODEV);
            return TRUE;
        }
        switch (request) {
        case USBDEVFS_SUBMITURB:
            submit(client, arg);
            break;
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY:
            reap(client, arg);
            break;
        case USBDEVFS_DISCARDURB:
            discard(client, arg);
            break;
        case USBDEVFS_GET_CAPABILITIES: {
            GError* error = nullptr;
            UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), &error);
            if (data == nullptr) {
                g_clear_error(&error);
                answerErrno(client, EFAULT);
                break;
            }
            const uint32_t caps = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
            std::memcpy(data->data, &caps, sizeof caps);
            umockdev_ioctl_client_complete(client, 0, 0);
            g_object_unref(data);
            break;
        }
        case USBDEVFS_CLAIMINTERFACE:
            answerErrno(client, readUnsigned(arg, &value) ? handler->claimInterface(value) : EFAULT);
            break;
        case USBDEVFS_RELEASEINTERFACE:
            answerErrno(client, readUnsigned(arg, &value) ? handler->releaseInterface(value) : EFAULT);
            break;
        case USBDEVFS_CLEAR_HALT:
            answerErrno(client,
                        readUnsigned(arg, &value) ? handler->clearHalt(static_cast<uint8_t>(value)) : EFAULT);
            break;
        case USBDEVFS_SETINTERFACE:
        case USBDEVFS_SETCONFIGURATION:
        case USBDEVFS_RESET:
            answerErrno(client, 0);
            break;
        case USBDEVFS_GETDRIVER:
            answerErrno(client, ENODATA);
            break;
        default:
            answerErrno(client, ENOTTY);
            break;
        }
        return TRUE;
    }

    void vanished(UMockdevIoctlClient* client) {
        std::lock_guard lock(gHandlerMutex);
        auto found = clients.find(client);
        if (found == clients.end()) return;
        for (auto& u : found->second.waiting)
            release(u);
        for (auto& u : found->second.finished)
            release(u);
        clients.erase(found);
    }

    static gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        return static_cast<Ioctl*>(self)->handle(client);
    }
    static void onVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        static_cast<Ioctl*>(self)->vanished(client);
    }

    static void destroy(gpointer self) { delete static_cast<Ioctl*>(self); }

    ~Ioctl() {
        std::lock_guard lock(gHandlerMutex);
        for (auto& [client, lists] : clients) {
            for (auto& u : lists.waiting)
                release(u);
            for (auto& u : lists.finished)
                release(u);
        }
    }
};

MockDevice::~MockDevice() {
    // The handler object (and the state it owns) lives on while a host still has the node open.
    if (ioctl_ != nullptr) g_object_unref(ioctl_->base);
}

std::string MockDevice::devNode() const {
    char path[64];
    std::snprintf(path, sizeof path, "/dev/bus/usb/%03d/%03d", bus_, address_);
    return path;
}

std::vector<uint8_t> MockDevice::portPath() const {
    std::vector<uint8_t> ports;
    const auto dash = name_.find('-');
    if (dash == std::string::npos) return ports;
    size_t start = dash + 1;
    while (start <= name_.size()) {
        const auto dot = name_.find('.', start);
        ports.push_back(static_cast<uint8_t>(std::stoi(name_.substr(start, dot - start))));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return ports;
}

// ---- Testbed -------------------------------------------------------------------------------------

struct Testbed::Impl {
    UMockdevTestbed* testbed = nullptr;
    std::vector<std::unique_ptr<MockDevice>> devices;
    std::map<int, int> nextAddress; // per bus
    std::vector<std::string> unpluggedNodes;

    MockDevice& add(const std::string& name, const std::string& parentSysPath, int bus, int address,
                    const DeviceSpec& spec, std::shared_ptr<DeviceHandler> handler) {
        auto device = std::unique_ptr<MockDevice>(new MockDevice);
        device->name_ = name;
        device->bus_ = bus;
        device->address_ = address;
        device->spec_ = spec;
        device->handler_ = handler ? std::move(handler) : std::make_shared<DeviceHandler>();
        device->handler_->spec = &device->spec_;

        char vendor[8], product[8], bcd[8], deviceClass[8], devName[32], busText[8], devText[8];
        std::snprintf(vendor, sizeof vendor, "%04x\n", spec.vendorId);
        std::snprintf(product, sizeof product, "%04x\n", spec.productId);
        std::snprintf(bcd, sizeof bcd, "%04x\n", spec.bcdDevice);
        std::snprintf(deviceClass, sizeof deviceClass, "%02x\n", spec.deviceClass);
        std::snprintf(devName, sizeof devName, "bus/usb/%03d/%03d", bus, address);
        std::snprintf(busText, sizeof busText, "%03d", bus);
        std::snprintf(devText, sizeof devText, "%03d", address);
        const std::string busnum = text("%d\n", bus), devnum = text("%d\n", address);
        const std::string speed = spec.speed + "\n";
        std::vector<std::string> attributes = {"idVendor",
                                               vendor,
                                               "idProduct",
                                               product,
                                               "bcdDevice",
                                               bcd,
                                               "bDeviceClass",
                                               deviceClass,
                                               "busnum",
                                               busnum,
                                               "devnum",
                                               devnum,
                                               "speed",
                                               speed,
                                               "bConfigurationValue",
                                               "1\n",
                                               "bNumConfigurations",
                                               "1\n"};
        if (!spec.manufacturer.empty())
            attributes.insert(attributes.end(), {"manufacturer", spec.manufacturer + "\n"});
        if (!spec.product.empty()) attributes.insert(attributes.end(), {"product", spec.product + "\n"});
        if (!spec.serialNumber.empty())
            attributes.insert(attributes.end(), {"serial", spec.serialNumber + "\n"});
        std::vector<std::string> properties = {"DEVTYPE", "usb_device", "DEVNAME", devName,  "BUSNUM",
                                               busText,   "DEVNUM",     devText,   "DRIVER", "usb"};
        auto toArgv = [](std::vector<std::string>& items) {
            std::vector<gchar*> argv;
            for (auto& s : items)
                argv.push_back(s.data());
            argv.push_back(nullptr);
            return argv;
        };
        // libusb opens the node; the ioctl handler answers what it asks of it. Both exist before the
        // device shows in sysfs, so a host listing the bus meanwhile never opens a node nobody answers.
        gchar* root = umockdev_testbed_get_root_dir(testbed);
        const std::filesystem::path node = std::filesystem::path(root) / device->devNode().substr(1);
        g_free(root);
        std::error_code ignored;
        std::filesystem::create_directories(node.parent_path(), ignored);
        std::ofstream{node};

        std::unique_lock setup(gHandlerMutex);
        auto* ioctl = new MockDevice::Ioctl;
        ioctl->handler = device->handler_;
        ioctl->base = umockdev_ioctl_base_new();
        g_object_set_data_full(G_OBJECT(ioctl->base), "helix-usb-mock-state", ioctl,
                               MockDevice::Ioctl::destroy);
        device->ioctl_ = ioctl;
        g_signal_connect(ioctl->base, "handle-ioctl", G_CALLBACK(MockDevice::Ioctl::onIoctl), ioctl);
        g_signal_connect(ioctl->base, "client-vanished", G_CALLBACK(MockDevice::Ioctl::onVanished), ioctl);
        GError* error = nullptr;
        if (!umockdev_testbed_attach_ioctl(testbed, device->devNode().c_str(), device->ioctl_->base,
                                           &error)) {
            const std::string message = error != nullptr ? error->message : "unknown error";
            g_clear_error(&error);
            throw std::runtime_error("umockdev could not attach to " + device->devNode() + ": " + message);
        }
        setup.unlock();
        auto attributeArgv = toArgv(attributes);
        auto propertyArgv = toArgv(properties);
        gchar* sysPath = umockdev_testbed_add_devicev(testbed, "usb", name.c_str(),
                                                      parentSysPath.empty() ? nullptr : parentSysPath.c_str(),
                                                      attributeArgv.data(), propertyArgv.data());
        if (sysPath == nullptr) throw std::runtime_error("umockdev could not add " + name);
        device->sysPath_ = sysPath;
        g_free(sysPath);

        std::vector<uint8_t> descriptors = deviceDescriptor(spec);
        const std::vector<uint8_t> config = configurationDescriptor(spec);
        descriptors.insert(descriptors.end(), config.begin(), config.end());
        umockdev_testbed_set_attribute_binary(testbed, device->sysPath_.c_str(), "descriptors",
                                              descriptors.data(), static_cast<gint>(descriptors.size()));

        // Adding the device already sent its "add" uevent, before the descriptors above existed: a
        // running libusb that read the device at that moment dropped it for good. Announce it again now
        // that it is complete; libusb ignores an "add" for a device it already has.
        umockdev_testbed_uevent(testbed, device->sysPath_.c_str(), "add");
        devices.push_back(std::move(device));
        return *devices.back();
    }

    // Takes the device off the bus: the host's open handles see it gone, and its node can no longer be
    // opened. The handler is not called again. The node's ioctl handler stays attached, answering ENODEV
    // as a kernel does until the host closes the node: detached, umockdev would leave an ioctl the host
    // makes meanwhile waiting for an answer that never comes (and abort the process when the handler's
    // connection closes), which stalls every transfer of the host's libusb event loop.
    void unplug(MockDevice& device) {
        if (device.ioctl_ != nullptr) {
            std::lock_guard lock(gHandlerMutex);
            device.ioctl_->unplug();
            if (device.handler_->spec == &device.spec_) device.handler_->spec = nullptr;
            unpluggedNodes.push_back(device.devNode());
        }
        std::error_code ignored;
        std::filesystem::remove(rootDir() + device.devNode(), ignored);
    }

    // When the testbed goes, after the host has closed what it opened.
    void detachUnpluggedNodes() {
        for (const auto& node : unpluggedNodes) {
            GError* error = nullptr;
            umockdev_testbed_detach_ioctl(testbed, node.c_str(), &error);
            g_clear_error(&error);
        }
        unpluggedNodes.clear();
    }

    std::string rootDir() const {
        gchar* root = umockdev_testbed_get_root_dir(testbed);
        std::string result = root != nullptr ? root : "";
        g_free(root);
        return result;
    }
};

Testbed::Testbed() : impl_(std::make_unique<Impl>()) {
    impl_->testbed = umockdev_testbed_new();
    if (impl_->testbed == nullptr) throw std::runtime_error("umockdev testbed could not be made");
}

Testbed::~Testbed() {
    // Deepest devices first, so no handler outlives the node it answers for.
    for (auto it = impl_->devices.rbegin(); it != impl_->devices.rend(); ++it)
        impl_->unplug(**it);
    impl_->detachUnpluggedNodes();
    impl_->devices.clear();
    g_object_unref(impl_->testbed);
}

MockDevice& Testbed::addRootHub(int bus, const std::string& speed) {
    DeviceSpec spec = hubSpec(0x1D6B, speed == "5000" ? 0x0003 : 0x0002, 4, speed);
    spec.manufacturer = "Mock";
    spec.product = "Root hub";
    spec.serialNumber = "0000:00:00." + std::to_string(bus);
    impl_->nextAddress[bus] = 2;
    return impl_->add("usb" + std::to_string(bus), "", bus, 1, spec, nullptr);
}

MockDevice& Testbed::addDevice(MockDevice& parent, uint8_t port, const DeviceSpec& spec,
                               std::shared_ptr<DeviceHandler> handler) {
    const std::string name = parent.name().rfind("usb", 0) == 0
                                 ? std::to_string(parent.bus()) + "-" + std::to_string(port)
                                 : parent.name() + "." + std::to_string(port);
    const int address = impl_->nextAddress[parent.bus()]++;
    return impl_->add(name, parent.sysPath(), parent.bus(), address, spec, std::move(handler));
}

void Testbed::remove(MockDevice& device) {
    const std::string prefix =
        device.name().rfind("usb", 0) == 0 ? std::to_string(device.bus()) + "-" : device.name() + ".";
    // Children first, newest first.
    for (auto it = impl_->devices.rbegin(); it != impl_->devices.rend();) {
        MockDevice& d = **it;
        ++it;
        if (&d != &device && d.name().rfind(prefix, 0) == 0) remove(d);
    }
    auto found = std::find_if(impl_->devices.begin(), impl_->devices.end(),
                              [&](const auto& d) { return d.get() == &device; });
    if (found == impl_->devices.end()) return;
    impl_->unplug(device);
    umockdev_testbed_uevent(impl_->testbed, device.sysPath().c_str(), "remove");
    umockdev_testbed_remove_device(impl_->testbed, device.sysPath().c_str());
    impl_->devices.erase(found);
}

std::string Testbed::rootDir() const {
    return impl_->rootDir();
}

void Testbed::openToOtherUsers() {
    namespace fs = std::filesystem;
    const fs::path root = rootDir();
    // Everyone writes here: a client's uevent listener is a socket that it makes in the root directory.
    fs::permissions(root, fs::perms::all | fs::perms::sticky_bit);
    const auto everyone = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                          fs::perms::group_write | fs::perms::others_read | fs::perms::others_write;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        // The device handlers listen on sockets, which a client must be able to write to.
        if (entry.is_socket()) fs::permissions(entry.path(), everyone);
        // Device nodes: the owner's alone.
        else if (entry.is_regular_file() && entry.path().string().rfind(root.string() + "/dev/", 0) == 0)
            fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::owner_write);
    }
}

void Testbed::grantAccess(const MockDevice& device) {
    namespace fs = std::filesystem;
    fs::permissions(rootDir() + device.devNode(), fs::perms::owner_read | fs::perms::owner_write |
                                                      fs::perms::group_read | fs::perms::group_write |
                                                      fs::perms::others_read | fs::perms::others_write);
}

namespace {

// The node lock as LD_PRELOAD names it. The loader splits that list at blanks and colons, so it cannot
// name a library whose path holds one (a checkout below "My Projects"): the library is named through a
// descriptor of this process, which its children inherit. That also lets a child that runs as another
// user load it from a checkout that user cannot enter.
std::string nodeLockForPreload() {
    static const int descriptor = ::open(HELIX_USB_MOCK_NODE_LOCK, O_RDONLY);
    if (descriptor < 0) return HELIX_USB_MOCK_NODE_LOCK;
    return "/proc/self/fd/" + std::to_string(descriptor);
}

} // namespace

std::vector<std::string> Testbed::childEnvironment() const {
    // An AddressSanitizer build refuses to start when another library is preloaded before its runtime;
    // the preload library does not need to come after it. The node lock comes before it, as in the tests.
    std::string asan = "ASAN_OPTIONS=";
    if (const char* existing = std::getenv("ASAN_OPTIONS"); existing != nullptr && *existing != '\0') {
        asan += std::string(existing) + ":";
    }
    asan += "verify_asan_link_order=0";
    return {"UMOCKDEV_DIR=" + rootDir(), "LD_PRELOAD=" + nodeLockForPreload() + " libumockdev-preload.so.0",
            asan};
}

bool mockEnvironmentOrSkip() {
    // Linked into the test binary (no LD_PRELOAD needed), or preloaded into it.
    if (void* preload = dlopen("libumockdev-preload.so.0", RTLD_NOW | RTLD_NOLOAD)) {
        dlclose(preload);
        return true;
    }
    if (umockdev_in_mock_environment()) return true;
    const char* ci = std::getenv("CI");
    if (ci != nullptr && *ci != '\0') {
        std::fprintf(stderr, "umockdev's preload library is not active: USB tests cannot run\n");
        return false;
    }
    std::fprintf(stderr, "umockdev's preload library is not active: skipping\n");
    std::exit(77);
}

} // namespace helix::usbmock
