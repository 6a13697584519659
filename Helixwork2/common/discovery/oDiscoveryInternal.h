#pragma once
// Shared pieces of the discovery methods; not part of the library's interface.

#include "discovery/oDiscovery.h"

#include <cstdint>
#include <mutex>
#include <vector>

namespace oDiscoveryDetail {

// Hands specifiers to the caller's callback, counts the ones it takes and remembers which serial
// numbers this call has seen, since one device may answer more than once.
class Offerer {
public:
    Offerer(oDiscoveryCallback callback, void* reference) : callback_(callback), reference_(reference) {}

    bool seen(uint32_t serialNumber) const;
    // Offers spec (when its serial number is new in this call); false once the callback ends the
    // discovery.
    bool offer(const linkSpec& spec);
    // The same for an answer that came over the network (multicast or beacon): only a broker's client
    // link can be reached that way, so a specifier that claims any other type (a USB device, a serial
    // port's path) is never offered.
    bool offerBrokerAnswer(const linkSpec& spec);
    bool stopped() const { return stopped_; }
    uint8_t count() const { return count_; }

private:
    oDiscoveryCallback callback_;
    void* reference_;
    std::vector<uint32_t> serialNumbers_;
    uint8_t count_ = 0;
    bool stopped_ = false;
};

// Guards CZMQ's process-wide interface setting (see oDiscovery_LockInterfaceSetting).
std::mutex& interfaceSettingMutex();

void enumerateUSB(Offerer& offerer);
void enumerateLegacy(Offerer& offerer);
void enumerateMulticast(Offerer& offerer, bool localOnly);
void enumerateBeacon(Offerer& offerer, uint32_t interfaceAddress, bool localOnly);

} // namespace oDiscoveryDetail
