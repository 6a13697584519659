// The nearest maker hub above each device of a faked USB tree: nested hubs, hub variants, several buses,
// serial numbers, and hubs that cannot be opened.
#include "PortMappings/CorvantaHubAncestor.h"
#include "UsbTreeTestSupport.h"
#include "oUSBTree/oUSBTree_Internal.h"
#include "support/oDefs.h"

#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace usbtree_test;

constexpr size_t kNoHub = std::numeric_limits<size_t>::max();
constexpr uint16_t kMaker = oHELIXWORK_USB_VENDOR_ID;
constexpr uint16_t kOther = 0x1111;

// Counts the string requests a device sees.
class CountingHandler : public mock::DeviceHandler {
public:
    mock::ControlResult control(const mock::SetupPacket& setup, const std::vector<uint8_t>& out) override {
        if (setup.requestType == 0x80 && setup.request == 0x06 && (setup.value >> 8) == 0x03) {
            std::lock_guard lock(_mutex);
            ++_strings;
        }
        return DeviceHandler::control(setup, out);
    }
    int strings() const {
        std::lock_guard lock(_mutex);
        return _strings;
    }

private:
    mutable std::mutex _mutex;
    int _strings = 0;
};

struct Ancestor {
    oErr result = oErrUnknown;
    size_t hubRef = 0;
    uint32_t hubSerial = 1;
    uint8_t port = 1;
    uint8_t distance = 1;
};

class HubAncestorTest : public UsbTreeFixture {
protected:
    Ancestor ancestorOf(size_t ref) {
        Ancestor a;
        a.result = GetCorvantaHubAncestor(tree.get(), ref, &a.hubRef, &a.hubSerial, &a.port, &a.distance);
        return a;
    }
    const UsbDevNode_s& node(size_t ref) { return (*tree->list)[ref]; }
};

void expectNoHub(const Ancestor& a) {
    EXPECT_EQ(a.result, oErrNone);
    EXPECT_EQ(a.hubRef, kNoHub);
    EXPECT_EQ(a.hubSerial, 0u);
    EXPECT_EQ(a.port, 0);
    EXPECT_EQ(a.distance, 255);
}

// Bus 1: a Nuthatch (upstream port 4) with a Starling [0-2] inside it, ordinary hubs and devices at several
// depths. Bus 2: a Starling [A] with its two internal hubs. Bus 3: a Goldfinch, and a device whose ports
// are those of a device below the Nuthatch on bus 1.
TEST_F(HubAncestorTest, DeepestMakerHubWhoseMapperKnowsThePath) {
    auto& root1 = bed.addRootHub(1);
    auto& nuthatch = bed.addDevice(root1, 1, makerHubSpec(24, "Nuthatch-3-Up4", "1A2B3C4D"));
    bed.addDevice(nuthatch, 2, plainDeviceSpec(kOther, 1));
    bed.addDevice(nuthatch, 5, plainDeviceSpec(kOther, 2));
    auto& plainHub = bed.addDevice(nuthatch, 3, mock::hubSpec(0x0424, 0x2514, 4));
    bed.addDevice(plainHub, 2, plainDeviceSpec(kOther, 3));
    auto& starling02 = bed.addDevice(nuthatch, 1, makerHubSpec(0x0113, "Starling-3[0-2]", "0000ABCD"));
    auto& internal02 = bed.addDevice(starling02, 5, mock::hubSpec(0x0424, 0x2517, 7));
    bed.addDevice(internal02, 3, plainDeviceSpec(kOther, 4));
    auto& deeperHub = bed.addDevice(internal02, 1, mock::hubSpec(0x0424, 0x2518, 4));
    bed.addDevice(deeperHub, 1, plainDeviceSpec(kOther, 5));
    bed.addDevice(starling02, 2, plainDeviceSpec(kOther, 6));
    bed.addDevice(starling02, 4, plainDeviceSpec(kOther, 7)); // no front-panel port of the Starling
    bed.addDevice(nuthatch, 6, plainDeviceSpec(kOther, 8));   // no front-panel port of the Nuthatch

    auto& root2 = bed.addRootHub(2);
    auto& starlingA = bed.addDevice(root2, 1, makerHubSpec(0x0013, "Starling-3[A]", "deadbeef"));
    auto& upperA = bed.addDevice(starlingA, 3, mock::hubSpec(0x0424, 0x2520, 4));
    auto& lowerA = bed.addDevice(starlingA, 4, mock::hubSpec(0x0424, 0x2521, 4));
    bed.addDevice(upperA, 1, plainDeviceSpec(kOther, 9));
    bed.addDevice(lowerA, 4, plainDeviceSpec(kOther, 10));
    bed.addDevice(starlingA, 1, plainDeviceSpec(kOther, 11));

    auto& root3 = bed.addRootHub(3);
    auto& root3Hub = bed.addDevice(root3, 1, mock::hubSpec(0x0424, 0x2530, 4));
    bed.addDevice(root3Hub, 2, plainDeviceSpec(kOther, 12)); // ports 1.2, as device 1 on bus 1
    auto& goldfinch = bed.addDevice(root3, 2, makerHubSpec(0x0011, "Goldfinch-4", "00000011"));
    bed.addDevice(goldfinch, 1, plainDeviceSpec(kOther, 13));
    list();

    const size_t nuthatchRef = refOf(kMaker, 24);
    const size_t starling02Ref = refOf(kMaker, 0x0113);
    const size_t starlingARef = refOf(kMaker, 0x0013);
    const struct {
        uint16_t device;
        size_t hubRef;
        uint32_t serial;
        uint8_t port, distance;
    } found[] = {
        {1, nuthatchRef, 0x1A2B3C4D, 1, 0},   // USB port 2, below the upstream port
        {2, nuthatchRef, 0x1A2B3C4D, 5, 0},   // USB port 5, above it
        {3, nuthatchRef, 0x1A2B3C4D, 2, 1},   // one ordinary hub between
        {4, starling02Ref, 0x0000ABCD, 5, 0}, // the nested Starling is the deeper one
        {5, starling02Ref, 0x0000ABCD, 3, 1}, {6, starling02Ref, 0x0000ABCD, 1, 0},
        {7, nuthatchRef, 0x1A2B3C4D, 0, 1}, // the Starling does not know its USB port 4: the Nuthatch does
        {9, starlingARef, 0xDEADBEEF, 7, 0},  {10, starlingARef, 0xDEADBEEF, 0, 0},
    };
    for (const auto& f : found) {
        SCOPED_TRACE(testing::Message() << "device " << f.device);
        const Ancestor a = ancestorOf(refOf(kOther, f.device));
        EXPECT_EQ(a.result, oErrNone);
        EXPECT_EQ(a.hubRef, f.hubRef);
        EXPECT_EQ(a.hubSerial, f.serial);
        EXPECT_EQ(a.port, f.port);
        EXPECT_EQ(a.distance, f.distance);
    }
    // The Starling itself hangs below the Nuthatch's USB port 1.
    const Ancestor ofStarling = ancestorOf(starling02Ref);
    EXPECT_EQ(ofStarling.hubRef, nuthatchRef);
    EXPECT_EQ(ofStarling.port, 0);
    EXPECT_EQ(ofStarling.distance, 0);

    for (uint16_t device : {8, 11, 12, 13}) {
        SCOPED_TRACE(testing::Message() << "device " << device);
        expectNoHub(ancestorOf(refOf(kOther, device)));
    }
    // A maker hub is never its own ancestor; neither is anything on another bus.
    for (size_t hub : {nuthatchRef, starlingARef, refOf(kMaker, 0x0011)})
        expectNoHub(ancestorOf(hub));
}

TEST_F(HubAncestorTest, AncestorTestNeedsTheMakersVendorAHubTextAndAPathAbove) {
    auto& root = bed.addRootHub(1);
    auto& nuthatch = bed.addDevice(root, 1, makerHubSpec(24, "Nuthatch-3-Up4", "00000001"));
    bed.addDevice(nuthatch, 2, plainDeviceSpec(kOther, 1));
    // Someone else's hub with a maker's product text, and a maker device that is no hub.
    mock::DeviceSpec lookalike = mock::hubSpec(0x0424, 0x2514, 4);
    lookalike.product = "Nuthatch-3-Up4";
    auto& fake = bed.addDevice(root, 2, lookalike);
    bed.addDevice(fake, 2, plainDeviceSpec(kOther, 2));
    bed.addDevice(root, 3, plainDeviceSpec(kMaker, 0x0004, "Sparrow-1"));
    list();

    const UsbDevNode_s& hub = node(refOf(kMaker, 24));
    EXPECT_TRUE(LhsCouldBeCorvantaAncestorOfRhs(hub, node(refOf(kOther, 1))));
    EXPECT_FALSE(LhsCouldBeCorvantaAncestorOfRhs(hub, hub));
    EXPECT_FALSE(LhsCouldBeCorvantaAncestorOfRhs(node(refOf(kOther, 1)), hub));
    EXPECT_FALSE(LhsCouldBeCorvantaAncestorOfRhs(hub, node(refOf(kOther, 2))));
    EXPECT_FALSE(LhsCouldBeCorvantaAncestorOfRhs(node(refOf(0x0424, 0x2514)), node(refOf(kOther, 2))));
    EXPECT_FALSE(LhsCouldBeCorvantaAncestorOfRhs(node(refOf(kMaker, 4)), node(refOf(kOther, 1))));
    expectNoHub(ancestorOf(refOf(kOther, 2)));
}

TEST_F(HubAncestorTest, OnlyMakerHubsAboveTheDeviceAreOpened) {
    auto& root = bed.addRootHub(1);
    auto nuthatchHandler = std::make_shared<CountingHandler>();
    auto& nuthatch = bed.addDevice(root, 1, makerHubSpec(24, "Nuthatch-3-Up4", "00000001"), nuthatchHandler);
    bed.addDevice(nuthatch, 2, plainDeviceSpec(kOther, 1));
    auto starlingHandler = std::make_shared<CountingHandler>();
    auto& starling =
        bed.addDevice(root, 2, makerHubSpec(0x0113, "Starling-3[0-2]", "00000002"), starlingHandler);
    bed.addDevice(starling, 1, plainDeviceSpec(kOther, 3));
    auto plainHandler = std::make_shared<CountingHandler>();
    auto& plainHub = bed.addDevice(root, 3, mock::hubSpec(0x0424, 0x2514, 4), plainHandler);
    bed.addDevice(plainHub, 1, plainDeviceSpec(kOther, 2));
    list();

    EXPECT_EQ(ancestorOf(refOf(kOther, 1)).hubSerial, 1u);
    EXPECT_GT(nuthatchHandler->strings(), 0);
    EXPECT_EQ(starlingHandler->strings(), 0) << "a maker hub elsewhere in the tree is not opened";
    expectNoHub(ancestorOf(refOf(kOther, 2)));
    EXPECT_EQ(plainHandler->strings(), 0) << "someone else's hub is never opened";

    // The hub was read once for both searches.
    const int afterFirst = nuthatchHandler->strings();
    EXPECT_EQ(ancestorOf(refOf(kOther, 1)).hubSerial, 1u);
    EXPECT_EQ(nuthatchHandler->strings(), afterFirst);
    // Its own devices open it.
    EXPECT_EQ(ancestorOf(refOf(kOther, 3)).hubSerial, 2u);
    EXPECT_GT(starlingHandler->strings(), 0);
}

// A hub whose serial-number text is no hexadecimal number cannot be named: it is passed over, alone below
// its root port or nested in another maker hub, which is then reported.
TEST_F(HubAncestorTest, HubWithoutAHexadecimalSerialNumberIsPassedOver) {
    const struct {
        uint16_t productId;
        const char* serial;
        std::optional<uint32_t> expected; // none: no hub named
    } hubs[] = {
        {0x0018, "1a2b3c4d", 0x1A2B3C4D},
        {0x0118, "0123456789ABCDEF", 0x89ABCDEF}, // kept to its low 32 bits
        {0x0218, "", std::nullopt},               // unreadable serial number
        {0x0318, "not hex", std::nullopt},
        {0x0418, "123456789ABCDEF012", std::nullopt}, // beyond 64 bits
    };
    auto& root = bed.addRootHub(1);
    for (uint8_t i = 0; i < std::size(hubs); ++i) {
        auto& hub = bed.addDevice(root, static_cast<uint8_t>(i + 1),
                                  makerHubSpec(hubs[i].productId, "Nuthatch-3-Up4", hubs[i].serial));
        bed.addDevice(hub, 5, plainDeviceSpec(kOther, static_cast<uint16_t>(i + 1)));
    }
    // Outer hub with a serial number; inner ones (on its USB port 2) with none and with a garbled one.
    auto& outer = bed.addDevice(root, 6, makerHubSpec(0x0518, "Nuthatch-3-Up4", "00C0FFEE"));
    auto& empty = bed.addDevice(outer, 2, makerHubSpec(0x0618, "Nuthatch-2-Up0", ""));
    bed.addDevice(empty, 3, plainDeviceSpec(kOther, 0x10));
    auto& garbled = bed.addDevice(outer, 3, makerHubSpec(0x0718, "Starling-3[0-2]", "serial?"));
    bed.addDevice(garbled, 2, plainDeviceSpec(kOther, 0x11));
    list();
    for (uint8_t i = 0; i < std::size(hubs); ++i) {
        SCOPED_TRACE(hubs[i].serial);
        Ancestor a;
        ASSERT_NO_THROW(a = ancestorOf(refOf(kOther, static_cast<uint16_t>(i + 1))));
        if (!hubs[i].expected) {
            expectNoHub(a);
            continue;
        }
        EXPECT_EQ(a.result, oErrNone);
        EXPECT_EQ(a.hubRef, refOf(kMaker, hubs[i].productId));
        EXPECT_EQ(a.hubSerial, *hubs[i].expected);
        EXPECT_EQ(a.port, 5);
        EXPECT_EQ(a.distance, 0);
    }
    // Below the inner hubs: the outer hub's front-panel port (USB ports 2 and 3 are ports 1 and 2 of a
    // Nuthatch with upstream port 4), one hub level further down.
    for (const auto& [device, port] : {std::pair<uint16_t, uint8_t>{0x10, 1}, {0x11, 2}}) {
        SCOPED_TRACE(device);
        const Ancestor a = ancestorOf(refOf(kOther, device));
        EXPECT_EQ(a.result, oErrNone);
        EXPECT_EQ(a.hubRef, refOf(kMaker, 0x0518));
        EXPECT_EQ(a.hubSerial, 0x00C0FFEEu);
        EXPECT_EQ(a.port, port);
        EXPECT_EQ(a.distance, 1);
    }
}

// A maker hub that cannot be opened is recognised by the texts the kernel read from it. One that the
// kernel does not have either ends only the searches below it, with the failed open's code.
TEST_F(HubAncestorTest, UnopenableHubIsKnownByItsKernelTexts) {
    auto& root = bed.addRootHub(1);
    auto& closed = bed.addDevice(root, 1, makerHubSpec(24, "Nuthatch-3-Up4", "00000001"));
    bed.addDevice(closed, 2, plainDeviceSpec(kOther, 1));
    auto& open = bed.addDevice(root, 2, makerHubSpec(0x0118, "Nuthatch-2-Up0", "00000002"));
    bed.addDevice(open, 3, plainDeviceSpec(kOther, 2));
    auto& unknown = bed.addDevice(root, 3, makerHubSpec(0x0218, "Nuthatch-3-Up4", "00000003"));
    bed.addDevice(unknown, 2, plainDeviceSpec(kOther, 3));
    hideDeviceNode(bed, closed);
    hideDeviceNode(bed, unknown);
    list();
    setKernelAttribute(bed, unknown, "devnum", "99\n"); // another device has its place by now

    const Ancestor below = ancestorOf(refOf(kOther, 1));
    EXPECT_EQ(below.result, oErrNone);
    EXPECT_EQ(below.hubRef, refOf(kMaker, 24));
    EXPECT_EQ(below.hubSerial, 1u);
    EXPECT_EQ(below.port, 1);

    const Ancestor elsewhere = ancestorOf(refOf(kOther, 2));
    EXPECT_EQ(elsewhere.result, oErrNone);
    EXPECT_EQ(elsewhere.hubSerial, 2u);
    EXPECT_EQ(elsewhere.port, 3);

    const Ancestor belowUnknown = ancestorOf(refOf(kOther, 3));
    EXPECT_EQ(belowUnknown.result, oErrIO);
    EXPECT_EQ(belowUnknown.hubRef, kNoHub);
    EXPECT_EQ(belowUnknown.hubSerial, 0u);
}

TEST_F(HubAncestorTest, BadReferenceOrOutputsArePresetAndRefused) {
    auto& root = bed.addRootHub(1);
    bed.addDevice(root, 1, plainDeviceSpec(kOther, 1));
    list();

    const Ancestor outside = ancestorOf(refs.size() + 5);
    EXPECT_EQ(outside.result, oErrParam);
    EXPECT_EQ(outside.hubRef, kNoHub);
    EXPECT_EQ(outside.hubSerial, 0u);
    EXPECT_EQ(outside.port, 0);
    EXPECT_EQ(outside.distance, 255);

    size_t hubRef = 0;
    uint32_t serial = 0;
    uint8_t port = 0, distance = 0;
    EXPECT_EQ(GetCorvantaHubAncestor(nullptr, 0, &hubRef, &serial, &port, &distance), oErrParam);
    EXPECT_EQ(hubRef, kNoHub);
    EXPECT_EQ(distance, 255);
    EXPECT_EQ(GetCorvantaHubAncestor(tree.get(), 0, &hubRef, nullptr, &port, &distance), oErrParam);
}

} // namespace
