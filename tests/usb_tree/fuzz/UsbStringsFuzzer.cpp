// USB string descriptors as a device answers them: a faked maker hub and a faked device below it
// (umockdev) answer the manufacturer, product and serial number requests with the fuzzer's bytes, and
// the USB tree reads them through libusb on a fresh tree, as the service lists the computer's devices.
// Nothing may crash or leak; every text the tree gives out is zero-terminated within its buffer and
// never ends in a cut UTF-8 sequence.
//
// Input: up to three records of [status][length][bytes] for strings 1, 2 and 3 (status: bit 0 stalls
// the request, bit 1 gives the bytes without the descriptor's length and type header).

#include "UsbMock.h"
#include "oUSBTree/oUSBTree.h"
#include "support/oDefs.h"

#include <libusb.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace mock = helix::usbmock;

namespace {

struct FuzzedString {
    bool stall = false;
    std::vector<uint8_t> bytes;
};

std::mutex stringsMutex;
std::array<FuzzedString, 3> strings;

class FuzzedStrings : public mock::DeviceHandler {
public:
    mock::ControlResult control(const mock::SetupPacket& setup, const std::vector<uint8_t>& outData) override {
        const uint8_t type = setup.value >> 8;
        const uint8_t index = setup.value & 0xFF;
        if (setup.request != 6 || type != 3 || index == 0 || index > 3)
            return DeviceHandler::control(setup, outData);
        std::lock_guard lock(stringsMutex);
        const FuzzedString& s = strings[index - 1];
        mock::ControlResult result;
        if (s.stall) {
            result.status = -EPIPE;
            return result;
        }
        result.data = s.bytes;
        if (result.data.size() > setup.length) result.data.resize(setup.length);
        return result;
    }
};

struct Rig {
    mock::Testbed bed;
    libusb_context* context = nullptr;
};

Rig* makeRig() {
    if (!mock::mockEnvironmentOrSkip()) std::exit(1);
    auto* rig = new Rig;
    auto& root = rig->bed.addRootHub(1);
    mock::DeviceSpec hub = mock::hubSpec(oHELIXWORK_USB_VENDOR_ID, 17, 4);
    hub.manufacturer = hub.product = hub.serialNumber = "x";
    auto& hubDevice = rig->bed.addDevice(root, 1, hub, std::make_shared<FuzzedStrings>());
    mock::DeviceSpec device;
    device.vendorId = 0x1234;
    device.productId = 0x5678;
    device.manufacturer = device.product = device.serialNumber = "y";
    device.interfaces.push_back({0, 0, 0xFF, 0, 0, {{0x81, 0x02}, {0x01, 0x02}}});
    rig->bed.addDevice(hubDevice, 2, device, std::make_shared<FuzzedStrings>());
    if (libusb_init(&rig->context) != 0) std::abort();
    return rig;
}

// A text from the tree: zero-terminated within the buffer, its length as reported, and no UTF-8
// sequence cut at its end.
void checkText(const char* buffer, size_t capacity, size_t written) {
    const void* zero = std::memchr(buffer, 0, capacity);
    if (zero == nullptr || written >= capacity) std::abort();
    const size_t length = static_cast<size_t>(static_cast<const char*>(zero) - buffer);
    if (length > written) std::abort();
    // Walk back over continuation bytes to the last lead byte and check its sequence is whole.
    size_t lead = length;
    while (lead > 0 && (static_cast<uint8_t>(buffer[lead - 1]) & 0xC0) == 0x80)
        --lead;
    if (lead == 0) return;
    const uint8_t first = static_cast<uint8_t>(buffer[lead - 1]);
    const size_t need = first < 0x80 ? 1 : first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
    if (length - (lead - 1) < need) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Rig* rig = makeRig();
    {
        std::lock_guard lock(stringsMutex);
        size_t at = 0;
        for (auto& s : strings) {
            s = FuzzedString{};
            if (at + 2 > size) continue;
            const uint8_t status = data[at];
            const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
            s.stall = (status & 1) != 0;
            if ((status & 2) == 0) {
                s.bytes.push_back(static_cast<uint8_t>(length + 2));
                s.bytes.push_back(3);
            }
            s.bytes.insert(s.bytes.end(), data + at + 2, data + at + 2 + length);
            at += 2 + length;
        }
    }

    oUSBTree_s* tree = nullptr;
    if (oUSBTree_Create(&tree, rig->context) != oErrNone) std::abort();
    std::array<size_t, 16> refs{};
    size_t count = 0;
    oUSBTree_GetDevices(tree, refs.data(), refs.size(), &count);
    for (size_t i = 0; i < count && i < refs.size(); ++i) {
        for (size_t capacity : {size_t{1}, size_t{4}, size_t{7}, size_t{256}}) {
            std::vector<char> buffer(capacity, '\x7F');
            size_t written = 0;
            if (oUSBTree_GetManufacturerString(tree, refs[i], buffer.data(), capacity, &written) == oErrNone)
                checkText(buffer.data(), capacity, written);
            if (oUSBTree_GetProductString(tree, refs[i], buffer.data(), capacity, &written) == oErrNone)
                checkText(buffer.data(), capacity, written);
            if (oUSBTree_GetSerialNumberString(tree, refs[i], buffer.data(), capacity, &written) == oErrNone)
                checkText(buffer.data(), capacity, written);
        }
    }
    oUSBTree_Destroy(&tree);
    return 0;
}
