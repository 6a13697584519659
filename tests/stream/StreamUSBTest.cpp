// The USB stream and transport against faked devices.
#include "stream/hwusb.h"
#include "stream/oStreamUSB.h"
#include "support/oDefs.h"

#include "UsbMock.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace mock = helix::usbmock;

// Serial numbers of the faked devices. serialText gives each one's 8-digit upper-case hex form,
// e.g. kSerial becomes "0000ABCD".
constexpr uint32_t kSerial = 0x0000ABCD;
constexpr uint32_t kSerialWithoutOut = 0x0000BEEF;
constexpr uint32_t kSerialOtherVendor = 0x0000CAFE;
constexpr uint32_t kSerialHighProduct = 0x0000F00D;
constexpr uint32_t kSerialLowerCase = 0x00C0FFEE; // the device writes it "00c0ffee"

// %08X with a 9-byte buffer holds 8 digits plus the terminator. For example, 0x00C0FFEE gives
// "00C0FFEE", while that device itself reports lower case.
std::string serialText(uint32_t serial) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", serial);
    return text;
}

// Builds one of the maker's devices, with product 0x0011 and serialText as its serial number. It
// has one interface whose endpoints default to IN 0x81 and OUT 0x02.
mock::DeviceSpec helixworkSpec(uint32_t serial,
                               std::vector<mock::EndpointSpec> endpoints = {{0x81}, {0x02}}) {
    mock::DeviceSpec spec;
    spec.vendorId = oHELIXWORK_USB_VENDOR_ID;
    spec.productId = 0x0011; // model 17
    spec.manufacturer = "Helixwork";
    spec.product = "Hub";
    spec.serialNumber = serialText(serial);
    spec.interfaces.push_back(mock::InterfaceSpec{0, 0, 0xFF, 0x88, 0x10, std::move(endpoints)});
    return spec;
}

// The bytes are 1, 2, ..., n, wrapping at 256.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(i + 1);
    return bytes;
}

class StreamUSBTest : public testing::Test {
protected:
    void SetUp() override {
        // Skips the test where the mock environment is not available.
        ASSERT_TRUE(mock::mockEnvironmentOrSkip());
        bed = std::make_unique<mock::Testbed>();
        // The layout is root hub 1 with a 4-port hub below it. On the hub, kSerial sits at 3 with
        // pipe, the device without OUT at 4, and the lower-case device at 2. The other-vendor and
        // high-product devices sit at 2 and 3 on the root.
        auto& root = bed->addRootHub(1);
        auto& hub = bed->addDevice(root, 1, mock::hubSpec(0x0424, 0x2514, 4));
        pipe = std::make_shared<mock::BulkPipe>();
        bed->addDevice(hub, 3, helixworkSpec(kSerial), pipe);
        // Found by its serial number but unusable: no OUT endpoint.
        bed->addDevice(hub, 4, helixworkSpec(kSerialWithoutOut, {{0x81}}));
        // Same interface, but not of the maker's family.
        mock::DeviceSpec other = helixworkSpec(kSerialOtherVendor);
        other.vendorId = 0x1234;
        bed->addDevice(root, 2, other);
        mock::DeviceSpec high = helixworkSpec(kSerialHighProduct);
        // Same model bits but with the top bit set, which is_helixwork_device rejects.
        high.productId = 0x8011;
        bed->addDevice(root, 3, high);
        lowerCasePipe = std::make_shared<mock::BulkPipe>();
        mock::DeviceSpec lowerCase = helixworkSpec(kSerialLowerCase);
        lowerCase.serialNumber = "00c0ffee";
        bed->addDevice(hub, 2, lowerCase, lowerCasePipe);
    }
    void TearDown() override {
        if (stream != nullptr) oStream_Destroy(&stream);
        // The stream is destroyed before the testbed goes.
        bed.reset();
    }
    // On failure the ASSERT returns from open only, but the failure still marks the test.
    void open() { ASSERT_EQ(oStream_CreateUSB(kSerial, &stream), oErrNone); }

    std::unique_ptr<mock::Testbed> bed;
    std::shared_ptr<mock::BulkPipe> pipe;
    std::shared_ptr<mock::BulkPipe> lowerCasePipe;
    oStream* stream = nullptr;
};

TEST_F(StreamUSBTest, WriteGoesOutInChunksOfFifty) {
    open();
    const auto data = pattern(120);
    EXPECT_EQ(oStream_Write(stream, data.data(), 120), oErrNone);
    // 120 bytes go out as transfers of 50, 50 and 20.
    EXPECT_EQ(pipe->outTransferSizes(), (std::vector<size_t>{50, 50, 20}));
    EXPECT_EQ(pipe->received(), data);
}

TEST_F(StreamUSBTest, OneTransferServesTheFollowingReads) {
    open();
    const auto data = pattern(30);
    // One IN transfer brings all 30 bytes, and the reads after the first are served from the
    // stream's buffer.
    pipe->send(data);
    std::vector<uint8_t> got(30);
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(oStream_Read(stream, &got[i], 1), oErrNone) << i;
    EXPECT_EQ(got, data);
    EXPECT_EQ(pipe->inTransferCount(), 1u);
}

TEST_F(StreamUSBTest, NothingToReadTimesOutAsNotReady) {
    open();
    uint8_t byte;
    const auto start = Clock::now();
    // With no data the read ends on the host's time-out as oErrNotReady, within 10 s.
    EXPECT_EQ(oStream_Read(stream, &byte, 1), oErrNotReady);
    EXPECT_LT(Clock::now() - start, 10s);
    // The device is still usable after the host's time-out.
    pipe->send({0x42});
    ASSERT_EQ(oStream_Read(stream, &byte, 1), oErrNone);
    EXPECT_EQ(byte, 0x42);
}

// A reader's wake-up ends a get that waits for the device: the get gives up at once (to stop or sync,
// say), drains the descriptor, and its transfer stays under way, so what the device sends next is still
// read, by the same transfer.
TEST_F(StreamUSBTest, WakeUpEndsAWaitingGetAndTheTransferCarriesOn) {
    open();
    const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(wake, 0);
    // The wake descriptor is written before the read, so the read's wait ends at once.
    stream->wakeFd = wake;
    const uint64_t one = 1;
    ASSERT_EQ(write(wake, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    uint8_t byte = 0;
    EXPECT_EQ(oStream_Read(stream, &byte, 1), oErrNotReady);
    pollfd readable{wake, POLLIN, 0};
    // A zero-time poll answering 0 shows the eventfd counter was drained.
    EXPECT_EQ(poll(&readable, 1, 0), 0) << "the get left its wake-up for the reader to drain";
    pipe->send({0x42});
    ASSERT_EQ(oStream_Read(stream, &byte, 1), oErrNone);
    EXPECT_EQ(byte, 0x42);
    // Still one IN transfer: the one started by the woken get delivered 0x42.
    EXPECT_EQ(pipe->inTransferCount(), 1u) << "the woken get's transfer brought the byte";

    // Closed with a transfer under way: it is called off, and the device can be opened again.
    ASSERT_EQ(write(wake, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    EXPECT_EQ(oStream_Read(stream, &byte, 1), oErrNotReady);
    // Destroy succeeds with a transfer under way, and the open that follows shows the device was
    // released.
    EXPECT_EQ(oStream_Destroy(&stream), oErrNone);
    close(wake);
    open();
    pipe->send({0x43});
    ASSERT_EQ(oStream_Read(stream, &byte, 1), oErrNone);
    EXPECT_EQ(byte, 0x43);
}

// Counts the string descriptor requests: each is the host reading one of the device's texts.
class CountingPipe : public mock::BulkPipe {
public:
    mock::ControlResult control(const mock::SetupPacket& setup, const std::vector<uint8_t>& outData) override {
        // Counts device-to-host GET_DESCRIPTOR requests whose descriptor type, in the high byte of
        // value, is 3: the string descriptor.
        if (setup.requestType == 0x80 && setup.request == 6 && (setup.value >> 8) == 3) ++stringReads;
        return BulkPipe::control(setup, outData);
    }
    std::atomic<int> stringReads{0};
};

// Among many of the maker's devices, opening one reads the serial number of that device alone, wherever
// it is in the bus's list: the kernel's copy of every serial number tells which one it is.
TEST_F(StreamUSBTest, OpeningADeviceReadsNoOtherDevicesSerialNumber) {
    // A second root hub with a 7-port hub, holding six maker devices on ports 1 to 6 with serials
    // 0x00AB0001 to 0x00AB0006.
    auto& rack = bed->addDevice(bed->addRootHub(2), 1, mock::hubSpec(0x0424, 0x2514, 7));
    std::vector<std::shared_ptr<CountingPipe>> pipes;
    for (uint8_t port = 1; port <= 6; ++port) {
        pipes.push_back(std::make_shared<CountingPipe>());
        bed->addDevice(rack, port, helixworkSpec(0x00AB0000 + port), pipes.back());
    }
    // For each device, the counters are reset and the device is opened by serial. Three bytes are
    // written and must reach that device, and no other device may see a string read.
    for (size_t wanted = 0; wanted < pipes.size(); ++wanted) {
        SCOPED_TRACE("opening the device on port " + std::to_string(wanted + 1));
        for (auto& pipe : pipes)
            pipe->stringReads = 0;
        ASSERT_EQ(oStream_CreateUSB(0x00AB0001 + static_cast<uint32_t>(wanted), &stream), oErrNone);
        const auto data = pattern(3);
        EXPECT_EQ(oStream_Write(stream, data.data(), 3), oErrNone);
        EXPECT_EQ(pipes[wanted]->received(), data);
        EXPECT_EQ(oStream_Destroy(&stream), oErrNone);
        for (size_t other = 0; other < pipes.size(); ++other) {
            if (other != wanted)
                EXPECT_EQ(pipes[other]->stringReads.load(), 0) << "device on port " << other + 1 << " was opened";
        }
    }
}

TEST_F(StreamUSBTest, StallOnReadClearsTheHaltAndReportsNotReady) {
    open();
    // A stall (-EPIPE) on the next IN makes the read answer not-ready and clears the halt once.
    // The device stays usable.
    pipe->failNextIn(-EPIPE);
    uint8_t byte;
    EXPECT_EQ(oStream_Read(stream, &byte, 1), oErrNotReady);
    EXPECT_EQ(pipe->clearHaltCount(), 1u);
    pipe->send({0x07});
    ASSERT_EQ(oStream_Read(stream, &byte, 1), oErrNone);
    EXPECT_EQ(byte, 0x07);
}

TEST_F(StreamUSBTest, FailedReadMarksTheTransportFailed) {
    open();
    // Any other IN error (-EPROTO here) fails the transport for good. Reads and writes then give
    // oErrIO, even with data waiting.
    pipe->failNextIn(-EPROTO);
    uint8_t byte;
    EXPECT_EQ(oStream_Read(stream, &byte, 1), oErrIO);
    pipe->send({0x07});
    EXPECT_EQ(oStream_Read(stream, &byte, 1), oErrIO);
    EXPECT_EQ(oStream_Write(stream, &byte, 1), oErrIO);
}

struct PartialWriteCase {
    const char* name;
    size_t accepted; // bytes of the first chunk the device takes before the failure
    int status;
};

class StreamUSBPartialWriteTest : public StreamUSBTest,
                                  public testing::WithParamInterface<PartialWriteCase> {};

TEST_P(StreamUSBPartialWriteTest, SendsTheRestOnceAndReportsSuccess) {
    open();
    // The device takes `accepted` bytes of the first 50-byte chunk, then fails with status. The
    // write must resend only what is missing and still report success.
    pipe->failNextOut(GetParam().accepted, GetParam().status);
    const auto data = pattern(120);
    EXPECT_EQ(oStream_Write(stream, data.data(), 120), oErrNone);
    // Every byte exactly once, in order.
    EXPECT_EQ(pipe->received(), data);
}

// Stalls at 0 and 20 bytes, and errors at 20 and at the whole 50-byte chunk.
INSTANTIATE_TEST_SUITE_P(Faults, StreamUSBPartialWriteTest,
                         testing::Values(PartialWriteCase{"StallAfterTwentyBytes", 20, -EPIPE},
                                         PartialWriteCase{"StallBeforeAnyByte", 0, -EPIPE},
                                         PartialWriteCase{"ErrorAfterTwentyBytes", 20, -EPROTO},
                                         PartialWriteCase{"ErrorAfterTheWholeChunk", 50, -EPROTO}),
                         [](const testing::TestParamInfo<PartialWriteCase>& info) {
                             return info.param.name;
                         });

TEST_F(StreamUSBTest, StallThatCannotBeClearedFailsTheWrite) {
    open();
    // The halt cannot be cleared after a stall at 10 bytes. The write fails with oErrIO after the
    // first 10 bytes, and the transport stays failed.
    pipe->failClearHalt(EIO);
    pipe->failNextOut(10, -EPIPE);
    const auto data = pattern(120);
    EXPECT_EQ(oStream_Write(stream, data.data(), 120), oErrIO);
    EXPECT_EQ(pipe->received(), std::vector<uint8_t>(data.begin(), data.begin() + 10));
    EXPECT_EQ(oStream_Write(stream, data.data(), 1), oErrIO);
}

TEST_F(StreamUSBTest, DeviceThatTakesNothingFailsTheWrite) {
    open();
    // The device accepts nothing. The write gives up with oErrWrite in under 30 s and delivers no
    // byte.
    pipe->holdOut(true);
    const auto data = pattern(10);
    const auto start = Clock::now();
    EXPECT_EQ(oStream_Write(stream, data.data(), 10), oErrWrite);
    EXPECT_LT(Clock::now() - start, 30s);
    EXPECT_TRUE(pipe->received().empty());
}

TEST_F(StreamUSBTest, SlowDeviceGetsEveryByteOnce) {
    open();
    pipe->holdOut(true);
    // The device holds OUT for 300 ms, then takes data. The write keeps trying until it completes,
    // without duplicating bytes.
    std::thread release([&] {
        std::this_thread::sleep_for(300ms);
        pipe->holdOut(false);
    });
    const auto data = pattern(120);
    EXPECT_EQ(oStream_Write(stream, data.data(), 120), oErrNone);
    release.join();
    EXPECT_EQ(pipe->received(), data);
}

struct ClaimCase {
    const char* name;
    int error;
    oErr expected;
};

class StreamUSBClaimTest : public StreamUSBTest, public testing::WithParamInterface<ClaimCase> {};

// EBUSY and ENODEV map to oErrBusy, and any other claim error to oErrUnknown. On failure the
// preset non-null stream is set to null, and lifting the fault lets the device open.
TEST_P(StreamUSBClaimTest, ClaimFailureIsMapped) {
    pipe->failClaim(GetParam().error);
    stream = reinterpret_cast<oStream*>(0x1);
    EXPECT_EQ(oStream_CreateUSB(kSerial, &stream), GetParam().expected);
    EXPECT_EQ(stream, nullptr);
    // Nothing stays claimed or open: once the device is free again the stream opens.
    pipe->failClaim(0);
    open();
}

INSTANTIATE_TEST_SUITE_P(Errors, StreamUSBClaimTest,
                         testing::Values(ClaimCase{"Busy", EBUSY, oErrBusy},
                                         ClaimCase{"Gone", ENODEV, oErrBusy},
                                         ClaimCase{"Other", EINVAL, oErrUnknown}),
                         [](const testing::TestParamInfo<ClaimCase>& info) { return info.param.name; });

TEST_F(StreamUSBTest, SerialNumberInLowerCaseOpensItsDevice) {
    // Serial 0x00C0FFEE matches the device reporting "00c0ffee", so the match ignores case. Writes
    // and reads go through that device's pipe only.
    ASSERT_EQ(oStream_CreateUSB(kSerialLowerCase, &stream), oErrNone);
    const auto data = pattern(3);
    EXPECT_EQ(oStream_Write(stream, data.data(), 3), oErrNone);
    EXPECT_EQ(lowerCasePipe->received(), data);
    EXPECT_TRUE(pipe->received().empty());
    lowerCasePipe->send({0x5A});
    uint8_t byte = 0;
    ASSERT_EQ(oStream_Read(stream, &byte, 1), oErrNone);
    EXPECT_EQ(byte, 0x5A);
}

TEST_F(StreamUSBTest, DevicesThatCannotServeAreRefused) {
    stream = reinterpret_cast<oStream*>(0x1);
    // A device found but lacking an OUT endpoint gives oErrConfiguration. Another vendor, a high
    // product or an unknown serial gives oErrNotFound, and serial 0 or a null out pointer gives
    // oErrParam.
    EXPECT_EQ(oStream_CreateUSB(kSerialWithoutOut, &stream), oErrConfiguration);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(oStream_CreateUSB(kSerialOtherVendor, &stream), oErrNotFound);
    EXPECT_EQ(oStream_CreateUSB(kSerialHighProduct, &stream), oErrNotFound);
    EXPECT_EQ(oStream_CreateUSB(0x12345678, &stream), oErrNotFound);
    EXPECT_EQ(oStream_CreateUSB(0, &stream), oErrParam);
    EXPECT_EQ(oStream_CreateUSB(kSerial, nullptr), oErrParam);
}

TEST_F(StreamUSBTest, TransportStatesBeforeAndAfterOpen) {
    // Before open, write and get answer not-ready and close answers oErrMode. After close, write
    // and get answer oErrConnection, and destroying an already nulled pointer gives oErrParam.
    hwusb* transport = hwusb_create_usb(true);
    ASSERT_NE(transport, nullptr);
    uint8_t byte = 0;
    EXPECT_EQ(hwusb_write_to_device(transport, &byte, 1), oErrNotReady);
    EXPECT_EQ(hwusb_get_from_device(transport, &byte), oErrNotReady);
    EXPECT_EQ(hwusb_close_helixwork_device(transport), oErrMode);
    ASSERT_EQ(hwusb_open_helixwork_device(transport, serialText(kSerial).c_str()), oErrNone);
    EXPECT_EQ(transport->state.load(), hwusbStateOpen);
    // The endpoints come from the device's interface.
    EXPECT_EQ(transport->inEndpoint, 0x81);
    EXPECT_EQ(transport->outEndpoint, 0x02);
    EXPECT_EQ(hwusb_close_helixwork_device(transport), oErrNone);
    EXPECT_EQ(hwusb_write_to_device(transport, &byte, 1), oErrConnection);
    EXPECT_EQ(hwusb_get_from_device(transport, &byte), oErrConnection);
    EXPECT_EQ(hwusb_destroy(&transport), oErrNone);
    EXPECT_EQ(transport, nullptr);
    EXPECT_EQ(hwusb_destroy(&transport), oErrParam);
}

TEST(HelixworkDevice, RecognisedByVendorAndProduct) {
    // Only the vendor and product are checked: 0x0011 and 0x7FFF pass, 0x8011 and another vendor
    // fail.
    EXPECT_TRUE(is_helixwork_device(oHELIXWORK_USB_VENDOR_ID, 0x0011));
    EXPECT_TRUE(is_helixwork_device(oHELIXWORK_USB_VENDOR_ID, 0x7FFF));
    EXPECT_FALSE(is_helixwork_device(oHELIXWORK_USB_VENDOR_ID, 0x8011));
    EXPECT_FALSE(is_helixwork_device(0x1234, 0x0011));
}

} // namespace

namespace {

TEST_F(StreamUSBTest, KernelNodeIsPreferredWhenItExists) {
    // The testbed stands in for /dev, so a plain file plays the driver's node here.
    const std::string node = bed->rootDir() + "/dev/helixwork." + serialText(kSerial);
    std::ofstream(node, std::ios::binary) << std::string("\x02\x00", 2);
    ASSERT_TRUE(hwusb_is_kernel_driver_installed(kSerial));
    // No node exists for kSerialWithoutOut.
    EXPECT_FALSE(hwusb_is_kernel_driver_installed(kSerialWithoutOut));
    ASSERT_EQ(oStream_CreateUSB(kSerial, &stream), oErrNone);
    uint8_t bytes[2];
    ASSERT_EQ(oStream_Read(stream, bytes, 2), oErrNone);
    EXPECT_EQ(bytes[0], 0x02);
    EXPECT_EQ(bytes[1], 0x00);
    // Once the file's two bytes are read, the read answers not-ready.
    EXPECT_EQ(oStream_Read(stream, bytes, 1), oErrNotReady);
    const auto data = pattern(120);
    EXPECT_EQ(oStream_Write(stream, data.data(), 120), oErrNone);
    EXPECT_EQ(oStream_Destroy(&stream), oErrNone);
    // Nothing went through libusb.
    EXPECT_TRUE(pipe->received().empty());
    std::ifstream in(node, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The write landed after the two bytes already in the file.
    EXPECT_EQ(content.substr(2), std::string(data.begin(), data.end()));
}

TEST_F(StreamUSBTest, SharedContextIsUsedWhileItExists) {
    // While the shared context exists, a new transport uses it without owning it. Once it is
    // exited, the context is null again.
    ASSERT_EQ(Helixwork_libusb_init(), 0);
    ASSERT_NE(Helixwork_libusb_context(), nullptr);
    hwusb* transport = hwusb_create_usb(true);
    ASSERT_NE(transport, nullptr);
    EXPECT_EQ(transport->context, Helixwork_libusb_context());
    EXPECT_FALSE(transport->ownsContext);
    EXPECT_EQ(hwusb_open_helixwork_device(transport, serialText(kSerial).c_str()), oErrNone);
    EXPECT_EQ(hwusb_destroy(&transport), oErrNone);
    Helixwork_libusb_exit();
    EXPECT_EQ(Helixwork_libusb_context(), nullptr);
}

} // namespace
