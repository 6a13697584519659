#pragma once
// The handle of one device module: it owns a Link, knows the module's address and model, and with
// networking mode on adopts the address that the device reports after a connect. It also asks the
// module what it offers (the info requests of command 0x49). No operation throws; none takes a lock:
// use a module for one operation at a time.

#include "classes/Link.h"
#include "classes/oEtherConfig.h"
#include "discovery/oLinkSpec.h"
#include "discovery/oLinkType.h"
#include "support/oErr.h"

#include <cstdint>
#include <memory>

namespace Corvanta::Helixwork {

class Module {
public:
    // Networking mode on. Neither constructor does any I/O.
    Module(uint8_t address, uint8_t model);
    Module(uint8_t address, bool networkingMode, uint8_t model);
    // Destroys the link, which closes its connection.
    virtual ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Connects with that specifier. oErrBusy when connected; with networking mode the module address
    // is then asked for (up to 4 times) and adopted, and oErrNotReady when the device never tells it
    // (the link stays connected).
    oErr connectFromSpec(linkSpec spec);
    // oErrParam for serial number 0; else discoverAndConnect.
    oErr connect(linkType type, uint32_t serialNumber);
    oErr discoverAndConnect(linkType type, uint32_t serialNumber);
    // Shares other's connection; an already connected module is left as it is (oErrNone).
    oErr connectThroughLinkModule(Module* other);
    oErr reconnect();
    oErr disconnect();

    bool isConnected() const;
    uint32_t getStatus() const;
    Link* getLink() const;
    uint8_t getModuleAddress() const;
    void setModuleAddress(uint8_t address);
    void setNetworkingMode(bool networkingMode);
    bool getNetworkingMode() const;
    uint8_t getModel() const;

    oErr getConfig(oEtherConfig* config) const;
    oErr setConfig(oEtherConfig config);
    oErr getLinkSpecifier(linkSpec* spec) const;

    oErr enablePacketLog(const char* path);
    oErr disablePacketLog();

    // Info requests. flags: 0, 0x40 (get) or 0x80 (set); oErrNone when the module has that UEI, else
    // the module's code.
    oErr hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags);
    // Each output is set to 0 first and keeps it on failure.
    oErr classQuantity(uint8_t classCode, uint8_t* count);
    oErr subClassQuantity(uint8_t classCode, uint8_t subclass, uint8_t* count);
    oErr entityGroup(uint8_t classCode, uint8_t subclass, uint8_t* group);
    // The module echoes the bytes; oErrIO when the echo differs.
    oErr debug(const uint8_t* data, uint8_t length);

private:
    // Asks the device for its module address and adopts it (networking mode only).
    oErr autoNetwork();
    // One info request: sends request, waits for a reply starting with 0x49.
    oErr infoExchange(const uint8_t* request, uint8_t length, uint8_t* reply, uint8_t* replyLength);

    std::unique_ptr<Link> m_link;
    uint8_t m_address;
    bool m_networkingMode;
    uint8_t m_model;
};

} // namespace Corvanta::Helixwork
