/*
 * Builds USB device nodes from libusb. Refresh takes a fresh libusb device list and makes one
 * UsbDevNode_s per device; with a cache, each node shares that device's UsbDevReadings with
 * earlier trees. A node reads its descriptor, bus-and-port path, address and speed at once. Its
 * strings, highest speed and configuration descriptors are made only on first request, under the
 * readings' mutex, and then kept. UsbDevConfig_s owns one libusb configuration descriptor and
 * walks its interfaces, alternate settings and endpoints; out-of-range indexes throw
 * LIBUSB_ERROR_INVALID_PARAM.
 */
#include "oUSBTree/oUSBTree_Internal.h"

#include "oUSBTree/KernelDeviceTexts.h"
#include "oUSBTree/UsbDeviceCache.h"
#include "oUSBTree/Utf16.h"

#include <algorithm>

namespace {

constexpr uint8_t kRequestTypeStandardIn = 0x80;
constexpr uint8_t kRequestGetDescriptor = 0x06;
constexpr uint16_t kStringDescriptorType = 0x0300;
constexpr uint16_t kLanguageEnglishUS = 0x0409;
constexpr unsigned kStringTimeoutMs = 1000;
constexpr int kStringBufferBytes = 256; // 128 UTF-16 code units

struct BosDeleter {
    void operator()(libusb_bos_descriptor* bos) const noexcept { libusb_free_bos_descriptor(bos); }
};
struct SsCapabilityDeleter {
    void operator()(libusb_ss_usb_device_capability_descriptor* d) const noexcept {
        libusb_free_ss_usb_device_capability_descriptor(d);
    }
};

// Closes the handle when the device file is done, on every path.
class HandleCloser {
public:
    // Holds a reference to the caller's pointer, not a copy, so the destructor nulls
    // UsbDevFile_s::handle itself; once the constructor ends, the stored handle is null.
    explicit HandleCloser(libusb_device_handle*& handle) noexcept : _handle(handle) {}
    ~HandleCloser() {
        libusb_close(_handle);
        _handle = nullptr;
    }
    HandleCloser(const HandleCloser&) = delete;
    HandleCloser& operator=(const HandleCloser&) = delete;

private:
    libusb_device_handle*& _handle;
};

// Takes the caller's line so the exception names the check that failed rather than this helper.
[[noreturn]] void throwInvalidParam(int line) {
    throw libusb_exception(__FILE__, line, LIBUSB_ERROR_INVALID_PARAM);
}

} // namespace

// ---- UsbDevConfig_s ---------------------------------------------------------------------------------

UsbDevConfig_s::~UsbDevConfig_s() {
    if (_descriptor != nullptr) libusb_free_config_descriptor(_descriptor);
}

UsbDevConfig_s& UsbDevConfig_s::operator=(UsbDevConfig_s&& other) noexcept {
    if (this != &other) {
        // The self-check above keeps this from freeing the very descriptor about to be taken over.
        if (_descriptor != nullptr) libusb_free_config_descriptor(_descriptor);
        _descriptor = std::exchange(other._descriptor, nullptr);
    }
    return *this;
}

uint8_t UsbDevConfig_s::GetInterfacesCount() const {
    // A default-made configuration holds null and throws here, while OnEachInterface visits
    // nothing for it.
    if (_descriptor == nullptr) throwInvalidParam(__LINE__);
    return _descriptor->bNumInterfaces;
}

const libusb_interface& UsbDevConfig_s::interfaceAt(int interface) const {
    // Bounds come from the descriptor: with 4 interfaces, -1 and 4 both throw, and 0 to 3 pass.
    if (interface < 0 || interface >= GetInterfacesCount()) throwInvalidParam(__LINE__);
    return _descriptor->interface[interface];
}

uint8_t UsbDevConfig_s::GetInterfaceSettingsCount(int interface) const {
    return LIBUSB_CHECKED(interfaceAt(interface).num_altsetting);
}

oUSBTree_Classification_t UsbDevConfig_s::GetInterfaceSettingClassification(int interface,
                                                                            int setting) const {
    const libusb_interface& i = interfaceAt(interface);
    if (setting < 0 || setting >= i.num_altsetting) throwInvalidParam(__LINE__);
    const libusb_interface_descriptor& a = i.altsetting[setting];
    return {a.bInterfaceClass, a.bInterfaceSubClass, a.bInterfaceProtocol};
}

void UsbDevConfig_s::OnEachInterface(
    const std::function<void(const libusb_interface_descriptor&)>& fn) const {
    if (_descriptor == nullptr) return;
    for (int i = 0; i < _descriptor->bNumInterfaces; ++i) {
        const libusb_interface& interface = _descriptor->interface[i];
        for (int a = 0; a < interface.num_altsetting; ++a)
            fn(interface.altsetting[a]);
    }
}

void UsbDevConfig_s::OnEachEndpoint(const std::function<void(const libusb_endpoint_descriptor&)>& fn) const {
    // Endpoints are reached through every alternate setting, so one endpoint defined in two
    // settings is visited twice.
    OnEachInterface([&fn](const libusb_interface_descriptor& setting) {
        for (int e = 0; e < setting.bNumEndpoints; ++e)
            fn(setting.endpoint[e]);
    });
}

// ---- strings and speeds -------------------------------------------------------------------------------

std::string getStringDescriptor(libusb_device_handle* handle, uint8_t index, uint16_t language) {
    // Returns the empty text without any transfer.
    if (index == 0) return {};
    unsigned char buffer[kStringBufferBytes] = {};
    // The request value puts the descriptor type in the high byte and the index in the low byte:
    // index 2 asks for 0x0302.
    const int received =
        LIBUSB_CHECKED(libusb_control_transfer(handle, kRequestTypeStandardIn, kRequestGetDescriptor,
                                               static_cast<uint16_t>(kStringDescriptorType | index), language,
                                               buffer, kStringBufferBytes, kStringTimeoutMs))
            .value();
    // Under 4 bytes there is no whole code unit after the 2-byte header.
    if (received < 4) return {};
    // After the descriptor's length and type bytes; an odd last byte is no whole code unit.
    const int end = std::min(received, kStringBufferBytes) & ~1;
    std::u16string units;
    units.reserve(static_cast<std::size_t>(end - 2) / 2);
    for (int i = 2; i < end; i += 2)
        units.push_back(static_cast<char16_t>(buffer[i] | (buffer[i + 1] << 8)));
    return utf16ToUtf8(units);
}

int GetMaxSpeed(libusb_device_handle* handle, int speed) {
    int result = LIBUSB_SPEED_UNKNOWN;
    libusb_bos_descriptor* rawBos = nullptr;
    // A null handle or a failed BOS read skips straight to the current-speed rules below.
    if (handle != nullptr && libusb_get_bos_descriptor(handle, &rawBos) == LIBUSB_SUCCESS) {
        std::unique_ptr<libusb_bos_descriptor, BosDeleter> bos(rawBos);
        for (uint8_t i = 0; i < bos->bNumDeviceCaps; ++i) {
            libusb_bos_dev_capability_descriptor* capability = bos->dev_capability[i];
            if (capability == nullptr || capability->bDevCapabilityType != LIBUSB_BT_SS_USB_DEVICE_CAPABILITY)
                continue;
            libusb_ss_usb_device_capability_descriptor* rawSs = nullptr;
            LIBUSB_CHECKED(libusb_get_ss_usb_device_capability_descriptor(nullptr, capability, &rawSs));
            std::unique_ptr<libusb_ss_usb_device_capability_descriptor, SsCapabilityDeleter> ss(rawSs);
            const uint16_t supported = ss->wSpeedSupported;
            // Checked from lowest to highest, so the highest bit set wins: a device reporting
            // full, high and SuperSpeed ends at LIBUSB_SPEED_SUPER.
            if (supported & LIBUSB_LOW_SPEED_OPERATION) result = LIBUSB_SPEED_LOW;
            if (supported & LIBUSB_FULL_SPEED_OPERATION) result = LIBUSB_SPEED_FULL;
            if (supported & LIBUSB_HIGH_SPEED_OPERATION) result = LIBUSB_SPEED_HIGH;
            if (supported & LIBUSB_SUPER_SPEED_OPERATION) result = LIBUSB_SPEED_SUPER;
            break; // only the first SuperSpeed capability counts
        }
    }
    // A current SuperSpeedPlus overrides any capability. A current speed of high or below is used
    // only when no capability answered. A current SuperSpeed with no capability read stays
    // LIBUSB_SPEED_UNKNOWN.
    if (speed == LIBUSB_SPEED_SUPER_PLUS)
        result = LIBUSB_SPEED_SUPER_PLUS;
    else if (speed <= LIBUSB_SPEED_HIGH && result == LIBUSB_SPEED_UNKNOWN)
        result = speed;
    return result;
}

PORT_SPEED AsCorvantaSpeed(int libusbSpeed) noexcept {
    return static_cast<PORT_SPEED>(libusbSpeed);
}

// ---- UsbDevFile_s -------------------------------------------------------------------------------------

UsbDevFile_s::UsbDevFile_s(libusb_device* device, const libusb_device_descriptor& descriptor,
                           libusb_speed speed) {
    // libusb_open writes the handle member directly; on failure it is reset and the texts come
    // from the kernel instead.
    const int opened = libusb_open(device, &handle);
    if (opened < 0) {
        handle = nullptr;
        readFromKernel(device, speed, opened);
        return;
    }
    // From here on the handle is closed when the constructor ends, also when GetMaxSpeed throws.
    HandleCloser closer(handle);
    // One unreadable string leaves that text alone empty.
    const auto readText = [&](std::string& text, uint8_t index) {
        // Any exception, including a transfer failure or invalid UTF-16, is caught; the
        // constructor goes on with the other strings.
        try {
            text = getStringDescriptor(handle, index, kLanguageEnglishUS);
        } catch (...) {
            textsComplete = false;
        }
    };
    readText(manufacturer, descriptor.iManufacturer);
    readText(product, descriptor.iProduct);
    readText(serialNumber, descriptor.iSerialNumber);
    // Must run before the closer's destructor, while the handle is still open for the BOS request.
    maxSpeed = GetMaxSpeed(handle, speed);
}

void UsbDevFile_s::readFromKernel(libusb_device* device, libusb_speed speed, int openError) {
    uint8_t ports[7] = {};
    // At most 7 port numbers are read; a negative count means no kernel lookup, so the open's
    // error is thrown below.
    const int portCount = libusb_get_port_numbers(device, ports, 7);
    const auto texts = portCount < 0 ? std::nullopt
                                     : readKernelDeviceTexts(libusb_get_bus_number(device), ports,
                                                             static_cast<uint8_t>(portCount),
                                                             libusb_get_device_address(device));
    // The kernel has nothing either: the device stays unread, as the failed open says.
    if (!texts) throw libusb_exception(__FILE__, __LINE__, openError);
    manufacturer = texts->manufacturer;
    product = texts->product;
    serialNumber = texts->serialNumber;
    // The SuperSpeed capability needs the device opened: only the current speed tells.
    maxSpeed = GetMaxSpeed(nullptr, speed);
}

// ---- UsbDevNode_s -------------------------------------------------------------------------------------

UsbDevNode_s::UsbDevNode_s(libusb_device* device, std::shared_ptr<UsbDevReadings> readings)
    : device(device), readings(readings ? std::move(readings) : std::make_shared<UsbDevReadings>()) {
    LIBUSB_CHECKED(libusb_get_device_descriptor(device, &descriptor));
    uint8_t ports[7] = {};
    // Example: bus 1 behind ports 2 and 3 gives path {1, 2, 3, 0, …} and depth 3; a root hub has
    // no ports and depth 1.
    const uint8_t portCount = LIBUSB_CHECKED(libusb_get_port_numbers(device, ports, 7));
    path[0] = libusb_get_bus_number(device);
    std::copy(ports, ports + portCount, path + 1);
    depth = static_cast<uint8_t>(portCount + 1);
    address = libusb_get_device_address(device);
    // Fixed when the node is made; GetSpeed asks libusb again on each call.
    speed = LIBUSB_CHECKED(libusb_get_device_speed(device));
}

oUSBTree_Path_t UsbDevNode_s::GetPath() const noexcept {
    oUSBTree_Path_t p{};
    p.depth = depth;
    // Copies all 8 bytes; those past depth stay 0.
    std::copy(path, path + 8, p.path);
    return p;
}

oUSBTree_Classification_t UsbDevNode_s::GetDeviceClassification() const noexcept {
    return {descriptor.bDeviceClass, descriptor.bDeviceSubClass, descriptor.bDeviceProtocol};
}

libusb_speed UsbDevNode_s::GetSpeed() const {
    return LIBUSB_CHECKED(libusb_get_device_speed(device));
}

UsbDevFile_s& UsbDevNode_s::GetFileHandle() const {
    // The lock is held while the device is opened and read, so threads sharing these readings open
    // the device only once. The others wait for that result.
    std::lock_guard lock(readings->mutex);
    if (!readings->file) readings->file = std::make_unique<UsbDevFile_s>(device, descriptor, speed);
    return *readings->file;
}

// The reference points into the shared readings, so it stays good while any holder of those
// readings lives, not just this node.
const std::string& UsbDevNode_s::GetManufacturer() const {
    return GetFileHandle().manufacturer;
}
const std::string& UsbDevNode_s::GetProduct() const {
    return GetFileHandle().product;
}
const std::string& UsbDevNode_s::GetSerialNumber() const {
    return GetFileHandle().serialNumber;
}
int UsbDevNode_s::GetMaxSpeed() const {
    return GetFileHandle().maxSpeed;
}

const UsbDevConfig_s& UsbDevNode_s::GetActiveConfiguration() const {
    std::lock_guard lock(readings->mutex);
    if (!readings->activeConfig) {
        libusb_config_descriptor* config = nullptr;
        // If this throws, activeConfig stays empty and the next call tries again.
        LIBUSB_CHECKED(libusb_get_active_config_descriptor(device, &config));
        readings->activeConfig = std::make_unique<UsbDevConfig_s>(config);
    }
    return *readings->activeConfig;
}

const UsbDevConfig_s& UsbDevNode_s::GetConfigurationByIndex(std::size_t index) const {
    // Checked before locking, against this node's own descriptor.
    if (index >= descriptor.bNumConfigurations) throwInvalidParam(__LINE__);
    std::lock_guard lock(readings->mutex);
    auto& configs = readings->configs;
    // Fills configs in index order up to the one asked for: asking for index 2 first also reads 0
    // and 1. The next index to read is always configs.size().
    while (configs.size() <= index) {
        libusb_config_descriptor* config = nullptr;
        LIBUSB_CHECKED(libusb_get_config_descriptor(device, static_cast<uint8_t>(configs.size()), &config));
        configs.emplace_back(config);
    }
    return configs[index];
}

void UsbDevNode_s::OnEachConfig(const std::function<void(const UsbDevConfig_s&)>& fn) const {
    // Reads and keeps every configuration that has not been read yet.
    for (std::size_t i = 0; i < descriptor.bNumConfigurations; ++i)
        fn(GetConfigurationByIndex(i));
}

void UsbDevNode_s::OnEachEndpoint(const std::function<void(const libusb_endpoint_descriptor&)>& fn) const {
    OnEachConfig([&fn](const UsbDevConfig_s& config) { config.OnEachEndpoint(fn); });
}

// ---- LibusbDeviceList_t -------------------------------------------------------------------------------

LibusbDeviceList_t::~LibusbDeviceList_t() {
    // Nodes go first because the device pointers they hold belong to the list freed next.
    _nodes.clear();
    freeList();
}

void LibusbDeviceList_t::freeList() noexcept {
    // The 1 also drops the list's reference on each device.
    if (_list != nullptr) libusb_free_device_list(_list, 1);
    _list = nullptr;
}

void LibusbDeviceList_t::Refresh(libusb_context* ctx, UsbDeviceCache* cache) {
    // Moves the window past the previous snapshot: 5 nodes give [0, 5), and a following refresh
    // with 4 nodes gives [5, 9), so old references throw.
    _total += _nodes.size();
    _nodes.clear();
    freeList();
    const ssize_t count = libusb_get_device_list(ctx, &_list);
    if (count < 0) {
        // On failure, the list is left empty with the window already moved on.
        _list = nullptr;
        throw libusb_exception(__FILE__, __LINE__, LIBUSB_ERROR_OTHER);
    }
    _nodes.reserve(static_cast<std::size_t>(count));
    if (cache == nullptr) {
        for (ssize_t i = 0; i < count; ++i)
            _nodes.emplace_back(_list[i]);
        return;
    }
    std::vector<UsbDevPlace> places;
    places.reserve(_nodes.capacity());
    for (ssize_t i = 0; i < count; ++i) {
        const UsbDevPlace place = UsbDevPlace::of(_list[i]);
        // keepOnly runs only after every place is known, so devices no longer listed are dropped
        // from the cache in one step.
        _nodes.emplace_back(_list[i], cache->readingsFor(place));
        places.push_back(place);
    }
    cache->keepOnly(places);
}

UsbDevNode_s& LibusbDeviceList_t::operator[](std::size_t reference) {
    // The subtraction comes only after reference ≥ _total, so it cannot wrap: with _total 5 and 4
    // nodes, 9 gives 4 and throws, while 8 returns _nodes[3].
    if (reference < _total || reference - _total >= _nodes.size()) throwInvalidParam(__LINE__);
    return _nodes[reference - _total];
}
