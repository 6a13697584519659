#include "PortMappings/CorvantaHubAncestor.h"

#include "PortMappings/nuthatch_portmappings.h"
#include "oUSBTree/oUSBTree_Internal.h"
#include "support/oDefs.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The hub's serial-number text as a hexadecimal number, low 32 bits; none for a text that is no number
// (an unreadable serial number is empty).
std::optional<uint32_t> serialNumberOf(const std::string& text) {
    try {
        return static_cast<uint32_t>(std::stoul(text, nullptr, 16));
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    } catch (const std::out_of_range&) {
        return std::nullopt;
    }
}

} // namespace

bool LhsCouldBeCorvantaAncestorOfRhs(const UsbDevNode_s& lhs, const UsbDevNode_s& rhs) {
    if (lhs.GetIdVendor() != oHELIXWORK_USB_VENDOR_ID) return false;
    if (&lhs == &rhs) return false;
    // The paths first: they need no device opened, so a maker hub elsewhere in the tree that cannot be
    // opened does not stop the search for this device.
    const bool samePath = lhs.depth == rhs.depth && std::equal(lhs.path, lhs.path + lhs.depth, rhs.path);
    if (samePath) return false;
    const bool below = rhs.depth >= lhs.depth && std::equal(lhs.path, lhs.path + lhs.depth, rhs.path);
    if (!below) return false;
    return hubPrefixMatches(lhs.GetProduct());
}

oErr GetCorvantaHubAncestor(oUSBTree_s* tree, size_t ref, size_t* hubRef, uint32_t* hubSerial, uint8_t* port,
                            uint8_t* distance) {
    if (hubRef != nullptr) *hubRef = std::numeric_limits<size_t>::max();
    if (hubSerial != nullptr) *hubSerial = 0;
    if (port != nullptr) *port = 0;
    if (distance != nullptr) *distance = 255;
    if (tree == nullptr || !tree->list || hubRef == nullptr || hubSerial == nullptr || port == nullptr ||
        distance == nullptr)
        return oErrParam;

    try {
        LibusbDeviceList_t& list = *tree->list;
        const UsbDevNode_s& target = list[ref];
        uint8_t bestDepth = 0;
        list.foreach ([&](const UsbDevNode_s& node, size_t nodeRef) {
            if (node.depth <= bestDepth || !LhsCouldBeCorvantaAncestorOfRhs(node, target)) return;
            const auto mapper = make_corvanta_hub_mapper(node.GetProduct());
            if (!mapper) return;
            const std::vector<uint8_t> tail(target.path + node.depth, target.path + target.depth);
            const auto [frontPanelPort, consumed] = mapper->map_port_to_physical(tail);
            if (consumed == 0) return;
            // A hub without a readable serial number cannot be named: it is passed over like a hub whose
            // mapper does not know the path, so a maker hub further up can still be reported.
            const std::optional<uint32_t> serial = serialNumberOf(node.GetSerialNumber());
            if (!serial) return;
            *hubRef = nodeRef;
            *hubSerial = *serial;
            *port = frontPanelPort;
            *distance = static_cast<uint8_t>(tail.size() - consumed);
            bestDepth = node.depth;
        });
    } catch (const libusb_exception& e) {
        return asCorvantaError(e);
    }
    return oErrNone;
}
