/*
 * Helpers for the USB tree tests, built on the faked testbed: a libusb context and an oUSBTree
 * wrapped in owning pointers, device listing and look-up by vendor and product identifiers, device
 * specs, BOS descriptor bytes, and direct edits to the faked sysfs and device nodes. Every failing
 * call throws std::runtime_error except refOf, which records a test failure instead. The fixture's
 * list() must run only once the testbed is complete: it makes the context, then the tree on it,
 * then the list of references.
 */
#include "UsbTreeTestSupport.h"

#include "support/oDefs.h"

#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>

namespace usbtree_test {

// A nonzero result from libusb_init throws; on success the returned Context owns the pointer and
// calls libusb_exit when it goes.
Context makeContext() {
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0) throw std::runtime_error("libusb_init failed");
    return Context(context);
}

// The tree does not own the context, so the context has to outlive it.
Tree makeTree(libusb_context* context) {
    oUSBTree_s* tree = nullptr;
    if (oUSBTree_Create(&tree, context) != oErrNone) throw std::runtime_error("oUSBTree_Create failed");
    return Tree(tree);
}

// Room for 256 references; the vector is then cut to the count the tree reports.
std::vector<size_t> listDevices(oUSBTree_s* tree) {
    std::vector<size_t> refs(256);
    size_t count = 0;
    if (oUSBTree_GetDevices(tree, refs.data(), refs.size(), &count) != oErrNone)
        throw std::runtime_error("oUSBTree_GetDevices failed");
    refs.resize(count);
    return refs;
}

// Devices whose identifiers cannot be read are skipped, and the first match in refs order wins.
std::optional<size_t> findRef(oUSBTree_s* tree, const std::vector<size_t>& refs, uint16_t vendorId,
                              uint16_t productId) {
    for (size_t ref : refs) {
        uint16_t vid = 0, pid = 0;
        if (oUSBTree_GetVidPid(tree, ref, &vid, &pid) == oErrNone && vid == vendorId && pid == productId)
            return ref;
    }
    return std::nullopt;
}

// Order matters: the tree needs the context and the listing needs the tree.
void UsbTreeFixture::list() {
    context = makeContext();
    tree = makeTree(context.get());
    refs = listDevices(tree.get());
}

size_t UsbTreeFixture::refOf(uint16_t vendorId, uint16_t productId) {
    const auto ref = findRef(tree.get(), refs, vendorId, productId);
    EXPECT_TRUE(ref) << std::hex << vendorId << ":" << productId << " is not listed";
    // Returns SIZE_MAX - 1 when the device is missing, so the test goes on and records the
    // failure.
    return ref.value_or(std::numeric_limits<size_t>::max() - 1);
}

mock::DeviceSpec makerHubSpec(uint16_t model, const std::string& product, const std::string& serial,
                              uint8_t ports) {
    mock::DeviceSpec spec = mock::hubSpec(oHELIXWORK_USB_VENDOR_ID, model, ports);
    spec.manufacturer = "Corvanta";
    spec.product = product;
    spec.serialNumber = serial;
    return spec;
}

mock::DeviceSpec plainDeviceSpec(uint16_t vendorId, uint16_t productId, const std::string& product) {
    mock::DeviceSpec spec;
    spec.vendorId = vendorId;
    spec.productId = productId;
    spec.manufacturer = "Acme";
    spec.product = product;
    spec.serialNumber = "A1";
    spec.interfaces.push_back({0, 0, 0xFF, 0, 0, {{0x81, 0x02}, {0x01, 0x02}}});
    return spec;
}

std::vector<uint8_t> bosDescriptor(const std::vector<std::vector<uint8_t>>& capabilities) {
    // Bytes 2 and 3 are filled in after the capabilities are appended.
    std::vector<uint8_t> bos{5, 0x0F, 0, 0, static_cast<uint8_t>(capabilities.size())};
    for (const auto& c : capabilities)
        bos.insert(bos.end(), c.begin(), c.end());
    // Total length, low byte first: one 10-byte capability gives 15, so bos[2] = 15 and bos[3] =
    // 0.
    bos[2] = static_cast<uint8_t>(bos.size() & 0xFF);
    bos[3] = static_cast<uint8_t>(bos.size() >> 8);
    return bos;
}

std::vector<uint8_t> superSpeedCapability(uint16_t speedsSupported) {
    // wSpeedSupported goes into bytes 4 and 5, low byte first.
    return {10,
            0x10,
            0x03,
            0x00,
            static_cast<uint8_t>(speedsSupported & 0xFF),
            static_cast<uint8_t>(speedsSupported >> 8),
            0x01,
            0x0A,
            0xFF,
            0x07};
}

namespace {

// The leading '/' is dropped because std::filesystem::path's operator/ would otherwise discard the
// root and return the absolute path as it is. An empty string throws std::out_of_range.
std::filesystem::path underRoot(const mock::Testbed& bed, const std::string& absolute) {
    return std::filesystem::path(bed.rootDir()) / absolute.substr(1);
}

} // namespace

void replaceConfigurations(const mock::Testbed& bed, const mock::MockDevice& device,
                           const std::vector<std::vector<uint8_t>>& configurations) {
    // Starts from the spec's device descriptor, so only the count byte at index 17 and the
    // appended configurations change.
    std::vector<uint8_t> descriptors = mock::deviceDescriptor(device.spec());
    descriptors[17] = static_cast<uint8_t>(configurations.size()); // bNumConfigurations
    for (const auto& c : configurations)
        descriptors.insert(descriptors.end(), c.begin(), c.end());
    std::ofstream out(underRoot(bed, device.sysPath()) / "descriptors", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(descriptors.data()),
              static_cast<std::streamsize>(descriptors.size()));
    if (!out) throw std::runtime_error("could not rewrite the descriptors of " + device.name());
    // The text attribute is kept in step with the binary descriptors; this write's stream state is
    // not checked.
    std::ofstream count(underRoot(bed, device.sysPath()) / "bNumConfigurations", std::ios::trunc);
    count << configurations.size() << "\n";
}

void setKernelAttribute(const mock::Testbed& bed, const mock::MockDevice& device, const std::string& name,
                        const std::string& value) {
    // The file is truncated and the value written verbatim, with no newline added.
    std::ofstream out(underRoot(bed, device.sysPath()) / name, std::ios::trunc);
    out << value;
    if (!out) throw std::runtime_error("could not write " + name + " of " + device.name());
}

void hideDeviceNode(const mock::Testbed& bed, const mock::MockDevice& device) {
    const auto node = underRoot(bed, device.devNode());
    std::filesystem::rename(node, node.string() + ".hidden");
    // A directory in its place: opening it fails with EISDIR, which libusb reports as an I/O error
    // (a missing node would make libusb take the device as unplugged for the rest of the context).
    std::filesystem::create_directory(node);
}

// Only valid after hideDeviceNode: it removes the empty placeholder directory, then moves the
// saved node back.
void restoreDeviceNode(const mock::Testbed& bed, const mock::MockDevice& device) {
    const auto node = underRoot(bed, device.devNode());
    std::filesystem::remove(node);
    std::filesystem::rename(node.string() + ".hidden", node);
}

} // namespace usbtree_test
