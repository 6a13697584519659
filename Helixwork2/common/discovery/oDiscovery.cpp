/*
 * Implements the public discovery entry points on top of an Offerer, which sits between each
 * enumeration back end and the caller's callback. The Offerer drops repeated serial numbers,
 * counts the specifiers the callback takes, and remembers when the callback asked to stop. The
 * find functions run an ordinary enumeration with takeMatching as the callback and keep a copy of
 * the first match. A process-wide mutex guards CZMQ's interface setting, which interface listing
 * changes and then restores.
 */
#include "discovery/oDiscovery.h"

#include "discovery/oDiscoveryInternal.h"
#include "discovery/oDiscoveryProtocol.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

namespace oDiscoveryDetail {

// Linear search over every serial number offered so far in this discovery.
bool Offerer::seen(uint32_t serialNumber) const {
    return std::find(serialNumbers_.begin(), serialNumbers_.end(), serialNumber) != serialNumbers_.end();
}

// The serial is recorded before the callback runs, so a device announced again is skipped and not
// counted twice. A skipped duplicate still returns true, so the back end keeps going. The count
// stops at 255 so that it fits the uint8_t result.
bool Offerer::offer(const linkSpec& spec) {
    if (stopped_) return false;
    if (seen(spec.serialNumber)) return true;
    serialNumbers_.push_back(spec.serialNumber);
    bool found = false;
    bool more = callback_(&spec, &found, reference_);
    if (found && count_ < UINT8_MAX) ++count_;
    stopped_ = !more;
    return more;
}

// Only oEther specifiers are offered. Any other type is dropped without ending the discovery, and
// the return value reports only whether the discovery was already stopped.
bool Offerer::offerBrokerAnswer(const linkSpec& spec) {
    if (spec.type != linkTypeOEther) return !stopped_;
    return offer(spec);
}

// The mutex is a function-local static, so it is constructed on first use from any thread. It is
// shared by the lock functions, interface listing and beacon discovery.
std::mutex& interfaceSettingMutex() {
    static std::mutex mutex;
    return mutex;
}

} // namespace oDiscoveryDetail

using namespace oDiscoveryDetail;

void oDiscovery_LockInterfaceSetting() {
    interfaceSettingMutex().lock();
}

void oDiscovery_UnlockInterfaceSetting() {
    interfaceSettingMutex().unlock();
}

void oDiscovery_PrepareCZMQ() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The handler setting comes before zsys_init, so CZMQ does not install its SIGINT and
        // SIGTERM handlers.
        zsys_handler_set(nullptr);
        // CZMQ sets itself up at its first socket or actor, unguarded: brokers and clients that start on
        // several threads at once would do it side by side.
        zsys_init();
    });
}

uint8_t oDiscovery_EnumerateModules(linkType type, oDiscoveryCallback callback, void* reference,
                                    uint32_t interfaceAddress) {
    if (!callback) return 0;
    Offerer offerer(callback, reference);
    switch (type) {
    case linkTypeUSB:
        enumerateUSB(offerer);
        return offerer.count();
    case linkTypeTCPIP:
        enumerateLegacy(offerer);
        return offerer.count();
    // Broker discovery builds its own Offerer, so the offerer made above stays unused on this
    // path.
    case linkTypeOEther:
        return oDiscovery_Enumerate_oEtherModules(callback, reference, interfaceAddress);
    default:
        return 0;
    }
}

namespace {

struct FindRequest {
    uint32_t serialNumber;
    bool anyNonZero;
    linkSpec* result;
};

// A non-matching specifier returns true to keep looking. A match is copied because the specifier
// is valid only during the call. Discovery stops even when the copy fails, which leaves result
// null.
bool takeMatching(const linkSpec* spec, bool* found, void* reference) {
    auto* request = static_cast<FindRequest*>(reference);
    bool match = request->anyNonZero ? spec->serialNumber != 0 : spec->serialNumber == request->serialNumber;
    if (!match) return true;
    request->result = oLinkSpec_Copy(spec);
    *found = request->result != nullptr;
    return false;
}

} // namespace

linkSpec* oDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t interfaceAddress) {
    // With anyNonZero false the serial must be equal, so a serial number of 0 looks for a device
    // that reports 0.
    FindRequest request{serialNumber, false, nullptr};
    oDiscovery_EnumerateModules(type, takeMatching, &request, interfaceAddress);
    return request.result;
}

linkSpec* oDiscovery_FindFirstModule(linkType type, uint32_t interfaceAddress) {
    FindRequest request{0, true, nullptr};
    oDiscovery_EnumerateModules(type, takeMatching, &request, interfaceAddress);
    return request.result;
}

uint8_t oDiscovery_Enumerate_oEtherModules(oDiscoveryCallback callback, void* reference,
                                           uint32_t interfaceAddress) {
    if (!callback) return 0;
    bool localOnly = interfaceAddress == 0 || interfaceAddress == htonl(INADDR_LOOPBACK);
    uint32_t interfaces[oDISCOVERY_MAX_INTERFACES];
    size_t interfaceCount = oDiscovery_GetIPv4Interfaces(interfaces, oDISCOVERY_MAX_INTERFACES);
    Offerer offerer(callback, reference);
    // The beacon branch runs only when localOnly is false, so beacon discovery offers every broker
    // heard on the interface, not just those announcing loopback.
    if (localOnly || interfaceCount == 0)
        enumerateMulticast(offerer, localOnly);
    else
        enumerateBeacon(offerer, interfaceAddress, localOnly);
    return offerer.count();
}

size_t oDiscovery_GetIPv4Interfaces(uint32_t* list, size_t maximum) {
    if (!list) return 0;
    oDiscovery_PrepareCZMQ();
    std::lock_guard lock(interfaceSettingMutex());
    // The current setting is saved and then cleared while ziflist reads the interfaces. It is
    // restored only when it was non-empty, because an empty setting is what the clearing already
    // left.
    std::string saved = zsys_interface() ? zsys_interface() : "";
    zsys_set_interface("");
    size_t count = 0;
    if (ziflist_t* interfaces = ziflist_new()) {
        for (const char* name = ziflist_first(interfaces); name && count < maximum;
             name = ziflist_next(interfaces)) {
            in_addr address{};
            const char* text = ziflist_address(interfaces);
            // Entries whose address text is not dotted IPv4 are skipped, so the count can be lower
            // than the number of interfaces. Listing stops once maximum addresses are stored.
            if (text && inet_pton(AF_INET, text, &address) == 1) list[count++] = address.s_addr;
        }
        ziflist_destroy(&interfaces);
    }
    if (!saved.empty()) zsys_set_interface(saved.c_str());
    return count;
}

size_t oDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, size_t size) {
    if (!buffer || size < INET_ADDRSTRLEN) return 0;
    std::memset(buffer, 0, size);
    in_addr in{address};
    if (!inet_ntop(AF_INET, &in, buffer, static_cast<socklen_t>(size))) {
        std::memset(buffer, 0, size);
        return 0;
    }
    return std::strlen(buffer);
}
