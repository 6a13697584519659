// The USB tree over faked USB devices: topology and paths, the reference window, strings, speeds,
// devices that cannot be opened, interfaces and endpoint kinds.
#include "UsbTreeTestSupport.h"

#include "oUSBTree/UsbDeviceCache.h"
#include "oUSBTree/oUSBTree.h"
#include "test_wait/Eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace usbtree_test;

// The handlers below match string requests on this index to intercept the product string.
constexpr uint8_t kProductIndex = 2; // the faked devices' iProduct

// Answers string requests for the product index with raw bytes (or a stall) and counts the string and BOS
// requests it sees.
class StringHandler : public mock::DeviceHandler {
public:
    // nullopt leaves product requests to the default handler, which answers with the device's own
    // text. An empty vector makes the request stall. Any other vector is sent back byte for byte
    // as the descriptor.
    explicit StringHandler(std::optional<std::vector<uint8_t>> productReply = std::nullopt)
        : _productReply(std::move(productReply)) {}

    mock::ControlResult control(const mock::SetupPacket& setup, const std::vector<uint8_t>& out) override {
        // As the USB standard lays out GET_DESCRIPTOR, the high byte of wValue is the descriptor
        // type and the low byte is the string index.
        const uint8_t type = static_cast<uint8_t>(setup.value >> 8);
        const uint8_t index = static_cast<uint8_t>(setup.value & 0xFF);
        // 0x80/0x06 is a standard device-to-host GET_DESCRIPTOR. Requests are counted before any
        // reply is chosen, so stalled, replaced and default answers all count. Type 0x03 is a
        // string and 0x0F is the BOS.
        if (setup.requestType == 0x80 && setup.request == 0x06) {
            std::lock_guard lock(_mutex);
            if (type == 0x03) {
                ++_stringRequests[index];
                _lastString = setup;
            }
            if (type == 0x0F) ++_bosRequests;
        }
        if (setup.requestType == 0x80 && setup.request == 0x06 && type == 0x03 && index == kProductIndex &&
            _productReply) {
            // A reply of -EPIPE with no data is how the mock reports a stalled control transfer.
            if (_productReply->empty()) return {{}, -EPIPE};
            return {*_productReply, 0};
        }
        return DeviceHandler::control(setup, out);
    }

    // Every getter takes the same mutex as control(). find() is used rather than operator[] so
    // that asking about an index never requested returns 0 without adding an entry.
    int stringRequests(uint8_t index) const {
        std::lock_guard lock(_mutex);
        auto it = _stringRequests.find(index);
        return it == _stringRequests.end() ? 0 : it->second;
    }
    int bosRequests() const {
        std::lock_guard lock(_mutex);
        return _bosRequests;
    }
    // Returns a copy of the setup packet of the most recent string request, of any index.
    mock::SetupPacket lastString() const {
        std::lock_guard lock(_mutex);
        return _lastString;
    }

private:
    std::optional<std::vector<uint8_t>> _productReply; // empty vector: stall
    mutable std::mutex _mutex;
    std::map<uint8_t, int> _stringRequests;
    int _bosRequests = 0;
    mock::SetupPacket _lastString{};
};

// Builds a string descriptor: bLength = 2 + 2 × units, type 0x03, then each UTF-16 unit low byte
// first. For example, "ABCDEFGH" gives 2 + 16 = 18 bytes.
std::vector<uint8_t> utf16Descriptor(const std::u16string& units) {
    std::vector<uint8_t> d{static_cast<uint8_t>(2 + 2 * units.size()), 0x03};
    for (char16_t u : units) {
        d.push_back(static_cast<uint8_t>(u & 0xFF));
        d.push_back(static_cast<uint8_t>(u >> 8));
    }
    return d;
}

// The 512-byte buffer is larger than any text these tests expect. The check that written equals
// strlen ties the reported count to where the zero actually landed. The error code goes to result
// only if the caller asks for it.
std::string productOf(oUSBTree_s* tree, size_t ref, oErr* result = nullptr) {
    char buffer[512];
    size_t written = 0;
    const oErr e = oUSBTree_GetProductString(tree, ref, buffer, sizeof buffer, &written);
    if (result != nullptr) *result = e;
    EXPECT_EQ(written, std::strlen(buffer));
    return std::string(buffer, written);
}

// The path array has 8 entries. Those past depth must stay zero, and only the first depth entries
// are returned.
std::vector<uint8_t> pathOf(oUSBTree_s* tree, size_t ref) {
    oUSBTree_Path_t path{};
    EXPECT_EQ(oUSBTree_GetPortPath(tree, ref, &path), oErrNone);
    for (size_t i = path.depth; i < 8; ++i)
        EXPECT_EQ(path.path[i], 0) << "entry " << i << " past the depth";
    return std::vector<uint8_t>(path.path, path.path + path.depth);
}

using UsbTreeTest = UsbTreeFixture;

// ---- topology ----------------------------------------------------------------------------------------

TEST_F(UsbTreeTest, PathsClassesAndSpeedsFollowTheTopology) {
    // Bus 1 carries a hub with a plain device and a second 12 Mbps hub, which holds a 1.5 Mbps
    // device. Bus 2 is a bare 5000 Mbps root hub. Bus 3 holds a composite device.
    auto& root1 = bed.addRootHub(1);
    auto& hubA = bed.addDevice(root1, 2, mock::hubSpec(0x0424, 0x2514, 4));
    bed.addDevice(hubA, 3, plainDeviceSpec(0x1111, 0x0001));
    auto& hubB = bed.addDevice(hubA, 4, mock::hubSpec(0x0424, 0x2515, 4, "12"));
    mock::DeviceSpec slow = plainDeviceSpec(0x1111, 0x0002);
    slow.speed = "1.5";
    bed.addDevice(hubB, 1, slow);
    bed.addRootHub(2, "5000");
    auto& root2 = bed.addRootHub(3);
    mock::DeviceSpec composite = plainDeviceSpec(0x2222, 0x0003);
    composite.deviceClass = 0xEF;
    composite.deviceSubclass = 0x02;
    composite.deviceProtocol = 0x01;
    composite.speed = "12";
    bed.addDevice(root2, 1, composite);
    list();

    // 8 devices are listed: 3 root hubs, 2 hubs, the plain device, the slow device and the
    // composite one.
    ASSERT_EQ(refs.size(), 8u);
    for (size_t i = 0; i < refs.size(); ++i)
        EXPECT_EQ(refs[i], i) << "the first snapshot's references start at 0, in list order";

    struct Expected {
        uint16_t vid, pid;
        std::vector<uint8_t> path;
        int speed;
    };
    // Each path starts with the bus number and then gives the port at each hop. The speed codes
    // follow sysfs: 1.5 gives 1, 12 gives 2, hubs and devices with no speed set give 3, and 5000
    // gives 4. The {2} entry is the bus 2 root hub, whose 0 here is only its maximum speed. The
    // root hubs of buses 1 and 3 are not checked.
    const Expected expected[] = {
        {0x0424, 0x2514, {1, 2}, 3},       {0x1111, 0x0001, {1, 2, 3}, 3}, {0x0424, 0x2515, {1, 2, 4}, 2},
        {0x1111, 0x0002, {1, 2, 4, 1}, 1}, {0x1D6B, 0x0003, {2}, 0},       {0x2222, 0x0003, {3, 1}, 2},
    };
    for (const auto& e : expected) {
        SCOPED_TRACE(testing::Message() << std::hex << e.vid << ":" << e.pid);
        const size_t ref = refOf(e.vid, e.pid);
        EXPECT_EQ(pathOf(tree.get(), ref), e.path);
        int speed = -1, maxSpeed = -1;
        ASSERT_EQ(oUSBTree_GetSpeed(tree.get(), ref, &speed, &maxSpeed), oErrNone);
        // The 5 Gbps root hub has no BOS: its current speed is no maximum (see MaxSpeed cases).
        EXPECT_EQ(speed, e.vid == 0x1D6B ? 4 : e.speed);
        EXPECT_EQ(maxSpeed, e.speed);
    }

    oUSBTree_Classification_t c{};
    ASSERT_EQ(oUSBTree_GetDeviceClassification(tree.get(), refOf(0x2222, 0x0003), &c), oErrNone);
    EXPECT_EQ(c.classCode, 0xEF);
    EXPECT_EQ(c.subclassCode, 0x02);
    EXPECT_EQ(c.protocolCode, 0x01);
    ASSERT_EQ(oUSBTree_GetDeviceClassification(tree.get(), refOf(0x0424, 0x2514), &c), oErrNone);
    // 0x09 is the USB hub class code, from the hub spec.
    EXPECT_EQ(c.classCode, 0x09);
}

// Six hubs are chained on ports 1 to 6, and the device sits on port 7 of the last one. Bus 1 plus
// seven ports gives depth 8, which fills every entry of the path array.
TEST_F(UsbTreeTest, SevenPortsDeepFillsTheWholePath) {
    mock::MockDevice* parent = &bed.addRootHub(1);
    for (uint8_t port = 1; port <= 6; ++port)
        parent =
            &bed.addDevice(*parent, port, mock::hubSpec(0x0424, static_cast<uint16_t>(0x2500 + port), 7));
    bed.addDevice(*parent, 7, plainDeviceSpec(0x1111, 0x0007));
    list();
    oUSBTree_Path_t path{};
    ASSERT_EQ(oUSBTree_GetPortPath(tree.get(), refOf(0x1111, 0x0007), &path), oErrNone);
    EXPECT_EQ(path.depth, 8);
    EXPECT_EQ(std::vector<uint8_t>(path.path, path.path + 8), (std::vector<uint8_t>{1, 1, 2, 3, 4, 5, 6, 7}));
}

// ---- the reference window ---------------------------------------------------------------------------

using RefQuery = std::function<oErr(oUSBTree_s*, size_t)>;

// The outputs are static, so the captureless lambdas can point at storage that outlives this
// function. Their values are never read. Each query is given valid outputs, so only the reference
// decides whether it fails.
std::vector<std::pair<const char*, RefQuery>> everyRefQuery() {
    static uint16_t u16;
    static uint8_t u8;
    static int i1, i2;
    static bool b;
    static char text[8];
    static size_t written;
    static oUSBTree_Path_t path;
    static oUSBTree_Classification_t cls;
    return {
        {"GetVidPid", [](oUSBTree_s* t, size_t r) { return oUSBTree_GetVidPid(t, r, &u16, &u16); }},
        {"GetManufacturerString",
         [](oUSBTree_s* t, size_t r) { return oUSBTree_GetManufacturerString(t, r, text, 8, &written); }},
        {"GetProductString",
         [](oUSBTree_s* t, size_t r) { return oUSBTree_GetProductString(t, r, text, 8, &written); }},
        {"GetSerialNumberString",
         [](oUSBTree_s* t, size_t r) { return oUSBTree_GetSerialNumberString(t, r, text, 8, &written); }},
        {"GetPortPath", [](oUSBTree_s* t, size_t r) { return oUSBTree_GetPortPath(t, r, &path); }},
        {"GetSpeed", [](oUSBTree_s* t, size_t r) { return oUSBTree_GetSpeed(t, r, &i1, &i2); }},
        {"GetDeviceClassification",
         [](oUSBTree_s* t, size_t r) { return oUSBTree_GetDeviceClassification(t, r, &cls); }},
        {"InterfacesCount",
         [](oUSBTree_s* t, size_t r) { return oUSBTree_GetActiveConfigurationInterfacesCount(t, r, &u8); }},
        {"InterfaceSettingsCount",
         [](oUSBTree_s* t, size_t r) {
             // Interface 0, setting 0 exists on the plain device, so this query succeeds for any
             // reference inside the window.
             return oUSBTree_GetActiveConfigurationInterfaceSettingsCount(t, r, 0, &u8);
         }},
        {"InterfaceClassification",
         [](oUSBTree_s* t, size_t r) {
             return oUSBTree_GetActiveConfigurationInterfaceClassification(t, r, 0, 0, &cls);
         }},
        {"IsDoingIsochronous",
         [](oUSBTree_s* t, size_t r) { return oUSBTree_GetIsDoingIsochronous(t, r, &b); }},
        {"IsDoingBulk", [](oUSBTree_s* t, size_t r) { return oUSBTree_GetIsDoingBulk(t, r, &b); }},
        {"IsDoingInterrupt", [](oUSBTree_s* t, size_t r) { return oUSBTree_GetIsDoingInterrupt(t, r, &b); }},
        {"HasIsochronous",
         [](oUSBTree_s* t, size_t r) { return oUSBTree_GetHasIsochronousEndpoints(t, r, &b); }},
        {"HasBulk", [](oUSBTree_s* t, size_t r) { return oUSBTree_GetHasBulkEndpoints(t, r, &b); }},
        {"HasInterrupt", [](oUSBTree_s* t, size_t r) { return oUSBTree_GetHasInterruptEndpoints(t, r, &b); }},
    };
}

TEST_F(UsbTreeTest, ReferencesOutsideTheWindowAreParameterErrors) {
    auto& root = bed.addRootHub(1);
    bed.addDevice(root, 1, plainDeviceSpec(0x1111, 0x0001));
    // The tree is made here without list(), so it has taken no snapshot yet.
    context = makeContext();
    tree = makeTree(context.get());

    // Nothing is listed before the first snapshot.
    for (const auto& [name, query] : everyRefQuery())
        EXPECT_EQ(query(tree.get(), 0), oErrParam) << name << " before any snapshot";

    const std::vector<size_t> first = listDevices(tree.get());
    // The first snapshot numbers its 2 devices (root hub and device) 0 and 1, so 2 is the first
    // reference past the window.
    ASSERT_EQ(first, (std::vector<size_t>{0, 1}));
    for (const auto& [name, query] : everyRefQuery()) {
        EXPECT_EQ(query(tree.get(), 1), oErrNone) << name << " inside the window";
        EXPECT_EQ(query(tree.get(), 2), oErrParam) << name << " past the window";
    }

    // A new snapshot moves the window past the old references.
    const std::vector<size_t> second = listDevices(tree.get());
    // The second snapshot continues the numbering at 2 rather than restarting at 0. A reference
    // from an older snapshot therefore never names a device of the newer one.
    ASSERT_EQ(second, (std::vector<size_t>{2, 3}));
    for (const auto& [name, query] : everyRefQuery()) {
        EXPECT_EQ(query(tree.get(), 1), oErrParam) << name << " with a reference of the old snapshot";
        EXPECT_EQ(query(tree.get(), 3), oErrNone) << name << " with a new reference";
        // The largest size_t value must also fall outside the window.
        EXPECT_EQ(query(tree.get(), ~size_t{0}), oErrParam) << name << " with the largest reference";
    }
}

TEST_F(UsbTreeTest, CapacityLimitsTheReferencesInListOrder) {
    // 200 devices on two buses, plus their root hubs.
    for (int bus = 1; bus <= 2; ++bus) {
        auto& root = bed.addRootHub(bus);
        for (int port = 1; port <= 100; ++port)
            bed.addDevice(root, static_cast<uint8_t>(port),
                          plainDeviceSpec(0x1000, static_cast<uint16_t>(bus * 1000 + port)));
    }
    context = makeContext();

    Tree all = makeTree(context.get());
    const std::vector<size_t> allRefs = listDevices(all.get());
    // 202 = 2 buses × 100 devices + 2 root hubs.
    ASSERT_EQ(allRefs.size(), 202u);
    std::vector<std::pair<uint16_t, uint16_t>> order;
    for (size_t ref : allRefs) {
        uint16_t vid = 0, pid = 0;
        ASSERT_EQ(oUSBTree_GetVidPid(all.get(), ref, &vid, &pid), oErrNone);
        order.emplace_back(vid, pid);
    }

    // A fresh tree on the same context, so its references again start at 0. The 0xDEAD filler
    // shows which entries the call overwrote.
    Tree limited = makeTree(context.get());
    std::vector<size_t> some(128, 0xDEAD);
    size_t count = 0;
    ASSERT_EQ(oUSBTree_GetDevices(limited.get(), some.data(), some.size(), &count), oErrNone);
    ASSERT_EQ(count, 128u);
    for (size_t i = 0; i < count; ++i) {
        // The 128 references returned are 0 to 127, naming the same devices in the same order as
        // the full listing's first 128.
        EXPECT_EQ(some[i], i);
        uint16_t vid = 0, pid = 0;
        ASSERT_EQ(oUSBTree_GetVidPid(limited.get(), some[i], &vid, &pid), oErrNone);
        EXPECT_EQ(std::make_pair(vid, pid), order[i]) << "reference " << i;
    }
    // The devices past the capacity are in the snapshot all the same.
    uint16_t vid = 0, pid = 0;
    // Reference 201 was never returned, yet it resolves. The capacity limits only the array; the
    // snapshot holds all 202 devices.
    EXPECT_EQ(oUSBTree_GetVidPid(limited.get(), 201, &vid, &pid), oErrNone);
    EXPECT_EQ(std::make_pair(vid, pid), order[201]);

    // Capacity 0 lists nothing and needs no array.
    EXPECT_EQ(oUSBTree_GetDevices(limited.get(), nullptr, 0, &count), oErrNone);
    EXPECT_EQ(count, 0u);
}

// ---- strings ----------------------------------------------------------------------------------------

struct StringCase {
    const char* name;
    // An empty vector makes the device stall the request; any other vector is sent as the raw
    // descriptor.
    std::optional<std::vector<uint8_t>> reply; // none: the device's own product text "Widget"
    std::string expected;
};

// googletest calls this to print a parameter, so failures show the case name instead of the raw
// bytes.
void PrintTo(const StringCase& c, std::ostream* os) {
    *os << c.name;
}

class StringDescriptorTest : public UsbTreeTest, public testing::WithParamInterface<StringCase> {};

TEST_P(StringDescriptorTest, ProductTextFromTheDescriptor) {
    auto& root = bed.addRootHub(1);
    auto handler = std::make_shared<StringHandler>(GetParam().reply);
    bed.addDevice(root, 1, plainDeviceSpec(0x1111, 0x0001), handler);
    list();
    const size_t ref = refOf(0x1111, 0x0001);

    oErr result = oErrUnknown;
    EXPECT_EQ(productOf(tree.get(), ref, &result), GetParam().expected);
    // The call succeeds even when the descriptor is stalled, truncated or holds bad UTF-16; such
    // replies give an empty text, not an error.
    EXPECT_EQ(result, oErrNone);
    // A bad product string spoils no other string.
    char buffer[64];
    size_t written = 0;
    ASSERT_EQ(oUSBTree_GetManufacturerString(tree.get(), ref, buffer, sizeof buffer, &written), oErrNone);
    EXPECT_STREQ(buffer, "Acme");
    ASSERT_EQ(oUSBTree_GetSerialNumberString(tree.get(), ref, buffer, sizeof buffer, &written), oErrNone);
    EXPECT_STREQ(buffer, "A1");
    EXPECT_EQ(written, 2u);

    // The request: a standard GET_DESCRIPTOR for the string in US English, for up to 256 bytes.
    const mock::SetupPacket setup = handler->lastString();
    EXPECT_EQ(setup.requestType, 0x80);
    EXPECT_EQ(setup.request, 0x06);
    EXPECT_EQ(setup.value >> 8, 0x03);
    EXPECT_EQ(setup.index, 0x0409);
    EXPECT_EQ(setup.length, 256);
}

// 18 bytes are a 2-byte header and 8 units. A length of 3 leaves one byte, less than a whole unit,
// so the text is empty. A length of 7 leaves 5 payload bytes: two whole units, "AB", plus half of
// 'C', which is dropped. An unpaired surrogate empties the whole text rather than failing the
// call.
INSTANTIATE_TEST_SUITE_P(
    Replies, StringDescriptorTest,
    testing::Values(StringCase{"Plain", std::nullopt, "Widget"},
                    StringCase{"EighteenBytesAreEightCharacters", utf16Descriptor(u"ABCDEFGH"), "ABCDEFGH"},
                    StringCase{"TwoBytesAreEmpty", std::vector<uint8_t>{2, 0x03}, ""},
                    StringCase{"ThreeBytesAreEmpty", std::vector<uint8_t>{3, 0x03, 'A'}, ""},
                    StringCase{"OddLengthDropsTheHalfUnit",
                               std::vector<uint8_t>{7, 0x03, 'A', 0, 'B', 0, 'C'}, "AB"},
                    StringCase{"NonAsciiBecomesUtf8", utf16Descriptor(u"\u00e9\u4e2d\U0001F600"),
                               "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},
                    StringCase{"UnpairedHighSurrogateIsEmpty", utf16Descriptor(u"A\xD83D"), ""},
                    StringCase{"UnpairedLowSurrogateIsEmpty",
                               utf16Descriptor(u"\xDE00"
                                               u"B"),
                               ""},
                    StringCase{"StallIsEmpty", std::vector<uint8_t>{}, ""}),
    [](const testing::TestParamInfo<StringCase>& info) { return std::string(info.param.name); });

TEST_F(UsbTreeTest, StringsAndMaximumSpeedAreReadOncePerNode) {
    auto& root = bed.addRootHub(1);
    auto handler = std::make_shared<StringHandler>();
    mock::DeviceSpec spec = plainDeviceSpec(0x1111, 0x0001);
    // With no product text the device has iProduct 0, and the product string comes back empty
    // without any request.
    spec.product.clear(); // iProduct 0
    bed.addDevice(root, 1, spec, handler);
    list();
    const size_t ref = refOf(0x1111, 0x0001);

    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(productOf(tree.get(), ref), "");
        int speed = 0, maxSpeed = 0;
        EXPECT_EQ(oUSBTree_GetSpeed(tree.get(), ref, &speed, &maxSpeed), oErrNone);
        char buffer[16];
        size_t written = 0;
        EXPECT_EQ(oUSBTree_GetManufacturerString(tree.get(), ref, buffer, sizeof buffer, &written), oErrNone);
    }
    // Across three rounds, index 1 and index 3 are each requested only once and the BOS only once,
    // so the node keeps what it read. Index 3 is read although the loop never asks for the serial
    // number string.
    EXPECT_EQ(handler->stringRequests(kProductIndex), 0) << "index 0 needs no transfer";
    EXPECT_EQ(handler->stringRequests(1), 1);
    EXPECT_EQ(handler->stringRequests(3), 1);
    EXPECT_EQ(handler->bosRequests(), 1);

    // Another tree reads them again.
    Tree other = makeTree(context.get());
    const auto otherRefs = listDevices(other.get());
    EXPECT_EQ(productOf(other.get(), *findRef(other.get(), otherRefs, 0x1111, 0x0001)), "");
    EXPECT_EQ(handler->stringRequests(1), 2);
}

TEST_F(UsbTreeTest, LongTextIsCutToTheCapacity) {
    auto& root = bed.addRootHub(1);
    // 127 three-byte characters: 381 bytes of UTF-8, the most a 256-byte descriptor can give.
    bed.addDevice(root, 1, plainDeviceSpec(0x1111, 0x0001),
                  std::make_shared<StringHandler>(utf16Descriptor(std::u16string(127, u'\u4e2d'))));
    list();
    const size_t ref = refOf(0x1111, 0x0001);
    // 127 × 3 = 381 bytes arrive whole in the 512-byte buffer.
    EXPECT_EQ(productOf(tree.get(), ref).size(), 381u);

    std::vector<char> buffer(379, 'x');
    size_t written = 0;
    ASSERT_EQ(oUSBTree_GetProductString(tree.get(), ref, buffer.data(), buffer.size(), &written), oErrNone);
    // 379 bytes of capacity leave room for 378 bytes of text. 378 = 126 × 3, so the cut falls
    // exactly between two characters.
    EXPECT_EQ(written, 378u);
    EXPECT_EQ(buffer[378], '\0');
    EXPECT_EQ(std::strlen(buffer.data()), 378u);

    // Capacity 1 holds only the terminating zero; capacity 0 holds nothing and is refused.
    buffer.assign(4, 'x');
    ASSERT_EQ(oUSBTree_GetProductString(tree.get(), ref, buffer.data(), 1, &written), oErrNone);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], 'x');
    written = 7;
    // Unlike capacity 1, capacity 0 is a parameter error. The written count is cleared from 7 to
    // 0, and the buffer is not touched.
    EXPECT_EQ(oUSBTree_GetProductString(tree.get(), ref, buffer.data(), 0, &written), oErrParam);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(buffer[1], 'x');
}

// ---- speeds -----------------------------------------------------------------------------------------

struct SpeedCase {
    const char* name;
    std::string sysfsSpeed;
    // The speed fields use the same codes as sysfs speeds: 1.5 gives 1, 12 gives 2, 480 gives 3,
    // 5000 gives 4, and 10000 gives 5.
    std::vector<uint8_t> bos; // empty: the device stalls the request
    int speed;
    int maxSpeed;
};

void PrintTo(const SpeedCase& c, std::ostream* os) {
    *os << c.name;
}

class MaxSpeedTest : public UsbTreeTest, public testing::WithParamInterface<SpeedCase> {};

TEST_P(MaxSpeedTest, FromTheSuperSpeedCapabilityAndTheCurrentSpeed) {
    // The root hub runs at 10000 so that no device under it is limited by its parent.
    auto& root = bed.addRootHub(1, "10000");
    mock::DeviceSpec spec = plainDeviceSpec(0x1111, 0x0001);
    spec.speed = GetParam().sysfsSpeed;
    spec.bos = GetParam().bos;
    bed.addDevice(root, 1, spec);
    list();
    int speed = -1, maxSpeed = -1;
    ASSERT_EQ(oUSBTree_GetSpeed(tree.get(), refOf(0x1111, 0x0001), &speed, &maxSpeed), oErrNone);
    EXPECT_EQ(speed, GetParam().speed);
    EXPECT_EQ(maxSpeed, GetParam().maxSpeed);
}

// A 7-byte USB 2.0 Extension device capability (type 0x10, kind 0x02). It carries no SuperSpeed
// information, so it leaves the maximum speed at the current speed.
const std::vector<uint8_t> kUsb2Extension{7, 0x10, 0x02, 0x02, 0, 0, 0};

// Below SuperSpeed without a SuperSpeed capability, the maximum equals the current speed. With
// one, the maximum follows the highest bit set in its argument: 0x0007 gives 3, 0x000E and 0x000F
// give 4. A 5000 device without the capability has maximum 0, meaning unknown. A 10000 device has
// 5 whatever its BOS says. Only the first SuperSpeed capability is read: 0x0007 followed by 0x000F
// gives 3.
INSTANTIATE_TEST_SUITE_P(
    Devices, MaxSpeedTest,
    testing::Values(
        SpeedCase{"LowWithoutBos", "1.5", {}, 1, 1}, SpeedCase{"FullWithoutBos", "12", {}, 2, 2},
        SpeedCase{"HighWithoutBos", "480", {}, 3, 3},
        SpeedCase{"HighWithUsb2ExtensionOnly", "480", bosDescriptor({kUsb2Extension}), 3, 3},
        SpeedCase{"HighOnASuperSpeedDevice", "480", bosDescriptor({superSpeedCapability(0x000E)}), 3, 4},
        SpeedCase{"FullWithAllSpeedsSupported", "12",
                  bosDescriptor({kUsb2Extension, superSpeedCapability(0x0F)}), 2, 4},
        SpeedCase{"SuperWithCapability", "5000", bosDescriptor({superSpeedCapability(0x000E)}), 4, 4},
        SpeedCase{"SuperWithoutCapabilityIsUnknown", "5000", {}, 4, 0},
        SpeedCase{"OnlyTheFirstCapabilityCounts", "5000",
                  bosDescriptor({superSpeedCapability(0x0007), superSpeedCapability(0x000F)}), 4, 3},
        SpeedCase{"SuperPlusWithoutBos", "10000", {}, 5, 5},
        SpeedCase{"SuperPlusWhateverItsBosSays", "10000", bosDescriptor({superSpeedCapability(0x0003)}), 5,
                  5}),
    [](const testing::TestParamInfo<SpeedCase>& info) { return std::string(info.param.name); });

TEST_F(UsbTreeTest, MalformedSuperSpeedCapabilityFailsTheDeviceRead) {
    auto& root = bed.addRootHub(1);
    mock::DeviceSpec spec = plainDeviceSpec(0x1111, 0x0001);
    // Length 3, device capability 0x10, SuperSpeed kind 0x03: the header announces the capability
    // but holds none of its fields.
    spec.bos = bosDescriptor({{3, 0x10, 0x03}}); // a SuperSpeed capability too short to parse
    bed.addDevice(root, 1, spec);
    list();
    const size_t ref = refOf(0x1111, 0x0001);
    int speed = -1, maxSpeed = -1;
    // The broken BOS fails the whole device read. The speed call returns oErrIO with both outputs
    // zeroed, and the product read, which needs no BOS, fails the same way.
    EXPECT_EQ(oUSBTree_GetSpeed(tree.get(), ref, &speed, &maxSpeed), oErrIO);
    EXPECT_EQ(speed, 0);
    EXPECT_EQ(maxSpeed, 0);
    oErr result = oErrNone;
    EXPECT_EQ(productOf(tree.get(), ref, &result), "");
    EXPECT_EQ(result, oErrIO);
}

// ---- devices that cannot be opened ------------------------------------------------------------------

// What Linux tells without opening a device: the texts the kernel read when it was plugged in, its current
// speed (its SuperSpeed capability would need it opened, so that is the highest speed known), its path,
// interfaces and endpoints.
TEST_F(UsbTreeTest, UnopenableDeviceGivesTheKernelsTextsAndItsCurrentSpeed) {
    auto& root = bed.addRootHub(1);
    auto handler = std::make_shared<StringHandler>();
    auto& device = bed.addDevice(root, 3, plainDeviceSpec(0x1111, 0x0001), handler);
    mock::DeviceSpec disk = plainDeviceSpec(0x1111, 0x0002, "Disk");
    disk.speed = "5000";
    disk.bos = bosDescriptor({superSpeedCapability(0x000E)});
    auto& superSpeed = bed.addDevice(root, 4, disk);
    // The kernel's text differs from the device's own, so the test sees where each comes from.
    setKernelAttribute(bed, device, "product", "Widget as the kernel read it\n");
    hideDeviceNode(bed, device);
    hideDeviceNode(bed, superSpeed);
    list();
    const size_t ref = refOf(0x1111, 0x0001);

    // The buffer starts with stale text so the check below proves it was overwritten.
    char buffer[64] = "stale";
    size_t written = 0;
    EXPECT_EQ(oUSBTree_GetProductString(tree.get(), ref, buffer, sizeof buffer, &written), oErrNone);
    EXPECT_STREQ(buffer, "Widget as the kernel read it");
    EXPECT_EQ(written, std::strlen(buffer));
    EXPECT_EQ(oUSBTree_GetManufacturerString(tree.get(), ref, buffer, sizeof buffer, &written), oErrNone);
    EXPECT_STREQ(buffer, "Acme");
    EXPECT_EQ(oUSBTree_GetSerialNumberString(tree.get(), ref, buffer, sizeof buffer, &written), oErrNone);
    EXPECT_STREQ(buffer, "A1");
    int speed = -1, maxSpeed = -1;
    EXPECT_EQ(oUSBTree_GetSpeed(tree.get(), ref, &speed, &maxSpeed), oErrNone);
    // Without opening the device, the current speed (3) is also its maximum.
    EXPECT_EQ(speed, 3);
    EXPECT_EQ(maxSpeed, 3);
    EXPECT_EQ(handler->stringRequests(kProductIndex), 0) << "nothing reached the device";

    // A SuperSpeed device without its capability: the Parts' rule for speed 4 gives no highest speed.
    const size_t diskRef = refOf(0x1111, 0x0002);
    EXPECT_EQ(productOf(tree.get(), diskRef), "Disk");
    EXPECT_EQ(oUSBTree_GetSpeed(tree.get(), diskRef, &speed, &maxSpeed), oErrNone);
    EXPECT_EQ(speed, 4);
    EXPECT_EQ(maxSpeed, 0);

    // Everything that needs no open works as ever.
    EXPECT_EQ(pathOf(tree.get(), ref), (std::vector<uint8_t>{1, 3}));
    uint8_t interfaces = 0;
    EXPECT_EQ(oUSBTree_GetActiveConfigurationInterfacesCount(tree.get(), ref, &interfaces), oErrNone);
    EXPECT_EQ(interfaces, 1);
    bool bulk = false;
    EXPECT_EQ(oUSBTree_GetHasBulkEndpoints(tree.get(), ref, &bulk), oErrNone);
    EXPECT_TRUE(bulk);

    // Once the devices open, a new tree reads their own strings and capabilities.
    restoreDeviceNode(bed, device);
    restoreDeviceNode(bed, superSpeed);
    list();
    EXPECT_EQ(productOf(tree.get(), refOf(0x1111, 0x0001)), "Widget");
    EXPECT_EQ(oUSBTree_GetSpeed(tree.get(), refOf(0x1111, 0x0002), &speed, &maxSpeed), oErrNone);
    // The disk's SuperSpeed capability, 0x000E, now read from the device, gives maximum 4.
    EXPECT_EQ(maxSpeed, 4);
}

// A device that cannot be opened and that the kernel no longer has at its place (the address there is
// another device's by now) fails its strings and speeds with the open's error, and keeps nothing of it.
TEST_F(UsbTreeTest, UnopenableDeviceUnknownToTheKernelFailsOnlyItsStringsAndSpeeds) {
    auto& root = bed.addRootHub(1);
    auto& device = bed.addDevice(root, 3, plainDeviceSpec(0x1111, 0x0001));
    hideDeviceNode(bed, device);
    list();
    const size_t ref = refOf(0x1111, 0x0001);
    // The address changes only after the listing, so the tree still holds the node but the kernel
    // no longer matches it.
    setKernelAttribute(bed, device, "devnum", "99\n");

    char buffer[32] = "stale";
    // written starts at 9 and the buffer at "stale", so the test can see the failed read clear
    // both.
    size_t written = 9;
    EXPECT_EQ(oUSBTree_GetProductString(tree.get(), ref, buffer, sizeof buffer, &written), oErrIO);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(oUSBTree_GetManufacturerString(tree.get(), ref, buffer, sizeof buffer, &written), oErrIO);
    EXPECT_EQ(oUSBTree_GetSerialNumberString(tree.get(), ref, buffer, sizeof buffer, &written), oErrIO);
    int speed = -1, maxSpeed = -1;
    EXPECT_EQ(oUSBTree_GetSpeed(tree.get(), ref, &speed, &maxSpeed), oErrIO);
    EXPECT_EQ(speed, 0);
    EXPECT_EQ(maxSpeed, 0);
    // The path and the interfaces come from the listing itself and still succeed.
    EXPECT_EQ(pathOf(tree.get(), ref), (std::vector<uint8_t>{1, 3}));
    uint8_t interfaces = 0;
    EXPECT_EQ(oUSBTree_GetActiveConfigurationInterfacesCount(tree.get(), ref, &interfaces), oErrNone);
    EXPECT_EQ(interfaces, 1);

    // A failed read is not kept: once the device opens, the same node reads its strings.
    restoreDeviceNode(bed, device);
    // The same reference, on the same tree, now reads the device's own text, so the earlier
    // failure was not stored on the node.
    EXPECT_EQ(productOf(tree.get(), ref), "Widget");
    EXPECT_EQ(oUSBTree_GetSpeed(tree.get(), ref, &speed, &maxSpeed), oErrNone);
    // The plain device runs at the default speed 3 and reports no SuperSpeed capability, so its
    // maximum is 3.
    EXPECT_EQ(maxSpeed, 3);
}

// ---- reading each device once ---------------------------------------------------------------------

// Trees made with one cache read a device's strings, BOS and configurations once while it stays at its
// bus, port path and address; a device plugged in again (a new address) is read again, and one that is
// gone is forgotten.
TEST_F(UsbTreeTest, TreesWithACacheReadADeviceOnceWhileItStaysWhereItIs) {
    auto& root = bed.addRootHub(1);
    auto stays = std::make_shared<StringHandler>();
    bed.addDevice(root, 1, plainDeviceSpec(0x1111, 0x0001, "Stays"), stays);
    auto first = std::make_shared<StringHandler>();
    auto* replugged = &bed.addDevice(root, 2, plainDeviceSpec(0x1111, 0x0002, "Replugged"), first);
    context = makeContext();
    UsbDeviceCache cache;

    // Everything a list poll reads of each device, through a new tree each time.
    auto readAll = [&]() {
        oUSBTree_s* raw = nullptr;
        EXPECT_EQ(oUSBTree_CreateWithCache(&raw, context.get(), &cache), oErrNone);
        Tree own(raw);
        const std::vector<size_t> r = listDevices(own.get());
        std::multiset<std::string> products;
        for (size_t ref : r) {
            int speed = 0, maxSpeed = 0;
            bool bulk = false;
            EXPECT_EQ(oUSBTree_GetSpeed(own.get(), ref, &speed, &maxSpeed), oErrNone);
            EXPECT_EQ(oUSBTree_GetHasBulkEndpoints(own.get(), ref, &bulk), oErrNone);
            EXPECT_EQ(oUSBTree_GetIsDoingBulk(own.get(), ref, &bulk), oErrNone);
            products.insert(productOf(own.get(), ref));
        }
        return products;
    };
    const auto firstList = readAll();
    EXPECT_EQ(firstList, (std::multiset<std::string>{"Root hub", "Stays", "Replugged"}));
    for (int round = 0; round < 3; ++round)
        EXPECT_EQ(readAll(), firstList);
    // Four listings and three queries per device per listing, yet the product string and the BOS
    // reach each device once.
    EXPECT_EQ(stays->stringRequests(kProductIndex), 1);
    EXPECT_EQ(stays->bosRequests(), 1);
    EXPECT_EQ(first->stringRequests(kProductIndex), 1);
    // The cache holds 3 entries: the root hub and the two devices.
    EXPECT_EQ(cache.size(), 3u);

    // Unplugged and plugged in again at the same port: a new address, read afresh.
    bed.remove(*replugged);
    auto second = std::make_shared<StringHandler>();
    // The new device sits at the same port but gets a new address and a new handler, so nothing
    // cached for the old one may be used for it.
    replugged = &bed.addDevice(root, 2, plainDeviceSpec(0x1111, 0x0002, "Replugged"), second);
    // Until libusb has seen the new device, the listing holds the old one (from the cache) or neither.
    ASSERT_TRUE(helix::testwait::eventually(
        [&] { return readAll() == firstList && second->stringRequests(kProductIndex) == 1; }));
    EXPECT_EQ(second->stringRequests(kProductIndex), 1);
    EXPECT_EQ(readAll(), firstList);
    EXPECT_EQ(second->stringRequests(kProductIndex), 1);
    // Later listings do not ask the replugged device again, and the device that stayed was never
    // asked after the first listing.
    EXPECT_EQ(stays->stringRequests(kProductIndex), 1) << "the device that stayed is not read again";

    // Gone: forgotten at the next listing.
    bed.remove(*replugged);
    // With the device gone, only the root hub and the device that stayed are listed, and the cache
    // drops the absent entry down to 2.
    ASSERT_TRUE(helix::testwait::eventually([&] { return readAll().size() == 2; }));
    EXPECT_EQ(cache.size(), 2u);
}

// Stalls the product string request until told to answer.
class ProductStallsAtFirst : public mock::DeviceHandler {
public:
    mock::ControlResult control(const mock::SetupPacket& setup, const std::vector<uint8_t>& out) override {
        // 0x0300 | kProductIndex is wValue for the product string: type 0x03 in the high byte, the
        // index in the low byte.
        if (setup.requestType == 0x80 && setup.request == 0x06 && setup.value == (0x0300 | kProductIndex) &&
            stalling)
            return {{}, -EPIPE};
        return DeviceHandler::control(setup, out);
    }
    // The test flips this between listings to switch the stall on and off.
    std::atomic<bool> stalling{true};
};

// A string request that failed is not kept: the next tree made with the cache asks again, and keeps
// the answer once it comes.
TEST_F(UsbTreeTest, TreesWithACacheReadAgainATextThatCouldNotBeRead) {
    auto& root = bed.addRootHub(1);
    auto handler = std::make_shared<ProductStallsAtFirst>();
    bed.addDevice(root, 1, plainDeviceSpec(0x1111, 0x0001, "Slow"), handler);
    context = makeContext();
    UsbDeviceCache cache;
    auto productNow = [&]() {
        oUSBTree_s* raw = nullptr;
        EXPECT_EQ(oUSBTree_CreateWithCache(&raw, context.get(), &cache), oErrNone);
        Tree own(raw);
        const auto ref = findRef(own.get(), listDevices(own.get()), 0x1111, 0x0001);
        return ref ? productOf(own.get(), *ref) : std::string("(not listed)");
    };
    // A stalled product string gives empty text, not an error. The second call shows the empty
    // result was not cached, because the device is asked again.
    EXPECT_EQ(productNow(), "");
    EXPECT_EQ(productNow(), "") << "still stalling";
    handler->stalling = false;
    EXPECT_EQ(productNow(), "Slow");
    handler->stalling = true;
    // Once a read succeeds, its text is kept in the cache, and a stall later does not bring back
    // the empty text.
    EXPECT_EQ(productNow(), "Slow") << "a text read in full is kept";
}

// ---- interfaces and endpoints -----------------------------------------------------------------------

TEST_F(UsbTreeTest, InterfacesAndAlternateSettingsOfTheActiveConfiguration) {
    auto& root = bed.addRootHub(1);
    mock::DeviceSpec spec = plainDeviceSpec(0x1111, 0x0001);
    // Each row is: interface number, alternate setting, class, subclass, protocol, and endpoints.
    // Endpoint attributes 0x01, 0x02 and 0x03 are isochronous, bulk and interrupt transfers.
    spec.interfaces = {
        {0, 0, 0x0E, 0x01, 0x00, {{0x83, 0x03, 16, 4}}},
        {0, 1, 0x0E, 0x02, 0x01, {{0x81, 0x01, 1024, 1}}},
        {1, 0, 0x03, 0x01, 0x02, {{0x82, 0x03, 8, 10}}},
    };
    bed.addDevice(root, 1, spec);
    list();
    const size_t ref = refOf(0x1111, 0x0001);

    uint8_t count = 0;
    ASSERT_EQ(oUSBTree_GetActiveConfigurationInterfacesCount(tree.get(), ref, &count), oErrNone);
    EXPECT_EQ(count, 2);
    ASSERT_EQ(oUSBTree_GetActiveConfigurationInterfaceSettingsCount(tree.get(), ref, 0, &count), oErrNone);
    EXPECT_EQ(count, 2);
    ASSERT_EQ(oUSBTree_GetActiveConfigurationInterfaceSettingsCount(tree.get(), ref, 1, &count), oErrNone);
    EXPECT_EQ(count, 1);

    oUSBTree_Classification_t c{};
    ASSERT_EQ(oUSBTree_GetActiveConfigurationInterfaceClassification(tree.get(), ref, 0, 1, &c), oErrNone);
    EXPECT_EQ(c.classCode, 0x0E);
    EXPECT_EQ(c.subclassCode, 0x02);
    EXPECT_EQ(c.protocolCode, 0x01);
    ASSERT_EQ(oUSBTree_GetActiveConfigurationInterfaceClassification(tree.get(), ref, 1, 0, &c), oErrNone);
    EXPECT_EQ(c.classCode, 0x03);
    EXPECT_EQ(c.protocolCode, 0x02);

    // Out of range: a parameter error; the classification is left as it was, a count is cleared.
    const struct { int interface, setting; } outside[] = {{2, 0}, {-1, 0}, {0, 2}, {1, 1}, {0, -1}};
    for (const auto& o : outside) {
        SCOPED_TRACE(testing::Message() << "interface " << o.interface << " setting " << o.setting);
        EXPECT_EQ(oUSBTree_GetActiveConfigurationInterfaceClassification(tree.get(), ref, o.interface,
                                                                         o.setting, &c),
                  oErrParam);
        // Every failure leaves the classification from the last successful call (class 0x03) in
        // place.
        EXPECT_EQ(c.classCode, 0x03);
    }
    count = 9;
    EXPECT_EQ(oUSBTree_GetActiveConfigurationInterfaceSettingsCount(tree.get(), ref, 2, &count), oErrParam);
    // A settings count, unlike a classification, is cleared to 0 when the call fails.
    EXPECT_EQ(count, 0);

    bool iso = false, interrupt = false, bulk = true;
    EXPECT_EQ(oUSBTree_GetIsDoingIsochronous(tree.get(), ref, &iso), oErrNone);
    EXPECT_EQ(oUSBTree_GetIsDoingInterrupt(tree.get(), ref, &interrupt), oErrNone);
    EXPECT_EQ(oUSBTree_GetIsDoingBulk(tree.get(), ref, &bulk), oErrNone);
    // The isochronous endpoint sits in alternate setting 1, not setting 0. The query still finds
    // it, so every alternate setting of the active configuration is searched.
    EXPECT_TRUE(iso) << "the isochronous endpoint is in an alternate setting";
    EXPECT_TRUE(interrupt);
    EXPECT_FALSE(bulk);
}

// A configuration descriptor with this value and these interfaces.
std::vector<uint8_t> configuration(uint8_t value, std::vector<mock::InterfaceSpec> interfaces) {
    mock::DeviceSpec spec;
    spec.interfaces = std::move(interfaces);
    std::vector<uint8_t> c = mock::configurationDescriptor(spec);
    // Byte 5 of a configuration descriptor is bConfigurationValue, overwritten after the mock
    // builds the descriptor.
    c[5] = value;
    return c;
}

// An empty value is how the kernel shows a device that has no active configuration.
void setActiveConfiguration(const mock::Testbed& bed, const mock::MockDevice& device,
                            const std::string& value) {
    // sysPath() starts with '/'. Dropping it keeps std::filesystem's operator/ from discarding the
    // testbed root in favor of an absolute path.
    std::ofstream(std::filesystem::path(bed.rootDir()) / device.sysPath().substr(1) / "bConfigurationValue",
                  std::ios::trunc)
        << (value.empty() ? "" : value + "\n");
}

struct EndpointKinds {
    bool iso, bulk, interrupt;
    // The defaulted == and the operator<< below let EXPECT_EQ compare three kinds at once and
    // print them on failure.
    bool operator==(const EndpointKinds&) const = default;
};

std::ostream& operator<<(std::ostream& os, const EndpointKinds& k) {
    return os << "{iso " << k.iso << ", bulk " << k.bulk << ", interrupt " << k.interrupt << "}";
}

TEST_F(UsbTreeTest, EndpointKindsInTheActiveConfigurationAndInAnyConfiguration) {
    auto& root = bed.addRootHub(1);
    auto& first = bed.addDevice(root, 1, plainDeviceSpec(0x1111, 0x0001));
    auto& second = bed.addDevice(root, 2, plainDeviceSpec(0x1111, 0x0002));
    auto& unconfigured = bed.addDevice(root, 3, plainDeviceSpec(0x1111, 0x0003));
    // Configuration 1 has one interface with a bulk IN and a bulk OUT endpoint. Configuration 2
    // has an isochronous endpoint on one interface and an interrupt endpoint on another. All three
    // devices get both configurations.
    const std::vector<std::vector<uint8_t>> configurations = {
        configuration(1, {{0, 0, 0xFF, 0, 0, {{0x81, 0x02}, {0x01, 0x02}}}}),
        configuration(
            2, {{0, 0, 0x01, 0x02, 0, {{0x83, 0x01, 192, 1}}}, {1, 0, 0x03, 0, 0, {{0x84, 0x03, 8, 1}}}}),
    };
    for (auto* device : {&first, &second, &unconfigured})
        replaceConfigurations(bed, *device, configurations);
    setActiveConfiguration(bed, second, "2");
    setActiveConfiguration(bed, unconfigured, "");
    list();

    const auto doing = [&](size_t ref, oErr expected) {
        // The kinds start true so that a query clearing its output on failure shows up as false.
        EndpointKinds k{true, true, true};
        EXPECT_EQ(oUSBTree_GetIsDoingIsochronous(tree.get(), ref, &k.iso), expected);
        EXPECT_EQ(oUSBTree_GetIsDoingBulk(tree.get(), ref, &k.bulk), expected);
        EXPECT_EQ(oUSBTree_GetIsDoingInterrupt(tree.get(), ref, &k.interrupt), expected);
        return k;
    };
    const auto has = [&](size_t ref) {
        EndpointKinds k{};
        EXPECT_EQ(oUSBTree_GetHasIsochronousEndpoints(tree.get(), ref, &k.iso), oErrNone);
        EXPECT_EQ(oUSBTree_GetHasBulkEndpoints(tree.get(), ref, &k.bulk), oErrNone);
        EXPECT_EQ(oUSBTree_GetHasInterruptEndpoints(tree.get(), ref, &k.interrupt), oErrNone);
        return k;
    };
    const EndpointKinds all{true, true, true};

    const size_t firstRef = refOf(0x1111, 0x0001);
    // The first device's active configuration is 1, so only bulk is in use. The Has queries cover
    // every configuration and see all three kinds.
    EXPECT_EQ(doing(firstRef, oErrNone), (EndpointKinds{false, true, false}));
    EXPECT_EQ(has(firstRef), all);

    const size_t secondRef = refOf(0x1111, 0x0002);
    // The second device is set to configuration 2, so isochronous and interrupt are in use. Its
    // interface 0 reports class 0x01, which comes from configuration 2.
    EXPECT_EQ(doing(secondRef, oErrNone), (EndpointKinds{true, false, true}));
    EXPECT_EQ(has(secondRef), all);
    oUSBTree_Classification_t c{};
    ASSERT_EQ(oUSBTree_GetActiveConfigurationInterfaceClassification(tree.get(), secondRef, 0, 0, &c),
              oErrNone);
    EXPECT_EQ(c.classCode, 0x01);

    // No active configuration: the active-configuration queries fail and clear their outputs.
    const size_t unconfiguredRef = refOf(0x1111, 0x0003);
    // With an empty bConfigurationValue, every active-configuration query returns oErrNotFound and
    // clears its output to false. The Has queries still read every configuration.
    EXPECT_EQ(doing(unconfiguredRef, oErrNotFound), (EndpointKinds{false, false, false}));
    uint8_t count = 5;
    EXPECT_EQ(oUSBTree_GetActiveConfigurationInterfacesCount(tree.get(), unconfiguredRef, &count),
              oErrNotFound);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(has(unconfiguredRef), all);
}

TEST_F(UsbTreeTest, UnreadableLaterConfigurationFailsTheWholeDeviceQuery) {
    auto& root = bed.addRootHub(1);
    auto& device = bed.addDevice(root, 1, plainDeviceSpec(0x1111, 0x0001));
    std::vector<uint8_t> broken = configuration(2, {{0, 0, 0x01, 0x02, 0, {{0x83, 0x01, 192, 1}}}});
    // Offset 9 is the bLength of the first interface descriptor, right after the 9-byte
    // configuration header; 2 bytes is shorter than any descriptor needs.
    broken[9] = 2; // its interface descriptor is too short to be one
    replaceConfigurations(bed, device, {configuration(1, {{0, 0, 0xFF, 0, 0, {{0x81, 0x02}}}}), broken});
    list();
    const auto ref = findRef(tree.get(), refs, 0x1111, 0x0001);
    ASSERT_TRUE(ref);

    bool bulk = false;
    // The active configuration, 1, is readable, so the query about it succeeds.
    EXPECT_EQ(oUSBTree_GetIsDoingBulk(tree.get(), *ref, &bulk), oErrNone);
    EXPECT_TRUE(bulk);
    bulk = true;
    // The Has query must read configuration 2 as well. It fails the whole query with oErrIO and
    // clears its output, instead of answering from configuration 1 alone.
    EXPECT_EQ(oUSBTree_GetHasBulkEndpoints(tree.get(), *ref, &bulk), oErrIO);
    EXPECT_FALSE(bulk) << "the first configuration's bulk endpoint is not reported from a failed query";
}

// ---- several trees ----------------------------------------------------------------------------------

TEST_F(UsbTreeTest, TreesOnOneContextInSeveralThreads) {
    auto& root = bed.addRootHub(1);
    auto& hub = bed.addDevice(root, 1, mock::hubSpec(0x0424, 0x2514, 4));
    for (uint8_t port = 1; port <= 4; ++port)
        bed.addDevice(hub, port, plainDeviceSpec(0x1111, port, "Widget " + std::to_string(port)));
    context = makeContext();

    // Each thread notes what went wrong; a tree is never shared between threads.
    std::vector<std::vector<std::string>> failures(3);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < failures.size(); ++t) {
        // Each thread runs 10 rounds: it creates its own tree on the shared context, lists, checks
        // each device, and destroys the tree. Failures go to the thread's own vector, so no thread
        // writes what another writes.
        threads.emplace_back([&, t] {
            auto& notes = failures[t];
            for (int round = 0; round < 10; ++round) {
                oUSBTree_s* own = nullptr;
                if (const oErr e = oUSBTree_Create(&own, context.get()); e != oErrNone) {
                    notes.push_back("create: " + std::to_string(e));
                    continue;
                }
                std::vector<size_t> r(16);
                size_t count = 0;
                if (const oErr e = oUSBTree_GetDevices(own, r.data(), r.size(), &count);
                    e != oErrNone || count != 6)
                    notes.push_back("list: " + std::to_string(e) + ", count " + std::to_string(count));
                r.resize(count);
                // Only queries that open no device: umockdev's preload library loses an open now and then
                // when several threads open devices at once (and leaks its bookkeeping of that open);
                // tests/support/usb_mock/UmockdevOpenRace.cpp shows it with plain open, ioctl and close.
                for (uint8_t port = 1; port <= 4; ++port) {
                    // Each device's product ID equals its port number, so the loop finds the
                    // device by the port it expects it on.
                    auto ref = findRef(own, r, 0x1111, port);
                    oUSBTree_Path_t path{};
                    bool bulk = false;
                    // Depth 3 is the bus, the hub's port 1, and the device's port, which must be
                    // the last entry.
                    if (!ref || oUSBTree_GetPortPath(own, *ref, &path) != oErrNone || path.depth != 3 ||
                        path.path[2] != port)
                        notes.push_back("path of port " + std::to_string(port));
                    if (!ref || oUSBTree_GetIsDoingBulk(own, *ref, &bulk) != oErrNone || !bulk)
                        notes.push_back("bulk endpoints of port " + std::to_string(port));
                }
                // The tree is destroyed every round. The result is not checked because destroying
                // a valid tree is only expected to succeed.
                oUSBTree_Destroy(&own);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // The vectors are checked only after every thread has joined, so no thread is still writing to
    // them.
    for (size_t t = 0; t < failures.size(); ++t)
        EXPECT_TRUE(failures[t].empty()) << "thread " << t << ": " << testing::PrintToString(failures[t]);
}

} // namespace
