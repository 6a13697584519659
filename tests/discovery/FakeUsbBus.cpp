/*
 * Builds a fake USB bus on a umockdev testbed for libusb to enumerate. Each device gets a sysfs
 * entry with vendor, product and bus numbers and a binary descriptors attribute. An openable
 * device also gets an empty node under the testbed root, with an ioctl handler attached to it. The
 * handler answers each submitted control URB for a string descriptor at once, queues the finished
 * URB, and returns queued URBs oldest first on reap, so a libusb control transfer sees a submit
 * followed by a reap. The constructor adds the root hub at device number 1, and add() gives the
 * device on port p the number p+1. Impl owns the handlers and ioctl bases, and the destructor
 * releases them together with any URB that was never reaped.
 */
#include "FakeUsbBus.h"

#include <umockdev.h>

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Written into the device descriptor's serial-number string index, and the only index other than 0
// that stringDescriptor answers.
constexpr uint8_t kSerialIndex = 3;

// Returns an 18-byte device descriptor (USB 2.0, 64-byte endpoint 0, one configuration) followed
// by the 32-byte configuration, 50 bytes in all, with the IDs little-endian: a vendor ID of 0x1d6b
// gives the bytes 0x6b, 0x1d.
std::vector<uint8_t> descriptors(uint16_t vendorId, uint16_t productId, uint8_t deviceClass, bool hasSerial) {
    std::vector<uint8_t> d = {18,
                              1,
                              0x00,
                              0x02,
                              deviceClass,
                              0,
                              0,
                              64,
                              uint8_t(vendorId),
                              uint8_t(vendorId >> 8),
                              uint8_t(productId),
                              uint8_t(productId >> 8),
                              0x00,
                              0x01,
                              0,
                              0,
                              uint8_t(hasSerial ? kSerialIndex : 0),
                              1};
    // One configuration with the maker's vendor-specific interface and a bulk endpoint pair.
    const uint8_t configuration[] = {9, 2, 32,   0,    1,  1,    0,    0x80, 50, // configuration
                                     9, 4, 0,    0,    2,  0xFF, 0x88, 0x10, 0,  // interface
                                     7, 5, 0x81, 0x02, 64, 0,    0,              // bulk IN
                                     7, 5, 0x01, 0x02, 64, 0,    0};             // bulk OUT
    // The configuration's total length of 32 is 9 + 9 + 7 + 7, the four descriptors appended here;
    // addDevice stores the whole 50 bytes as the descriptors attribute.
    d.insert(d.end(), std::begin(configuration), std::end(configuration));
    return d;
}

// Answers the control transfers of one device (string descriptors); everything else a test does
// not need is refused.
struct DeviceHandler {
    // Empty means index 3 is refused too, the same as a device without a serial string.
    std::string serialNumber;
    std::mutex mutex;
    // URBs finished by submit, each holding a reference taken there, waiting for reap; the mutex
    // serialises submit and reap on this queue.
    std::deque<UMockdevIoctlData*> done;

    // Index 0 gives the language list with one ID, 0x0409 in little-endian order; any index other
    // than 0 and 3 gives an empty answer, which submit turns into a stall.
    std::vector<uint8_t> stringDescriptor(uint8_t index) const {
        if (index == 0) return {4, 3, 0x09, 0x04};
        if (index != kSerialIndex || serialNumber.empty()) return {};
        // Each character becomes a UTF-16LE unit with a zero high byte, and bLength is 2 + 2 *
        // size: "AB" gives {6, 3, 'A', 0, 'B', 0}.
        std::vector<uint8_t> d = {uint8_t(2 + 2 * serialNumber.size()), 3};
        for (char c : serialNumber)
            d.insert(d.end(), {uint8_t(c), 0});
        return d;
    }

    // The ioctl argument holds the client's pointer; resolving it fetches what it points to.
    void submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        GError* error = nullptr;
        // Offset 0 with the size of usbdevfs_urb copies the client's URB into reach; a bad pointer
        // fails with EFAULT.
        UMockdevIoctlData* urbData = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
        if (!urbData) {
            g_clear_error(&error);
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return;
        }
        auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
        // The data buffer is resolved through the URB's own buffer pointer, with buffer_length
        // bytes.
        UMockdevIoctlData* buffer =
            umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer), urb->buffer_length, &error);
        // Only control transfers are served, and their buffer must hold at least the 8-byte setup
        // packet.
        if (!buffer || urb->type != USBDEVFS_URB_TYPE_CONTROL || urb->buffer_length < 8) {
            g_clear_error(&error);
            umockdev_ioctl_client_complete(client, -1, EINVAL);
            return;
        }
        uint8_t* setup = buffer->data;
        // The setup packet's fields are little-endian: wValue is at bytes 2 and 3, wLength at
        // bytes 6 and 7.
        uint16_t wValue = setup[2] | setup[3] << 8;
        uint16_t wLength = setup[6] | setup[7] << 8;
        std::vector<uint8_t> answer;
        // A device-to-host GET_DESCRIPTOR (0x80, request 6) for descriptor type 3; the low byte of
        // wValue is the index, so wValue 0x0303 asks for the serial string.
        if (setup[0] == 0x80 && setup[1] == 6 && (wValue >> 8) == 3) answer = stringDescriptor(wValue & 0xFF);
        if (answer.empty()) {
            urb->status = -EPIPE; // stall
            urb->actual_length = 0;
        } else {
            // The answer is cut to what was asked and to the room after the setup bytes: a 10-byte
            // serial descriptor with wLength 255 and a 263-byte buffer copies 10 bytes.
            size_t n = std::min<size_t>({answer.size(), size_t(wLength), size_t(urb->buffer_length - 8)});
            std::memcpy(setup + 8, answer.data(), n);
            urb->status = 0;
            urb->actual_length = static_cast<int>(n);
        }
        {
            std::lock_guard lock(mutex);
            // The extra reference keeps the URB's data alive after this ioctl returns, until reap
            // hands it back and drops the reference.
            done.push_back(umockdev_ioctl_data_ref(urbData));
        }
        // The submit ioctl succeeds even for a stall; the outcome travels in the URB's status
        // field.
        umockdev_ioctl_client_complete(client, 0, 0);
    }

    // Hands back the oldest finished URB; with none queued it fails with EAGAIN, for the blocking
    // reap as well as the non-blocking one.
    void reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        UMockdevIoctlData* urb = nullptr;
        {
            std::lock_guard lock(mutex);
            if (!done.empty()) {
                urb = done.front();
                done.pop_front();
            }
        }
        if (!urb) {
            umockdev_ioctl_client_complete(client, -1, EAGAIN);
            return;
        }
        GError* error = nullptr;
        // The argument is the client's pointer slot, and the reaped URB is stored into it when it
        // resolves.
        UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &error);
        g_clear_error(&error);
        if (slot) umockdev_ioctl_data_set_ptr(slot, 0, urb);
        // Drops the reference that submit took.
        umockdev_ioctl_data_unref(urb);
        umockdev_ioctl_client_complete(client, 0, 0);
    }

    // Every request is completed here and TRUE returned, so umockdev never takes a request over.
    // Capabilities read as all zero, interface and reset requests succeed without effect,
    // GETDRIVER reports no driver, and unknown requests get ENOTTY.
    static gboolean handle(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        auto* handler = static_cast<DeviceHandler*>(self);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        GError* error = nullptr;
        switch (umockdev_ioctl_client_get_request(client)) {
        case USBDEVFS_SUBMITURB:
            handler->submit(client, arg);
            return TRUE;
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY:
            handler->reap(client, arg);
            return TRUE;
        case USBDEVFS_DISCARDURB:
            umockdev_ioctl_client_complete(client, -1, EINVAL);
            return TRUE;
        case USBDEVFS_GET_CAPABILITIES: {
            UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, 4, &error);
            g_clear_error(&error);
            if (caps) std::memset(caps->data, 0, 4);
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        }
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_RELEASEINTERFACE:
        case USBDEVFS_SETINTERFACE:
        case USBDEVFS_CLEAR_HALT:
        case USBDEVFS_RESET:
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        case USBDEVFS_GETDRIVER:
            umockdev_ioctl_client_complete(client, -1, ENODATA);
            return TRUE;
        default:
            umockdev_ioctl_client_complete(client, -1, ENOTTY);
            return TRUE;
        }
    }
};

// Creates each parent directory and then an empty file. The search starts at index 1, so a leading
// slash never yields mkdir(""), and mkdir errors for directories that already exist are ignored.
void makeNode(const std::string& path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0755);
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) close(fd);
}

} // namespace

struct FakeUsbBus::Impl {
    UMockdevTestbed* testbed = nullptr;
    std::string rootDir;
    std::string rootHub;
    int nextPort = 1;
    std::vector<std::unique_ptr<DeviceHandler>> handlers;
    std::vector<UMockdevIoctlBase*> ioctlBases;

    // Attribute values end in a newline, as sysfs files do. The first nullptr ends the attributes
    // and the second ends the udev properties. The caller frees the returned syspath with g_free.
    gchar* addDevice(const char* name, const char* parent, uint16_t vendorId, uint16_t productId, int devnum,
                     uint8_t deviceClass, bool hasSerial) {
        char vendor[16], product[16], devnumText[16], devname[64], devnumPadded[8];
        std::snprintf(vendor, sizeof vendor, "%04x\n", vendorId);
        std::snprintf(product, sizeof product, "%04x\n", productId);
        std::snprintf(devnumText, sizeof devnumText, "%d\n", devnum);
        std::snprintf(devname, sizeof devname, "bus/usb/001/%03d", devnum);
        std::snprintf(devnumPadded, sizeof devnumPadded, "%03d", devnum);
        gchar* syspath = umockdev_testbed_add_device(
            testbed, "usb", name, parent, "idVendor", vendor, "idProduct", product, "busnum", "1\n", "devnum",
            devnumText, "speed", "480\n", "bConfigurationValue", "1\n", nullptr, "DEVTYPE", "usb_device",
            "DEVNAME", devname, "BUSNUM", "001", "DEVNUM", devnumPadded, "DRIVER", "usb", nullptr);
        if (!syspath) throw std::runtime_error("umockdev could not add a USB device");
        auto bytes = descriptors(vendorId, productId, deviceClass, hasSerial);
        umockdev_testbed_set_attribute_binary(testbed, syspath, "descriptors", bytes.data(), bytes.size());
        return syspath;
    }
};

FakeUsbBus::FakeUsbBus() : impl_(std::make_unique<Impl>()) {
    impl_->testbed = umockdev_testbed_new();
    gchar* root = umockdev_testbed_get_root_dir(impl_->testbed);
    impl_->rootDir = root;
    g_free(root);
    // The root hub uses device number 1 and class 9, the USB hub class, and has no serial string.
    gchar* hub = impl_->addDevice("usb1", nullptr, 0x1d6b, 0x0002, 1, 9, false);
    impl_->rootHub = hub;
    g_free(hub);
    // The hub gets a device node but no ioctl handler.
    makeNode(impl_->rootDir + "/dev/bus/usb/001/001");
}

// The testbed is released before the ioctl bases, and URBs still queued in a handler are released
// before unique_ptr frees that handler.
FakeUsbBus::~FakeUsbBus() {
    g_object_unref(impl_->testbed);
    for (auto* base : impl_->ioctlBases)
        g_object_unref(base);
    for (auto& handler : impl_->handlers)
        for (auto* urb : handler->done)
            umockdev_ioctl_data_unref(urb);
}

// First asks umockdev, then looks for its preload library among the mappings of this process.
bool FakeUsbBus::inMockEnvironment() {
    if (umockdev_in_mock_environment()) return true;
    // Linked into the test binary instead of preloaded through the environment.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("libumockdev-preload") != std::string::npos) return true;
    return false;
}

void FakeUsbBus::add(const FakeUsbDevice& device) {
    // Port 1 gives the name "1-1", device number 2 and the node /dev/bus/usb/001/002.
    int port = impl_->nextPort++;
    int devnum = port + 1;
    std::string name = "1-" + std::to_string(port);
    gchar* syspath = impl_->addDevice(name.c_str(), impl_->rootHub.c_str(), device.vendorId, device.productId,
                                      devnum, 0, !device.serialNumber.empty());
    g_free(syspath);
    // An unopenable device gets neither a node nor a handler.
    if (!device.openable) return;
    char node[64];
    std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", devnum);
    makeNode(impl_->rootDir + node);
    auto handler = std::make_unique<DeviceHandler>();
    handler->serialNumber = device.serialNumber;
    UMockdevIoctlBase* base = umockdev_ioctl_base_new();
    // handler.get() stays valid after the move below, because moving a unique_ptr keeps the
    // object's address.
    g_signal_connect(base, "handle-ioctl", G_CALLBACK(DeviceHandler::handle), handler.get());
    GError* error = nullptr;
    // On failure the base is released and the exception leaves before the handler is stored, so
    // the handler is freed with the local unique_ptr.
    if (!umockdev_testbed_attach_ioctl(impl_->testbed, node, base, &error)) {
        std::string message = error ? error->message : "unknown error";
        g_clear_error(&error);
        g_object_unref(base);
        throw std::runtime_error("umockdev could not attach the ioctl handler: " + message);
    }
    impl_->ioctlBases.push_back(base);
    impl_->handlers.push_back(std::move(handler));
}
