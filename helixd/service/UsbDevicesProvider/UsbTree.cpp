/*
 * Reads every device of one fresh USB tree into DeviceNode records. Each oUSBTree result that must
 * succeed is assigned to a CorvThrowPedantic sink, which throws CorvException on any code other
 * than oErrNone. GetAllDevices catches those throws for each device, so one unreadable device does
 * not end the list. Hub ancestry and capabilities are best-effort queries whose results are
 * ignored.
 */
#include "UsbDevicesProvider/UsbTree.h"

#include "PortMappings/CorvantaHubAncestor.h"
#include "software-common/Utilities/CorvThrow.h"

#include <cstring>
#include <memory>

namespace Helixd {

namespace {

// Lets the handle end the tree on every exit, including a throw from the sink; the destroy result
// is dropped here.
struct TreeDestroyer {
    void operator()(oUSBTree_s* tree) const noexcept { oUSBTree_Destroy(&tree); }
};
using TreeHandle = std::unique_ptr<oUSBTree_s, TreeDestroyer>;

// Copies the whole buffer and forces the last byte to zero, so text that fills all 379 bytes still
// ends with a terminator.
void copyText(std::array<char, kUsbTextCapacity>& target, const char (&buffer)[kUsbTextCapacity]) {
    std::memcpy(target.data(), buffer, kUsbTextCapacity);
    target[kUsbTextCapacity - 1] = '\0';
}

// Identifiers, path, class, strings and speeds; throws CorvException when one of them cannot be read.
void readDevice(oUSBTree_s* tree, size_t ref, DeviceNode& record, CorvThrowPedantic<oErrNone>& sink) {
    uint16_t vendorId = 0, productId = 0;
    sink = oUSBTree_GetVidPid(tree, ref, &vendorId, &productId);
    record.vendorId = vendorId;
    record.productId = productId;

    oUSBTree_Path_t path{};
    sink = oUSBTree_GetPortPath(tree, ref, &path);
    record.portPath = UsbPathPlusPlus_t(path);

    oUSBTree_Classification_t classification{};
    sink = oUSBTree_GetDeviceClassification(tree, ref, &classification);
    record.deviceClass = classification.classCode;

    // The strings are read into local buffers and only copied into the record after the speeds, so
    // a failed read leaves the record's text fields empty.
    char manufacturer[kUsbTextCapacity] = {};
    char product[kUsbTextCapacity] = {};
    char serialNumber[kUsbTextCapacity] = {};
    size_t written = 0;
    sink = oUSBTree_GetManufacturerString(tree, ref, manufacturer, kUsbTextCapacity, &written);
    sink = oUSBTree_GetProductString(tree, ref, product, kUsbTextCapacity, &written);
    sink = oUSBTree_GetSerialNumberString(tree, ref, serialNumber, kUsbTextCapacity, &written);

    int speed = 0, maxSpeed = 0;
    sink = oUSBTree_GetSpeed(tree, ref, &speed, &maxSpeed);
    record.speedActual = static_cast<PORT_SPEED>(speed);
    record.maxSpeed = static_cast<PORT_SPEED>(maxSpeed);

    copyText(record.manufacturer, manufacturer);
    copyText(record.productName, product);
    copyText(record.serialNumber, serialNumber);
}

// The alternate settings of the active configuration's interfaces, in order. A failure ends the list and
// keeps the rows made so far; so does an interface without alternate settings.
void readInterfaces(oUSBTree_s* tree, size_t ref, DeviceNode& record, CorvThrowPedantic<oErrNone>& sink) {
    uint8_t interfaceCount = 0;
    sink = oUSBTree_GetActiveConfigurationInterfacesCount(tree, ref, &interfaceCount);
    // For example, two interfaces with 1 and 3 alternate settings give rows (0,0), (1,0), (1,1)
    // and (1,2).
    for (uint8_t j = 0; j < interfaceCount; ++j) {
        uint8_t settingCount = 0;
        sink = oUSBTree_GetActiveConfigurationInterfaceSettingsCount(tree, ref, j, &settingCount);
        if (settingCount == 0) return;
        for (uint8_t k = 0; k < settingCount; ++k) {
            oUSBTree_Classification_t c{};
            sink = oUSBTree_GetActiveConfigurationInterfaceClassification(tree, ref, j, k, &c);
            record.interfaces.emplace_back(j, k, c.classCode, c.subclassCode, c.protocolCode);
        }
    }
}

void readAncestor(oUSBTree_s* tree, size_t ref, DeviceNode& record) {
    size_t hubRef = 0;
    uint32_t hubSerial = 0;
    uint8_t port = 0, distance = 0;
    // A failed search leaves what it found; a hub whose serial number reads as 0 names no hub.
    (void)GetCorvantaHubAncestor(tree, ref, &hubRef, &hubSerial, &port, &distance);
    if (hubSerial != 0) record.corvantaDevice = CorvantaAncestor(hubSerial, port, distance);
}

void readCapabilities(oUSBTree_s* tree, size_t ref, DeviceNode& record) {
    // A failed query leaves false.
    (void)oUSBTree_GetIsDoingBulk(tree, ref, &record.bulkCapability.isDoing);
    (void)oUSBTree_GetHasBulkEndpoints(tree, ref, &record.bulkCapability.isCapable);
    (void)oUSBTree_GetIsDoingIsochronous(tree, ref, &record.isochronousCapability.isDoing);
    (void)oUSBTree_GetHasIsochronousEndpoints(tree, ref, &record.isochronousCapability.isCapable);
    (void)oUSBTree_GetIsDoingInterrupt(tree, ref, &record.interruptCapability.isDoing);
    (void)oUSBTree_GetHasInterruptEndpoints(tree, ref, &record.interruptCapability.isCapable);
}

} // namespace

// One pass over the device list: every device gets a record, in list order, even when its reads
// fail.
std::vector<DeviceNode> GetAllDevices(libusb_context* context, UsbDeviceCache* cache) {
    CorvThrowPedantic<oErrNone> sink;

    oUSBTree_s* raw = nullptr;
    // A failure here throws before any handle exists, so no tree is left to end.
    sink = oUSBTree_CreateWithCache(&raw, context, cache);
    TreeHandle tree(raw);

    size_t refs[kMaxUsbDevicesPerList] = {};
    size_t count = 0;
    sink = oUSBTree_GetDevices(tree.get(), refs, kMaxUsbDevicesPerList, &count);

    // The records are default-built first, so a device whose reads fail keeps default values in
    // every field that was not reached.
    std::vector<DeviceNode> records(count);
    for (size_t i = 0; i < count; ++i) {
        DeviceNode& record = records[i];
        try {
            readDevice(tree.get(), refs[i], record, sink);
        } catch (...) {
            // The device stays listed with what could be read, without interfaces, hub or capabilities.
            sink = oErrNone;
            continue;
        }
        try {
            readInterfaces(tree.get(), refs[i], record, sink);
        } catch (...) {
            // The interface rows made before the failure are kept, and the hub and capability
            // queries still run.
            sink = oErrNone;
        }
        readAncestor(tree.get(), refs[i], record);
        readCapabilities(tree.get(), refs[i], record);
    }

    // The tree is released from the handle so that its destroy result goes through the sink rather
    // than being dropped by TreeDestroyer.
    oUSBTree_s* done = tree.release();
    sink = oUSBTree_Destroy(&done);
    return records;
}

} // namespace Helixd
