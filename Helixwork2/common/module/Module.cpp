/*
 * Owns one Link, created by the constructor, together with the device address, the networking mode
 * and the model code. Every connect path except connectThroughLinkModule ends in autoNetwork,
 * which may replace the stored address with the one the device reports. Connecting through another
 * module copies that module's link specifier and config and turns networking mode off. The info
 * queries build a request with the InfoRequest helpers, exchange it through infoExchange and check
 * the echoed reply with infoParseReply. debug sends raw bytes and expects them echoed back.
 */
#include "module/Module.h"

#include "module/InfoRequest.h"
#include "support/oTime.h"

#include <cstring>
#include <vector>

namespace Corvanta::Helixwork {

namespace {

// Address adoption asks this often while the device answers "not ready", pausing in between.
constexpr int ADDRESS_TRIES = 4;
constexpr uint32_t ADDRESS_RETRY_PAUSE_MS = 5;
constexpr uint8_t DEBUG_COMMAND = 0x17;

} // namespace

// Networking mode is on unless the other constructor is used.
Module::Module(uint8_t address, uint8_t model) : Module(address, true, model) {}

Module::Module(uint8_t address, bool networkingMode, uint8_t model)
    : m_link(std::make_unique<Link>("Link")), m_address(address), m_networkingMode(networkingMode),
      m_model(model) {}

Module::~Module() = default;

oErr Module::autoNetwork() {
    // Without networking mode the stored address is kept and the device is not asked.
    if (!m_networkingMode) return oErrNone;
    oErr result = oErrNotReady;
    // A device that keeps answering not-ready costs four 5 ms sleeps, the last one after the final
    // try, and the call returns oErrNotReady.
    for (int attempt = 0; attempt < ADDRESS_TRIES; ++attempt) {
        uint8_t address = 0;
        result = m_link->getModuleAddress(&address);
        if (result == oErrNone) {
            // An answer of 0 is not adopted: with a stored address of 4, an answer of 2 makes it
            // 2, while an answer of 0 leaves it 4.
            if (address != 0 && address != m_address) m_address = address;
            break;
        }
        // Any error other than not-ready ends the loop and is returned as it is.
        if (result != oErrNotReady) break;
        oTime_MSSleep(ADDRESS_RETRY_PAUSE_MS);
    }
    return result;
}

oErr Module::connectFromSpec(linkSpec spec) {
    if (!m_link) return oErrInitialization;
    // A connected link is not reconfigured; the result of setting the specifier is discarded, and
    // only connect's result counts.
    if (m_link->isConnected()) return oErrBusy;
    (void)m_link->setLinkSpecifier(spec);
    if (oErr e = m_link->connect()) return e;
    return autoNetwork();
}

oErr Module::connect(linkType type, uint32_t serialNumber) {
    // Serial number 0 is refused here only; discoverAndConnect passes any value to the link.
    if (serialNumber == 0) return oErrParam;
    return discoverAndConnect(type, serialNumber);
}

oErr Module::discoverAndConnect(linkType type, uint32_t serialNumber) {
    if (!m_link) return oErrInitialization;
    if (oErr e = m_link->discoverAndConnect(type, serialNumber, m_model)) return e;
    return autoNetwork();
}

oErr Module::connectThroughLinkModule(Module* other) {
    if (!m_link) return oErrInitialization;
    // Already connected counts as success here, while connectFromSpec answers oErrBusy.
    if (m_link->isConnected()) return oErrNone;
    if (other == nullptr || !other->m_link) return oErrInitialization;
    linkSpec spec{};
    if (oErr e = other->m_link->getLinkSpecifier(&spec)) return e;
    oEtherConfig config;
    if (oErr e = other->m_link->getConfig(&config)) return e;
    if (oErr e = m_link->setConfig(config)) return e;
    // With the other link's config enabled, the specifier points at its network interface and
    // assigned port; otherwise the other module's specifier is used unchanged.
    if (config.enabled) {
        spec.type = linkTypeOEther;
        spec.ipAddress = config.networkInterface;
        spec.port = config.assignedPort;
    }
    if (oErr e = m_link->setLinkSpecifier(spec)) return e;
    if (oErr e = m_link->connectThroughLinkModule(*other->m_link)) return e;
    // With networking mode off, a later reconnect does not ask for the device's address.
    m_networkingMode = false;
    return oErrNone;
}

oErr Module::reconnect() {
    if (!m_link) return oErrInitialization;
    if (oErr e = m_link->connect()) return e;
    return autoNetwork();
}

oErr Module::disconnect() {
    if (!m_link) return oErrInitialization;
    return m_link->disconnect();
}

bool Module::isConnected() const {
    return m_link && m_link->isConnected();
}
uint32_t Module::getStatus() const {
    return m_link ? m_link->getStatus() : 8;
}
Link* Module::getLink() const {
    return m_link.get();
}
uint8_t Module::getModuleAddress() const {
    return m_address;
}
void Module::setModuleAddress(uint8_t address) {
    m_address = address;
}
void Module::setNetworkingMode(bool networkingMode) {
    m_networkingMode = networkingMode;
}
bool Module::getNetworkingMode() const {
    return m_networkingMode;
}
uint8_t Module::getModel() const {
    return m_model;
}

oErr Module::getConfig(oEtherConfig* config) const {
    if (!m_link) return oErrNotReady;
    if (config == nullptr) return oErrParam;
    return m_link->getConfig(config);
}

oErr Module::setConfig(oEtherConfig config) {
    if (!m_link) return oErrNotReady;
    return m_link->setConfig(config);
}

oErr Module::getLinkSpecifier(linkSpec* spec) const {
    if (!m_link) return oErrNotReady;
    return m_link->getLinkSpecifier(spec);
}

oErr Module::enablePacketLog(const char* path) {
    if (!m_link) return oErrConfiguration;
    return m_link->enablePacketLog(path);
}

oErr Module::disablePacketLog() {
    if (!m_link) return oErrConfiguration;
    return m_link->disablePacketLog();
}

// Expects a non-null request of at least one byte, whose first byte goes out as the packet command
// and the rest as data; m_link is not checked here, so callers check the connection first.
oErr Module::infoExchange(const uint8_t* request, uint8_t length, uint8_t* reply, uint8_t* replyLength) {
    // The reply is recognised by its command byte alone; its address is not compared.
    if (oErr e = m_link->sendPacket(m_address, request[0], static_cast<uint8_t>(length - 1), request + 1))
        return e;
    const uint8_t match = request[0];
    *replyLength = 1;
    return m_link->receivePacket(m_address, &match, replyLength, reply);
}

namespace {

oErr runInfoRequest(Module& module, const std::vector<uint8_t>& request, uint8_t* result,
                    oErr (Module::*exchange)(const uint8_t*, uint8_t, uint8_t*, uint8_t*)) {
    // Zeroed so a short reply leaves no stale bytes behind the received ones.
    uint8_t reply[oPACKET_MAX_DATA] = {};
    uint8_t replyLength = 0;
    if (oErr e =
            (module.*exchange)(request.data(), static_cast<uint8_t>(request.size()), reply, &replyLength))
        return e;
    return infoParseReply(request, reply, replyLength, result);
}

} // namespace

oErr Module::hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags) {
    // Only these three flag values are accepted.
    if (flags != 0 && flags != 0x40 && flags != 0x80) return oErrParam;
    if (!isConnected()) return oErrConnection;
    uint8_t code = 0;
    if (oErr e = runInfoRequest(*this, infoHasUEIRequest(command, option, index, flags), &code,
                                &Module::infoExchange))
        return e;
    // The device's result byte itself becomes the returned code.
    return static_cast<oErr>(code);
}

oErr Module::classQuantity(uint8_t classCode, uint8_t* count) {
    if (count == nullptr) return oErrParam;
    *count = 0;
    if (!isConnected()) return oErrConnection;
    return runInfoRequest(*this, infoClassQuantityRequest(classCode), count, &Module::infoExchange);
}

oErr Module::subClassQuantity(uint8_t classCode, uint8_t subclass, uint8_t* count) {
    if (count == nullptr) return oErrParam;
    *count = 0;
    if (!isConnected()) return oErrConnection;
    return runInfoRequest(*this, infoSubClassQuantityRequest(classCode, subclass), count,
                          &Module::infoExchange);
}

oErr Module::entityGroup(uint8_t classCode, uint8_t subclass, uint8_t* group) {
    if (group == nullptr) return oErrParam;
    *group = 0;
    if (!isConnected()) return oErrConnection;
    return runInfoRequest(*this, infoEntityGroupRequest(classCode, subclass), group, &Module::infoExchange);
}

oErr Module::debug(const uint8_t* data, uint8_t length) {
    if (data == nullptr && length != 0) return oErrParam;
    if (!isConnected()) return oErrConnection;
    if (oErr e = m_link->sendPacket(m_address, DEBUG_COMMAND, length, data)) return e;
    uint8_t reply[oPACKET_MAX_DATA] = {};
    const uint8_t match = DEBUG_COMMAND;
    uint8_t replyLength = 1;
    if (oErr e = m_link->receivePacket(m_address, &match, &replyLength, reply)) return e;
    // Sending 3 bytes needs a 4-byte reply whose bytes 1 to 3 equal them; reply[0] is not
    // compared.
    if (replyLength != length + 1 || (length != 0 && std::memcmp(reply + 1, data, length) != 0))
        return oErrIO;
    return oErrNone;
}

} // namespace Corvanta::Helixwork
