// The plain-function face of the USB tree: each call finds its node, lets the node classes do the work
// and turns a libusb_exception into its result code.
#include "oUSBTree/oUSBTree.h"

#include "oUSBTree/oUSBTree_Internal.h"

#include <algorithm>
#include <cstring>

namespace {

// The transfer type sits in the low two bits of an endpoint's bmAttributes.
constexpr uint8_t kTransferTypeMask = 0x03;

// Runs fn; a libusb failure becomes its result code. Other exceptions pass to the caller.
template <class Fn> oErr guarded(Fn&& fn) {
    try {
        fn();
        // oErrNone only when fn ran to its end.
        return oErrNone;
    } catch (const libusb_exception& e) {
        // Only libusb failures are turned into codes; a libusb_exception code with no mapping
        // becomes oErrUnknown.
        return asCorvantaError(e);
    }
}

template <class Fn> oErr onNode(oUSBTree_s* tree, size_t ref, Fn&& fn) {
    // A tree with no device list gives oErrParam before any libusb work is done.
    if (tree == nullptr || !tree->list) return oErrParam;
    // The whole lookup, indexing the list included, runs inside guarded, so a libusb failure at
    // any step becomes a result code.
    return guarded([&] { fn((*tree->list)[ref]); });
}

template <class Getter>
oErr getString(oUSBTree_s* tree, size_t ref, char* buffer, size_t capacity, size_t* written, Getter getter) {
    // written is cleared before the checks, so a caller sees 0 on every failure.
    if (written != nullptr) *written = 0;
    if (buffer == nullptr || capacity == 0 || written == nullptr) return oErrParam;
    // The buffer is emptied before the lookup, so a failed read leaves an empty text rather than
    // old contents.
    buffer[0] = '\0';
    // getter is a member-function pointer, so the three string functions differ only in which node
    // text they copy.
    return onNode(tree, ref, [&](UsbDevNode_s& node) {
        *written = safelyCopyStringIntoCharArray(buffer, capacity, (node.*getter)());
    });
}

// Whether an endpoint of the transfer type exists in the active configuration (active) or in any
// configuration of the device. A failure leaves false, also when an earlier configuration had one.
oErr hasEndpointOfType(oUSBTree_s* tree, size_t ref, bool* out, libusb_endpoint_transfer_type type,
                       bool active) {
    if (out == nullptr) return oErrParam;
    *out = false;
    return onNode(tree, ref, [&](UsbDevNode_s& node) {
        bool found = false;
        const auto test = [&](const libusb_endpoint_descriptor& endpoint) {
            if ((endpoint.bmAttributes & kTransferTypeMask) == type) found = true;
        };
        if (active)
            node.GetActiveConfiguration().OnEachEndpoint(test);
        else
            node.OnEachEndpoint(test);
        *out = found;
    });
}

} // namespace

size_t safelyCopyStringIntoCharArray(char* buffer, size_t capacity, std::string_view text) {
    if (buffer == nullptr || capacity == 0) return 0;
    // capacity - 1 cannot underflow here, because capacity 0 has already returned. Example: text
    // "abcé" (5 bytes, é as 0xC3 0xA9) with capacity 5 gives n = 4; text[4] = 0xA9 is a
    // continuation byte, so n drops to 3 and "abc" is copied.
    size_t n = std::min(capacity - 1, text.size());
    // A cut text ends before a UTF-8 sequence it would split: half a character is no valid text (and
    // spoils the JSON it goes into).
    if (n < text.size())
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
            --n;
    // strncpy stops at a zero byte inside the text and fills the rest of the n bytes with zeros.
    if (n > 0) std::strncpy(buffer, text.data(), n);
    // The terminator is written also when n is 0, so an empty or fully cut text still leaves a
    // valid empty string.
    buffer[n] = '\0';
    return n;
}

oErr oUSBTree_Create(oUSBTree_s** tree, libusb_context* context) {
    if (tree == nullptr) return oErrParam;
    *tree = nullptr;
    // *tree is cleared before the context check, so a failed call never leaves an old pointer
    // behind.
    if (context == nullptr) return oErrInitialization;
    auto made = new oUSBTree_s;
    made->context = context;
    *tree = made;
    return oErrNone;
}

oErr oUSBTree_CreateWithCache(oUSBTree_s** tree, libusb_context* context, UsbDeviceCache* cache) {
    const oErr created = oUSBTree_Create(tree, context);
    // The cache is attached only after a successful create; on failure *tree is null and nothing
    // is stored.
    if (created == oErrNone) (*tree)->cache = cache;
    return created;
}

oErr oUSBTree_Destroy(oUSBTree_s** tree) {
    if (tree != nullptr) {
        // Deleting a null tree does nothing, and the pointer is nulled afterwards, so destroying
        // twice is harmless.
        delete *tree;
        *tree = nullptr;
    }
    return oErrNone;
}

oErr oUSBTree_GetDevices(oUSBTree_s* tree, size_t* refs, size_t capacity, size_t* count) {
    if (count != nullptr) *count = 0;
    // A null refs is accepted only with capacity 0. Such a call still takes a new snapshot but
    // reports count 0, not the number of devices.
    if (tree == nullptr || !tree->list || count == nullptr || (refs == nullptr && capacity > 0))
        return oErrParam;
    return guarded([&] {
        // A throw from Refresh skips the copy below, leaving count 0.
        tree->list->Refresh(tree->context, tree->cache);
        // References are list positions first + i over the half-open window [first, end), not
        // counts from 0.
        const auto [first, end] = tree->list->GetWindow();
        const size_t n = std::min(capacity, end - first);
        for (size_t i = 0; i < n; ++i)
            refs[i] = first + i;
        *count = n;
    });
}

oErr oUSBTree_GetVidPid(oUSBTree_s* tree, size_t ref, uint16_t* vendorId, uint16_t* productId) {
    // Both outputs are zeroed before the null checks, so a single valid pointer still gets a
    // defined value.
    if (vendorId != nullptr) *vendorId = 0;
    if (productId != nullptr) *productId = 0;
    if (vendorId == nullptr || productId == nullptr) return oErrParam;
    return onNode(tree, ref, [&](UsbDevNode_s& node) {
        *vendorId = node.GetIdVendor();
        *productId = node.GetIdProduct();
    });
}

oErr oUSBTree_GetManufacturerString(oUSBTree_s* tree, size_t ref, char* buffer, size_t capacity,
                                    size_t* written) {
    return getString(tree, ref, buffer, capacity, written, &UsbDevNode_s::GetManufacturer);
}

oErr oUSBTree_GetProductString(oUSBTree_s* tree, size_t ref, char* buffer, size_t capacity, size_t* written) {
    return getString(tree, ref, buffer, capacity, written, &UsbDevNode_s::GetProduct);
}

oErr oUSBTree_GetSerialNumberString(oUSBTree_s* tree, size_t ref, char* buffer, size_t capacity,
                                    size_t* written) {
    return getString(tree, ref, buffer, capacity, written, &UsbDevNode_s::GetSerialNumber);
}

oErr oUSBTree_GetPortPath(oUSBTree_s* tree, size_t ref, oUSBTree_Path_t* path) {
    if (path == nullptr) return oErrParam;
    *path = oUSBTree_Path_t{};
    // path is cleared first, so a failure leaves depth 0 and every path byte 0.
    return onNode(tree, ref, [&](UsbDevNode_s& node) { *path = node.GetPath(); });
}

oErr oUSBTree_GetSpeed(oUSBTree_s* tree, size_t ref, int* speed, int* maxSpeed) {
    if (speed != nullptr) *speed = PORT_SPEED_UNKNOWN;
    if (maxSpeed != nullptr) *maxSpeed = PORT_SPEED_UNKNOWN;
    if (speed == nullptr || maxSpeed == nullptr) return oErrParam;
    return onNode(tree, ref, [&](UsbDevNode_s& node) {
        // Both speeds are converted before either output is written, so a failure in the second
        // read leaves both at PORT_SPEED_UNKNOWN rather than only one set.
        const PORT_SPEED current = AsCorvantaSpeed(node.GetSpeed());
        const PORT_SPEED highest = AsCorvantaSpeed(node.GetMaxSpeed());
        *speed = current;
        *maxSpeed = highest;
    });
}

oErr oUSBTree_GetDeviceClassification(oUSBTree_s* tree, size_t ref,
                                      oUSBTree_Classification_t* classification) {
    if (classification == nullptr) return oErrParam;
    return onNode(tree, ref, [&](UsbDevNode_s& node) { *classification = node.GetDeviceClassification(); });
}

oErr oUSBTree_GetActiveConfigurationInterfacesCount(oUSBTree_s* tree, size_t ref, uint8_t* count) {
    if (count == nullptr) return oErrParam;
    *count = 0;
    return onNode(tree, ref,
                  [&](UsbDevNode_s& node) { *count = node.GetActiveConfiguration().GetInterfacesCount(); });
}

oErr oUSBTree_GetActiveConfigurationInterfaceSettingsCount(oUSBTree_s* tree, size_t ref, int interface,
                                                           uint8_t* count) {
    if (count == nullptr) return oErrParam;
    *count = 0;
    return onNode(tree, ref, [&](UsbDevNode_s& node) {
        *count = node.GetActiveConfiguration().GetInterfaceSettingsCount(interface);
    });
}

oErr oUSBTree_GetActiveConfigurationInterfaceClassification(oUSBTree_s* tree, size_t ref, int interface,
                                                            int setting,
                                                            oUSBTree_Classification_t* classification) {
    if (classification == nullptr) return oErrParam;
    // The classification is written only when the lookup returns; on a failure the caller's value
    // is left untouched.
    return onNode(tree, ref, [&](UsbDevNode_s& node) {
        *classification = node.GetActiveConfiguration().GetInterfaceSettingClassification(interface, setting);
    });
}

oErr oUSBTree_GetIsDoingIsochronous(oUSBTree_s* tree, size_t ref, bool* out) {
    return hasEndpointOfType(tree, ref, out, LIBUSB_ENDPOINT_TRANSFER_TYPE_ISOCHRONOUS, true);
}
oErr oUSBTree_GetIsDoingBulk(oUSBTree_s* tree, size_t ref, bool* out) {
    return hasEndpointOfType(tree, ref, out, LIBUSB_ENDPOINT_TRANSFER_TYPE_BULK, true);
}
oErr oUSBTree_GetIsDoingInterrupt(oUSBTree_s* tree, size_t ref, bool* out) {
    return hasEndpointOfType(tree, ref, out, LIBUSB_ENDPOINT_TRANSFER_TYPE_INTERRUPT, true);
}
oErr oUSBTree_GetHasIsochronousEndpoints(oUSBTree_s* tree, size_t ref, bool* out) {
    return hasEndpointOfType(tree, ref, out, LIBUSB_ENDPOINT_TRANSFER_TYPE_ISOCHRONOUS, false);
}
oErr oUSBTree_GetHasBulkEndpoints(oUSBTree_s* tree, size_t ref, bool* out) {
    return hasEndpointOfType(tree, ref, out, LIBUSB_ENDPOINT_TRANSFER_TYPE_BULK, false);
}
oErr oUSBTree_GetHasInterruptEndpoints(oUSBTree_s* tree, size_t ref, bool* out) {
    return hasEndpointOfType(tree, ref, out, LIBUSB_ENDPOINT_TRANSFER_TYPE_INTERRUPT, false);
}

// The arguments are ignored, and nothing is checked, not even a null tree.
oErr GetCorvantaHubPortDescendents(oUSBTree_s*, uint32_t, uint8_t, size_t*, size_t, size_t*) {
    return oErrUnimplemented;
}

oErr GetCorvantaHubPortDescendentsByDevRef(oUSBTree_s*, size_t, uint8_t, size_t*, size_t, size_t*) {
    return oErrUnimplemented;
}
