#pragma once
// Discovery as the broker tests use it: the announcement of one broker among those of every process on
// this computer (or on a private network).

#include "discovery/oDiscovery.h"

#include <functional>
#include <optional>
#include <string>

namespace brokertest {

// The first announcement that discovery on the interface (0: this computer, by multicast) hears and
// that wanted accepts. Every announcement heard is appended to *heard as " serial:port", for failure
// messages.
inline std::optional<linkSpec> findAnnouncement(uint32_t interface,
                                                std::function<bool(const linkSpec&)> wanted,
                                                std::string* heard = nullptr) {
    struct Search {
        std::function<bool(const linkSpec&)> wanted;
        std::optional<linkSpec> found;
        std::string heard;
    } search{std::move(wanted), std::nullopt, {}};
    oDiscovery_Enumerate_oEtherModules(
        [](const linkSpec* spec, bool* found, void* reference) {
            auto* s = static_cast<Search*>(reference);
            s->heard += " " + std::to_string(spec->serialNumber) + ":" + std::to_string(spec->port);
            if (!s->wanted(*spec)) return true;
            s->found = *spec;
            *found = true;
            return false;
        },
        &search, interface);
    if (heard) *heard += search.heard + ";";
    return search.found;
}

// The announcement of the broker of that serial number on that port.
inline std::optional<linkSpec> findBroker(uint32_t serial, uint16_t port, std::string* heard = nullptr) {
    return findAnnouncement(
        0, [&](const linkSpec& spec) { return spec.serialNumber == serial && spec.port == port; }, heard);
}

} // namespace brokertest
