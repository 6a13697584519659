// The faked USB tree as libusb sees it: topology, descriptors, strings, BOS and a device's own control
// requests.
#include "UsbMock.h"
#include "OpenRaceWorkload.h"

#include <gtest/gtest.h>

#include <libusb.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

namespace mock = helix::usbmock;

constexpr const char* kChildVariable = "HELIX_USB_MOCK_CHILD";

// Child side of ChildProcessSeesTheParentsDevices: prints the serial number of the device
// 1234:5678 as libusb finds it, answered by the parent's handler, and exits before any test runs.
int runChild() {
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0) return 2;
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    int result = 3;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor{};
        libusb_get_device_descriptor(list[i], &descriptor);
        libusb_device_handle* handle = nullptr;
        if (descriptor.idVendor != 0x1234 || libusb_open(list[i], &handle) != 0) continue;
        unsigned char serial[64] = {};
        if (libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, serial, sizeof serial) > 0) {
            std::printf("serial=%s\n", reinterpret_cast<char*>(serial));
            result = 0;
        }
        libusb_close(handle);
    }
    libusb_free_device_list(list, 1);
    libusb_exit(context);
    return result;
}

[[maybe_unused]] const bool childDone = [] {
    if (std::getenv(kChildVariable) != nullptr) {
        std::fflush(stdout);
        const int code = runChild();
        std::fflush(stdout);
        std::_Exit(code);
    }
    return false;
}();

// Runs the command line through the shell with these environment entries added: the status that pclose
// gives (0 for an exit with 0) and what it wrote to its standard output.
std::pair<int, std::string> runWithEnvironment(const std::vector<std::string>& environment,
                                               const std::string& commandLine) {
    std::string command = "env";
    for (const std::string& entry : environment)
        command += " '" + entry + "'";
    command += " " + commandLine;
    FILE* child = popen(command.c_str(), "r");
    if (child == nullptr) return {-1, "popen failed"};
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, child) != nullptr)
        output += buffer;
    return {pclose(child), output};
}

// The same with the testbed's environment for a child.
std::pair<int, std::string> runWithTestbed(const mock::Testbed& bed, const std::string& commandLine) {
    return runWithEnvironment(bed.childEnvironment(), commandLine);
}

struct ContextDeleter {
    void operator()(libusb_context* c) const { libusb_exit(c); }
};
using Context = std::unique_ptr<libusb_context, ContextDeleter>;

Context makeContext() {
    libusb_context* context = nullptr;
    EXPECT_EQ(libusb_init(&context), 0);
    return Context(context);
}

// A device answering one vendor request with a fixed reply.
class VendorHandler : public mock::DeviceHandler {
public:
    mock::ControlResult control(const mock::SetupPacket& setup, const std::vector<uint8_t>& out) override {
        if (setup.requestType == 0xC0 && setup.request == 0x42) return {{0xDE, 0xAD, 0xBE, 0xEF}, 0};
        return DeviceHandler::control(setup, out);
    }
};

class UsbMockTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(mock::mockEnvironmentOrSkip());
        bed = std::make_unique<mock::Testbed>();
        root = &bed->addRootHub(1);
        hub = &bed->addDevice(*root, 2, mock::hubSpec(0x0424, 0x2514, 4));
        mock::DeviceSpec spec;
        spec.vendorId = 0x1234;
        spec.productId = 0x5678;
        spec.bcdUSB = 0x0210;
        spec.manufacturer = "Maker";
        spec.product = "Widget";
        spec.serialNumber = "SN42";
        spec.interfaces.push_back({0, 0, 0xFF, 0, 0, {{0x81}, {0x01}}});
        spec.interfaces.push_back({1, 0, 0x03, 0, 0, {{0x82, 0x03, 8, 10}}});
        // BOS with one USB 2.0 extension capability (LPM supported).
        spec.bos = {5, 0x0F, 12, 0, 1, 7, 0x10, 0x02, 0x02, 0, 0, 0};
        widget = &bed->addDevice(*hub, 3, spec, std::make_shared<VendorHandler>());
    }
    void TearDown() override { bed.reset(); }

    libusb_device* find(libusb_device** list, ssize_t count, int address) {
        for (ssize_t i = 0; i < count; ++i) {
            if (libusb_get_device_address(list[i]) == address) return list[i];
        }
        return nullptr;
    }

    std::unique_ptr<mock::Testbed> bed;
    mock::MockDevice* root = nullptr;
    mock::MockDevice* hub = nullptr;
    mock::MockDevice* widget = nullptr;
};

TEST_F(UsbMockTest, TreeHasNamesPortsAndParents) {
    EXPECT_EQ(widget->name(), "1-2.3");
    EXPECT_EQ(widget->portPath(), (std::vector<uint8_t>{2, 3}));
    EXPECT_TRUE(root->portPath().empty());

    Context context = makeContext();
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context.get(), &list);
    ASSERT_EQ(count, 3);
    libusb_device* device = find(list, count, widget->address());
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(libusb_get_bus_number(device), 1);
    uint8_t ports[8];
    ASSERT_EQ(libusb_get_port_numbers(device, ports, sizeof ports), 2);
    EXPECT_EQ(ports[0], 2);
    EXPECT_EQ(ports[1], 3);
    libusb_device* parent = libusb_get_parent(device);
    ASSERT_NE(parent, nullptr);
    EXPECT_EQ(libusb_get_device_address(parent), hub->address());
    EXPECT_EQ(libusb_get_device_speed(device), LIBUSB_SPEED_HIGH);

    libusb_device_descriptor descriptor{};
    ASSERT_EQ(libusb_get_device_descriptor(device, &descriptor), 0);
    EXPECT_EQ(descriptor.idVendor, 0x1234);
    EXPECT_EQ(descriptor.idProduct, 0x5678);
    libusb_config_descriptor* config = nullptr;
    ASSERT_EQ(libusb_get_config_descriptor(device, 0, &config), 0);
    ASSERT_EQ(config->bNumInterfaces, 2);
    EXPECT_EQ(config->interface[1].altsetting[0].bInterfaceClass, 0x03);
    EXPECT_EQ(config->interface[1].altsetting[0].endpoint[0].bmAttributes, 0x03);
    libusb_free_config_descriptor(config);
    libusb_free_device_list(list, 1);
}

TEST_F(UsbMockTest, AnswersStringsBosAndOwnControlRequests) {
    Context context = makeContext();
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context.get(), &list);
    libusb_device* device = find(list, count, widget->address());
    ASSERT_NE(device, nullptr);
    libusb_device_handle* handle = nullptr;
    ASSERT_EQ(libusb_open(device, &handle), 0);
    libusb_device_descriptor descriptor{};
    libusb_get_device_descriptor(device, &descriptor);
    unsigned char text[64];
    ASSERT_GT(libusb_get_string_descriptor_ascii(handle, descriptor.iProduct, text, sizeof text), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(text), "Widget");
    ASSERT_GT(libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text, sizeof text), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(text), "SN42");

    libusb_bos_descriptor* bos = nullptr;
    ASSERT_EQ(libusb_get_bos_descriptor(handle, &bos), 0);
    ASSERT_EQ(bos->bNumDeviceCaps, 1);
    EXPECT_EQ(bos->dev_capability[0]->bDevCapabilityType, LIBUSB_BT_USB_2_0_EXTENSION);
    libusb_free_bos_descriptor(bos);

    unsigned char reply[4] = {};
    ASSERT_EQ(libusb_control_transfer(handle, 0xC0, 0x42, 0, 0, reply, sizeof reply, 1000), 4);
    EXPECT_EQ(reply[0], 0xDE);
    EXPECT_EQ(reply[3], 0xEF);
    // Requests the device does not know stall.
    EXPECT_EQ(libusb_control_transfer(handle, 0xC0, 0x43, 0, 0, reply, sizeof reply, 1000),
              LIBUSB_ERROR_PIPE);
    libusb_close(handle);
    libusb_free_device_list(list, 1);
}

TEST_F(UsbMockTest, ChildProcessSeesTheParentsDevices) {
    // The service under test runs as a child process: it joins the testbed through its environment, and
    // its requests are answered by this process's handlers.
    const auto [status, output] =
        runWithTestbed(*bed, std::string(kChildVariable) + "=1 /proc/" + std::to_string(getpid()) + "/exe");
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "serial=SN42\n");
}

// A child also loads the node lock, wherever the build lies: the loader splits LD_PRELOAD at blanks and
// colons, which the build's path may hold.
TEST_F(UsbMockTest, ChildProcessLoadsTheNodeLock) {
    const auto [status, output] = runWithTestbed(*bed, "cat /proc/self/maps 2>&1");
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("/libhelix_usb_mock_node_lock.so\n"), std::string::npos) << output;
    EXPECT_EQ(output.find("cannot be preloaded"), std::string::npos) << output;
}

// The faked nodes' sockets lie below the temporary folder: a case still runs where TMPDIR is too long a
// path for a socket.
TEST_F(UsbMockTest, CasesRunWhereTheTemporaryFolderHasALongPath) {
    const auto folder = std::filesystem::temp_directory_path() /
                        ("usb-mock-" + std::to_string(getpid()) + "-" + std::string(80, 't'));
    std::filesystem::create_directories(folder);
    const auto [status, output] =
        runWithEnvironment({"TMPDIR=" + folder.string()},
                           "timeout 60 /proc/" + std::to_string(getpid()) + "/exe --gtest_filter=" +
                               "UsbMockTest.AnswersStringsBosAndOwnControlRequests 2>&1");
    std::filesystem::remove_all(folder);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
}

TEST_F(UsbMockTest, ArrivalAndRemovalReachARunningContext) {
    Context context = makeContext();
    auto deviceCount = [&] {
        libusb_device** list = nullptr;
        const ssize_t count = libusb_get_device_list(context.get(), &list);
        libusb_free_device_list(list, 1);
        return count;
    };
    // The uevent reaches libusb's hotplug monitor some time after the testbed sends it; each device
    // list takes in what has arrived by then, so polling the list is enough.
    auto waitForCount = [&](ssize_t expected) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (deviceCount() != expected && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return deviceCount();
    };
    ASSERT_EQ(deviceCount(), 3);
    mock::DeviceSpec late;
    late.vendorId = 0x1234;
    late.productId = 0x0001;
    mock::MockDevice& arrived = bed->addDevice(*hub, 4, late);
    EXPECT_EQ(waitForCount(4), 4);
    bed->remove(arrived);
    EXPECT_EQ(waitForCount(3), 3);
}

TEST_F(UsbMockTest, RemovalWhileOpenFailsTransfersAndCloses) {
    // Unplugging a device the host still has open, with a transfer pending and more sent afterwards:
    // the host sees it gone (transfers fail) and closes it, and nothing of the removed device is used.
    auto pipe = std::make_shared<mock::BulkPipe>();
    mock::DeviceSpec spec;
    spec.vendorId = 0x1234;
    spec.productId = 0x0002;
    spec.interfaces.push_back({0, 0, 0xFF, 0, 0, {{0x81}, {0x01}}});
    mock::MockDevice& pluggable = bed->addDevice(*hub, 4, spec, pipe);
    const int address = pluggable.address();

    Context context = makeContext();
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context.get(), &list);
    libusb_device* device = find(list, count, address);
    ASSERT_NE(device, nullptr);
    libusb_device_handle* handle = nullptr;
    ASSERT_EQ(libusb_open(device, &handle), 0);
    libusb_free_device_list(list, 1);
    ASSERT_EQ(libusb_claim_interface(handle, 0), 0);
    unsigned char out[4] = {1, 2, 3, 4};
    int done = 0;
    ASSERT_EQ(libusb_bulk_transfer(handle, 0x01, out, sizeof out, &done, 1000), 0);
    EXPECT_EQ(pipe->received(), (std::vector<uint8_t>{1, 2, 3, 4}));

    // An IN transfer the device has no answer for stays pending while the device goes.
    unsigned char in[64];
    int inDone = 0;
    int pendingResult = 0;
    std::thread reader(
        [&] { pendingResult = libusb_bulk_transfer(handle, 0x81, in, sizeof in, &inDone, 2000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    bed->remove(pluggable);
    reader.join();
    const std::vector<int> gone = {LIBUSB_ERROR_NO_DEVICE, LIBUSB_ERROR_IO};
    EXPECT_NE(std::find(gone.begin(), gone.end(), pendingResult), gone.end())
        << libusb_error_name(pendingResult);

    // Everything the host asks of the removed device fails; bytes queued on the pipe no longer arrive.
    pipe->send({9, 9});
    for (int i = 0; i < 3; ++i) {
        const int written = libusb_bulk_transfer(handle, 0x01, out, sizeof out, &done, 500);
        EXPECT_NE(std::find(gone.begin(), gone.end(), written), gone.end()) << libusb_error_name(written);
        const int read = libusb_bulk_transfer(handle, 0x81, in, sizeof in, &inDone, 500);
        EXPECT_NE(std::find(gone.begin(), gone.end(), read), gone.end()) << libusb_error_name(read);
        unsigned char reply[4];
        const int control = libusb_control_transfer(handle, 0xC0, 0x42, 0, 0, reply, sizeof reply, 500);
        EXPECT_NE(std::find(gone.begin(), gone.end(), control), gone.end()) << libusb_error_name(control);
    }
    EXPECT_EQ(pipe->received(), (std::vector<uint8_t>{1, 2, 3, 4}));
    libusb_release_interface(handle, 0);
    libusb_close(handle);
}

TEST_F(UsbMockTest, RemovedDevicesAndTheirChildrenDisappear) {
    bed->remove(*hub);
    Context context = makeContext();
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context.get(), &list);
    EXPECT_EQ(count, 1); // the root hub
    libusb_free_device_list(list, 1);
}

} // namespace

// umockdev's preload library alone loses a node's emulation now and then when threads open and close
// nodes at once (UmockdevOpenRace.cpp); the tests' node lock makes every such request reach its handler.
TEST_F(UsbMockTest, NodesOpenedAndClosedFromManyThreadsAtOnceAllReachTheirHandler) {
    std::vector<std::string> nodes{widget->devNode(), hub->devNode()};
    for (uint8_t port = 1; port <= 2; ++port) {
        mock::DeviceSpec spec;
        spec.vendorId = 0x1111;
        spec.productId = port;
        nodes.push_back(bed->addDevice(*hub, port, spec).devNode());
    }
    const auto failures = mock::openIoctlCloseConcurrently(nodes, 8, 600);
    std::string seen;
    for (const auto& [what, count] : failures)
        seen += what + " (" + std::to_string(count) + ") ";
    EXPECT_TRUE(failures.empty()) << seen;
}
