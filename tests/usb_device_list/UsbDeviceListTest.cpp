// The USB device list over faked USB trees: one record per device with the maker hub above it, devices
// that cannot be opened, long texts, interfaces, endpoint kinds and the 128-device limit.
#include "UsbDevicesProvider/UsbTree.h"
#include "UsbTreeTestSupport.h"
#include "oUSBTree/UsbDeviceCache.h"
#include "software-common/DataAdapters/EncodeAdapters.h"
#include "software-common/Utilities/CorvThrow.h"
#include "support/oDefs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace usbtree_test;
using Helixd::Capability;
using Helixd::DeviceNode;
using Helixd::GetAllDevices;
using Helixd::InterfaceRow;

constexpr uint16_t kMaker = oHELIXWORK_USB_VENDOR_ID;
constexpr uint16_t kOther = 0x1111;

std::string text(const std::array<char, Helixd::kUsbTextCapacity>& a) {
    return std::string(a.data(), ::strnlen(a.data(), a.size()));
}

std::string hex4(uint16_t value) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "0x%04X", value);
    return buffer;
}

// Answers the product string with raw bytes.
class ProductHandler : public mock::DeviceHandler {
public:
    explicit ProductHandler(std::vector<uint8_t> reply) : _reply(std::move(reply)) {}
    mock::ControlResult control(const mock::SetupPacket& setup, const std::vector<uint8_t>& out) override {
        if (setup.requestType == 0x80 && setup.request == 0x06 && setup.value == 0x0302) return {_reply, 0};
        return DeviceHandler::control(setup, out);
    }

private:
    std::vector<uint8_t> _reply;
};

class UsbDeviceListTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(mock::mockEnvironmentOrSkip()); }

    std::vector<DeviceNode> build() {
        context = makeContext();
        return GetAllDevices(context.get());
    }
    const DeviceNode* find(const std::vector<DeviceNode>& list, uint16_t vendorId, uint16_t productId) {
        for (const auto& d : list)
            if (d.vendorId == hex4(vendorId) && d.productId == hex4(productId)) return &d;
        ADD_FAILURE() << hex4(vendorId) << ":" << hex4(productId) << " is not listed";
        static const DeviceNode none;
        return &none;
    }
    // The identifiers in libusb's order, through a tree of our own on the same context.
    std::vector<std::string> libusbOrder() {
        Tree tree = makeTree(context.get());
        std::vector<std::string> order;
        for (size_t ref : listDevices(tree.get())) {
            uint16_t vid = 0, pid = 0;
            oUSBTree_GetVidPid(tree.get(), ref, &vid, &pid);
            order.push_back(hex4(vid) + ":" + hex4(pid));
        }
        return order;
    }

    mock::Testbed bed;
    Context context;
};

// Bus 1: a Nuthatch with a Starling [0-2] inside, a Goldfinch; bus 2: a Starling [A]. Devices at several
// depths below them and beside them.
TEST_F(UsbDeviceListTest, RecordsOfAMakerHubTree) {
    auto& root1 = bed.addRootHub(1);
    auto& nuthatch = bed.addDevice(root1, 1, makerHubSpec(24, "Nuthatch-3-Up4", "1A2B3C4D"));
    mock::DeviceSpec camera = plainDeviceSpec(kOther, 1, "Camera");
    camera.deviceClass = 0xEF;
    camera.interfaces = {{0, 0, 0x0E, 0x01, 0x00, {{0x83, 0x03, 16, 4}}},
                         {1, 0, 0x0E, 0x02, 0x00, {}},
                         {1, 1, 0x0E, 0x02, 0x00, {{0x81, 0x01, 1024, 1}}}};
    bed.addDevice(nuthatch, 2, camera);
    auto& starling = bed.addDevice(nuthatch, 1, makerHubSpec(0x0113, "Starling-3[0-2]", "0000abcd"));
    auto& internal = bed.addDevice(starling, 5, mock::hubSpec(0x0424, 0x2517, 7));
    auto& plainHub = bed.addDevice(internal, 2, mock::hubSpec(0x0424, 0x2518, 4));
    mock::DeviceSpec disk = plainDeviceSpec(kOther, 2, "Disk");
    disk.speed = "5000";
    disk.bos = bosDescriptor({superSpeedCapability(0x000E)});
    bed.addDevice(plainHub, 3, disk);
    auto& goldfinch = bed.addDevice(root1, 2, makerHubSpec(0x0011, "Goldfinch-4", "00000011"));
    bed.addDevice(goldfinch, 1, plainDeviceSpec(kOther, 3, "Keyboard"));
    auto& root2 = bed.addRootHub(2);
    auto& starlingA = bed.addDevice(root2, 4, makerHubSpec(0x0013, "Starling-2[A]", "DEADBEEF"));
    auto& lowerA = bed.addDevice(starlingA, 4, mock::hubSpec(0x0424, 0x2521, 4));
    bed.addDevice(lowerA, 1, plainDeviceSpec(kOther, 4, "Meter"));
    const auto list = build();

    const std::vector<std::string> order = libusbOrder();
    ASSERT_EQ(list.size(), order.size());
    for (size_t i = 0; i < list.size(); ++i)
        EXPECT_EQ(list[i].vendorId + ":" + list[i].productId, order[i]) << "record " << i;

    const DeviceNode* hub = find(list, kMaker, 24);
    EXPECT_EQ(hub->vendorId, "0xF4A1");
    EXPECT_EQ(hub->productId, "0x0018");
    EXPECT_EQ(text(hub->productName), "Nuthatch-3-Up4");
    EXPECT_EQ(text(hub->serialNumber), "1A2B3C4D");
    EXPECT_EQ(text(hub->manufacturer), "Corvanta");
    EXPECT_EQ(hub->deviceClass, 9);
    EXPECT_EQ(hub->speedActual, PORT_SPEED_HIGH);
    EXPECT_EQ(hub->maxSpeed, PORT_SPEED_HIGH);
    EXPECT_EQ(hub->interfaces, (std::vector<InterfaceRow>{{0, 0, 9, 0, 0}}));
    EXPECT_EQ(std::vector<uint8_t>(hub->portPath.begin(), hub->portPath.end()), (std::vector<uint8_t>{1, 1}));
    EXPECT_FALSE(hub->corvantaDevice) << "a maker hub is not its own ancestor";
    EXPECT_EQ(hub->interruptCapability, (Capability{true, true}));
    EXPECT_EQ(hub->bulkCapability, (Capability{false, false}));

    const DeviceNode* cam = find(list, kOther, 1);
    EXPECT_EQ(text(cam->productName), "Camera");
    EXPECT_EQ(cam->deviceClass, 0xEF);
    EXPECT_EQ(cam->interfaces, (std::vector<InterfaceRow>{
                                   {0, 0, 0x0E, 0x01, 0}, {1, 0, 0x0E, 0x02, 0}, {1, 1, 0x0E, 0x02, 0}}));
    ASSERT_TRUE(cam->corvantaDevice);
    EXPECT_EQ(cam->corvantaDevice->serialNumber, "0x1A2B3C4D");
    EXPECT_EQ(cam->corvantaDevice->port, 1);
    EXPECT_EQ(cam->corvantaDevice->distance, 0);
    EXPECT_EQ(cam->isochronousCapability, (Capability{true, true}));
    EXPECT_EQ(cam->interruptCapability, (Capability{true, true}));
    EXPECT_EQ(cam->bulkCapability, (Capability{false, false}));

    const DeviceNode* diskRecord = find(list, kOther, 2);
    EXPECT_EQ(diskRecord->speedActual, PORT_SPEED_SUPER);
    EXPECT_EQ(diskRecord->maxSpeed, PORT_SPEED_SUPER);
    EXPECT_EQ(std::vector<uint8_t>(diskRecord->portPath.begin(), diskRecord->portPath.end()),
              (std::vector<uint8_t>{1, 1, 1, 5, 2, 3}));
    ASSERT_TRUE(diskRecord->corvantaDevice);
    EXPECT_EQ(diskRecord->corvantaDevice->serialNumber, "0x0000ABCD");
    EXPECT_EQ(diskRecord->corvantaDevice->port, 4);
    EXPECT_EQ(diskRecord->corvantaDevice->distance, 1);
    // Only bulk endpoints.
    EXPECT_EQ(diskRecord->bulkCapability, (Capability{true, true}));
    EXPECT_EQ(diskRecord->isochronousCapability, (Capability{false, false}));
    EXPECT_EQ(diskRecord->interruptCapability, (Capability{false, false}));

    const DeviceNode* starlingRecord = find(list, kMaker, 0x0113);
    ASSERT_TRUE(starlingRecord->corvantaDevice);
    EXPECT_EQ(starlingRecord->corvantaDevice->serialNumber, "0x1A2B3C4D");
    EXPECT_EQ(starlingRecord->corvantaDevice->port, 0);

    const DeviceNode* meter = find(list, kOther, 4);
    ASSERT_TRUE(meter->corvantaDevice);
    EXPECT_EQ(meter->corvantaDevice->serialNumber, "0xDEADBEEF");
    EXPECT_EQ(meter->corvantaDevice->port, 3);

    // Below a Goldfinch, and beside every maker hub: no corvantaDevice key at all.
    for (const DeviceNode* none :
         {find(list, kOther, 3), find(list, 0x1D6B, 0x0002), find(list, kMaker, 0x0011)}) {
        EXPECT_FALSE(none->corvantaDevice);
        EXPECT_EQ(Corvanta::DataAdapters::AsJsonifiedString(*none).find("corvantaDevice"), std::string::npos);
    }
}

// A device that cannot be opened (and a maker hub above it that cannot either) is listed with everything
// Linux tells without opening: the kernel's texts, its speed, interfaces, endpoint kinds and its maker hub.
TEST_F(UsbDeviceListTest, UnopenableDeviceIsListedWithWhatTheKernelTells) {
    auto& root = bed.addRootHub(1);
    auto& hub = bed.addDevice(root, 1, makerHubSpec(24, "Nuthatch-3-Up4", "1A2B3C4D"));
    mock::DeviceSpec spec = plainDeviceSpec(kOther, 1, "Closed");
    spec.deviceClass = 0xFF;
    auto& closed = bed.addDevice(hub, 2, spec);
    bed.addDevice(hub, 3, plainDeviceSpec(kOther, 2, "Open"));
    hideDeviceNode(bed, closed);
    hideDeviceNode(bed, hub);
    const auto list = build();

    const DeviceNode* d = find(list, kOther, 1);
    EXPECT_EQ(d->vendorId, "0x1111");
    EXPECT_EQ(d->productId, "0x0001");
    EXPECT_EQ(d->deviceClass, 0xFF);
    EXPECT_EQ(std::vector<uint8_t>(d->portPath.begin(), d->portPath.end()), (std::vector<uint8_t>{1, 1, 2}));
    EXPECT_EQ(text(d->productName), "Closed");
    EXPECT_EQ(text(d->serialNumber), "A1");
    EXPECT_EQ(text(d->manufacturer), "Acme");
    EXPECT_EQ(d->speedActual, PORT_SPEED_HIGH);
    EXPECT_EQ(d->maxSpeed, PORT_SPEED_HIGH);
    EXPECT_EQ(d->interfaces, (std::vector<InterfaceRow>{{0, 0, 0xFF, 0, 0}}));
    ASSERT_TRUE(d->corvantaDevice);
    EXPECT_EQ(d->corvantaDevice->serialNumber, "0x1A2B3C4D");
    EXPECT_EQ(d->corvantaDevice->port, 1);
    EXPECT_EQ(d->corvantaDevice->distance, 0);
    EXPECT_EQ(d->bulkCapability, (Capability{true, true}));
    EXPECT_EQ(d->isochronousCapability, (Capability{false, false}));
    EXPECT_EQ(d->interruptCapability, (Capability{false, false}));

    // The closed hub itself, and its open neighbour below it.
    EXPECT_EQ(text(find(list, kMaker, 24)->productName), "Nuthatch-3-Up4");
    const DeviceNode* open = find(list, kOther, 2);
    EXPECT_EQ(text(open->productName), "Open");
    ASSERT_TRUE(open->corvantaDevice);
    EXPECT_EQ(open->corvantaDevice->port, 2);
}

// A list made with a cache is the list made without one, poll after poll.
TEST_F(UsbDeviceListTest, ListsWithACacheAreTheListsWithout) {
    auto& root = bed.addRootHub(1);
    auto& hub = bed.addDevice(root, 1, makerHubSpec(24, "Nuthatch-3-Up4", "1A2B3C4D"));
    bed.addDevice(hub, 2, plainDeviceSpec(kOther, 1, "Camera"));
    auto& closed = bed.addDevice(hub, 3, plainDeviceSpec(kOther, 2, "Closed"));
    hideDeviceNode(bed, closed);
    const auto uncached = build();
    UsbDeviceCache cache;
    for (int poll = 0; poll < 3; ++poll)
        EXPECT_EQ(GetAllDevices(context.get(), &cache), uncached) << "poll " << poll;
}

// Lists built on several threads at once, on one context, each with its own tree and all sharing one
// cache (as the pollers of both web servers may), are each the list built alone: the first polls read the
// devices together, the later ones take them from the cache while other threads do. The devices open for
// no one here: umockdev's preload library itself now and then loses a device open made by several threads
// at once (tests/support/usb_mock/UmockdevOpenRace.cpp shows it without any code of ours), so the kernel's
// texts, speeds and descriptors are what these lists read in parallel. (Each failed open of a hidden node
// also costs the preload library one of its 50 descriptor slots, so the test reads each device once per
// cache.)
TEST_F(UsbDeviceListTest, ConcurrentListsAreEachTheListBuiltAlone) {
    auto& root1 = bed.addRootHub(1);
    auto& root2 = bed.addRootHub(2, "5000");
    auto& maker = bed.addDevice(root1, 1, makerHubSpec(24, "Nuthatch-3-Up4", "1A2B3C4D"));
    auto& nested = bed.addDevice(maker, 5, makerHubSpec(0x0113, "Starling-3[0-2]", ""));
    std::vector<mock::MockDevice*> closed{&root1, &root2, &maker, &nested};
    for (uint8_t port = 1; port <= 4; ++port) {
        closed.push_back(&bed.addDevice(maker, port, plainDeviceSpec(kOther, port, "Below")));
        closed.push_back(&bed.addDevice(nested, port, plainDeviceSpec(kOther, 0x10 + port, "Nested")));
        mock::DeviceSpec disk = plainDeviceSpec(kOther, 0x20 + port, "Disk");
        disk.speed = "5000";
        closed.push_back(&bed.addDevice(root2, port, disk));
    }
    for (auto* device : closed)
        hideDeviceNode(bed, *device);
    const auto alone = build();
    ASSERT_EQ(alone.size(), 16u);
    ASSERT_TRUE(find(alone, kOther, 0x11)->corvantaDevice);

    UsbDeviceCache cache;
    std::vector<std::vector<std::string>> failures(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < failures.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int poll = 0; poll < 20; ++poll) {
                try {
                    if (GetAllDevices(context.get(), &cache) != alone)
                        failures[t].push_back("poll " + std::to_string(poll) + " differs");
                } catch (const std::exception& e) {
                    failures[t].push_back("poll " + std::to_string(poll) + " threw");
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (size_t t = 0; t < failures.size(); ++t)
        EXPECT_TRUE(failures[t].empty()) << "thread " << t << ": " << testing::PrintToString(failures[t]);
}

TEST_F(UsbDeviceListTest, ProductTextIsCutTo378BytesOfWholeCharacters) {
    auto& root = bed.addRootHub(1);
    // 127 three-byte characters: 381 bytes of UTF-8, cut after the 126th.
    std::vector<uint8_t> reply{0xFF, 0x03};
    for (int i = 0; i < 127; ++i)
        reply.insert(reply.end(), {0x2D, 0x4E});
    bed.addDevice(root, 1, plainDeviceSpec(kOther, 1), std::make_shared<ProductHandler>(reply));
    // "A" and 126 of them: 379 bytes; byte 378 would split the last character, which is left out whole.
    std::vector<uint8_t> shifted{0xFF, 0x03, 'A', 0};
    for (int i = 0; i < 126; ++i)
        shifted.insert(shifted.end(), {0x2D, 0x4E});
    bed.addDevice(root, 2, plainDeviceSpec(kOther, 2), std::make_shared<ProductHandler>(shifted));
    const auto list = build();

    const DeviceNode* d = find(list, kOther, 1);
    EXPECT_EQ(text(d->productName).size(), 378u);
    EXPECT_EQ(d->productName[377], '\xAD') << "the last byte of the 126th character";
    EXPECT_EQ(d->productName[378], '\0');

    const DeviceNode* s = find(list, kOther, 2);
    std::string expected = "A";
    for (int i = 0; i < 125; ++i)
        expected += "\xE4\xB8\xAD";
    EXPECT_EQ(text(s->productName), expected);
}

TEST_F(UsbDeviceListTest, OnlyTheFirst128DevicesInLibusbOrder) {
    auto& root1 = bed.addRootHub(1);
    auto& root2 = bed.addRootHub(2);
    for (int i = 0; i < 128; ++i)
        bed.addDevice(i < 64 ? root1 : root2, static_cast<uint8_t>(i % 64 + 1),
                      plainDeviceSpec(kOther, static_cast<uint16_t>(i + 1)));
    const auto list = build(); // 130 devices with the root hubs

    const std::vector<std::string> order = libusbOrder();
    ASSERT_EQ(order.size(), 130u);
    ASSERT_EQ(list.size(), 128u);
    for (size_t i = 0; i < list.size(); ++i)
        EXPECT_EQ(list[i].vendorId + ":" + list[i].productId, order[i]) << "record " << i;
}

TEST_F(UsbDeviceListTest, MakerHubWithoutAHexadecimalSerialNumberSpoilsNoList) {
    auto& root = bed.addRootHub(1);
    auto& nameless = bed.addDevice(root, 1, makerHubSpec(24, "Nuthatch-3-Up4", ""));
    bed.addDevice(nameless, 2, plainDeviceSpec(kOther, 1));
    auto& garbled = bed.addDevice(root, 2, makerHubSpec(0x0118, "Nuthatch-3-Up4", "serial?"));
    bed.addDevice(garbled, 2, plainDeviceSpec(kOther, 2));
    auto& good = bed.addDevice(root, 3, makerHubSpec(0x0218, "Nuthatch-3-Up4", "00C0FFEE"));
    bed.addDevice(good, 5, plainDeviceSpec(kOther, 3));

    std::vector<DeviceNode> list;
    ASSERT_NO_THROW(list = build());
    EXPECT_EQ(list.size(), 7u);
    EXPECT_FALSE(find(list, kOther, 1)->corvantaDevice);
    EXPECT_FALSE(find(list, kOther, 2)->corvantaDevice);
    ASSERT_TRUE(find(list, kOther, 3)->corvantaDevice);
    EXPECT_EQ(find(list, kOther, 3)->corvantaDevice->serialNumber, "0x00C0FFEE");
}

TEST(UsbDeviceList, WithoutALibusbContextNothingIsListed) {
    try {
        GetAllDevices(nullptr);
        FAIL() << "a missing context must throw";
    } catch (const CorvException& e) {
        EXPECT_EQ(e.code, oErrInitialization);
    }
}

} // namespace
