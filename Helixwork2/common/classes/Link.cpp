#include "classes/Link.h"

#include "classes/LinkImpl.h"
#include "link/oLink.h"
#include "support/oTime.h"

#include <cstring>
#include <thread>

namespace Corvanta::Helixwork {

namespace {

constexpr uint8_t kPingAddress = 0xAD;
constexpr int kConnectWaitTries = 200;
constexpr uint32_t kStatusPollMs = 10;

bool validModule(uint8_t module) {
    return module != 0 && (module & 1) == 0;
}

// The answer to a ping: a packet without data.
bool MatchMagic(const oPacket* packet, void*) {
    return packet->length == 0;
}

struct CommandMatch {
    const uint8_t* bytes;
    uint8_t length;
};

// The first match->length data bytes equal the match bytes; the address is not compared.
bool sCommandFilter(const oPacket* packet, void* reference) {
    const auto* match = static_cast<const CommandMatch*>(reference);
    return packet->length >= match->length && std::memcmp(packet->data, match->bytes, match->length) == 0;
}

// The wait for an answer ran out: a late answer must never pass for the answer to a later request. The
// client stream drops it when it arrives, and one that arrived meanwhile is taken off the queue here.
void giveUpAnswer(uint32_t linkId, oPacketFifoFilter filter, void* key) {
    oLink_ForgetAnswers(linkId);
    oLink_DrainPackets(linkId, filter, key);
}

struct ModelSearch {
    linkSpec* spec;
    uint8_t model;
    bool found;
};

bool cbModelCallback(const linkSpec* spec, bool* found, void* reference) {
    auto* search = static_cast<ModelSearch*>(reference);
    if (search->model != 0 && spec->model != search->model) return true;
    *search->spec = *spec;
    search->found = true;
    *found = true;
    return false;
}

bool sFindAll(const linkSpec* spec, bool* found, void* reference) {
    static_cast<std::list<linkSpec>*>(reference)->push_back(*spec);
    *found = true;
    return true;
}

} // namespace

// --- implementation record ------------------------------------------------------------------------

Link::impl::impl(Link& linkOwner, const char* linkName) : owner(linkOwner) {
    if (linkName != nullptr) name = std::make_unique<std::string>(linkName, strnlen(linkName, LINK_NAME_MAX));
}

Link::impl::~impl() {
    for (auto& thread : retiredThreads) {
        // Only a Link destroyed by its own callback finds itself here; it cannot wait for itself.
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else if (thread.joinable())
            thread.join();
    }
    if (specifier != nullptr) oLinkSpec_Destroy(&specifier);
}

oErr Link::impl::setSpecifier(const linkSpec& spec) {
    if (owner.isConnected()) return oErrBusy;
    linkSpec* copy = oLinkSpec_Copy(&spec);
    if (copy == nullptr) return oErrMemory;
    if (specifier != nullptr) oLinkSpec_Destroy(&specifier);
    specifier = copy;
    return oErrNone;
}

oErr Link::impl::linkCreateHelper(uint32_t through) {
    switch (specifier->type) {
    case linkTypeUSB:
        if (config.enabled)
            linkId = oLink_CreateServer(specifier->serialNumber, &config.assignedPort,
                                        &config.networkInterface, config.localOnly);
        else
            linkId = oLink_CreateUSB(specifier->serialNumber);
        return oErrNone;
    case linkTypeTCPIP:
        linkId = oLink_CreateTCPIP(specifier->ipAddress, specifier->port);
        return oErrNone;
    case linkTypeSerial: {
        // The path runs to the end of the record; never read past it.
        char path[sizeof(specifier->devicePath) + 1] = {};
        std::memcpy(path, specifier->devicePath, sizeof(specifier->devicePath));
        linkId = oLink_CreateSerial(specifier->serialNumber, path, specifier->baudRate);
        return oErrNone;
    }
    case linkTypeOEther:
        if (!config.enabled) return oErrConfiguration;
        linkId = oLink_CreateClient(specifier->ipAddress, specifier->port, through);
        return oErrNone;
    default:
        return oErrMode;
    }
}

oErr Link::impl::waitForLink(int tries) {
    for (int attempt = 0;; ++attempt) {
        switch (oLink_GetStatus(linkId)) {
        case oLinkStatusStopped:
        case oLinkStatusStarting:
        case oLinkStatusSyncing:
            if (attempt >= tries) return oErrConnection;
            oTime_MSSleep(kStatusPollMs);
            break;
        case oLinkStatusRunning:
            return oErrNone;
        case oLinkStatusStopping:
            return oErrBusy;
        case oLinkStatusNoStream:
        case oLinkStatusStreamError:
        case oLinkStatusDeliveryError:
            return oErrConnection;
        default:
            return oErrDuplicate;
        }
    }
}

oErr Link::impl::connectHelper(uint32_t through) {
    if (specifier == nullptr) return oErrConfiguration;
    if (oErr e = linkCreateHelper(through); e != oErrNone) return e;
    if (linkId == 0) return oErrConnection;
    return waitForLink(kConnectWaitTries);
}

oErr Link::impl::discoveryAndConnectHelper(linkType type, uint32_t serialNumber, uint8_t model) {
    linkSpec* found = nullptr;
    if (serialNumber != 0) {
        found = oDiscovery_FindModule(type, serialNumber, config.networkInterface);
    } else {
        linkSpec* wanted = oLinkSpec_Create(type);
        if (wanted == nullptr) return oErrMemory;
        wanted->model = model;
        ModelSearch search{wanted, model, false};
        oDiscovery_EnumerateModules(type, cbModelCallback, &search, config.networkInterface);
        if (search.found)
            found = wanted;
        else
            oLinkSpec_Destroy(&wanted);
    }
    if (found == nullptr) return oErrNotFound;
    oErr e = setSpecifier(*found);
    oLinkSpec_Destroy(&found);
    if (e != oErrNone) return e;
    return owner.connect();
}

oErr Link::impl::_fallbackHelper(linkType type, uint32_t serialNumber, uint8_t model) {
    const uint32_t heldBefore = linkId;
    oErr e = discoveryAndConnectHelper(type, serialNumber, model);
    const bool retry = e == oErrNotFound || e == oErrInitialization || e == oErrConnection;
    if (!retry || !config.fallback || (type != linkTypeUSB && type != linkTypeOEther)) return e;
    // A link that this attempt made but that never ran would refuse the second attempt's connect.
    if (heldBefore == 0 && linkId != 0) oLink_Destroy(&linkId);
    return discoveryAndConnectHelper(type == linkTypeUSB ? linkTypeOEther : linkTypeUSB, serialNumber, model);
}

// --- construction and settings -------------------------------------------------------------------

Link::Link(const char* name) : pImpl(std::make_unique<impl>(*this, name)) {}

Link::Link(linkSpec spec, const char* name) : Link(name) {
    pImpl->setSpecifier(spec);
}

Link::~Link() {
    pImpl->switchStreamsOff();
    pImpl->joinRetiredThreads();
    // The logger's thread reads the engine link's packet log: it has ended before the link goes.
    if (pImpl->packetLogger != nullptr) oLogger_Destroy(&pImpl->packetLogger);
    if (pImpl->linkId != 0) oLink_Destroy(&pImpl->linkId);
}

oErr Link::getConfig(oEtherConfig* config) const {
    if (config == nullptr) return oErrParam;
    *config = pImpl->config;
    return oErrNone;
}

oErr Link::setConfig(oEtherConfig config) {
    if (isConnected()) return oErrPermission;
    pImpl->config = config;
    return oErrNone;
}

oErr Link::getLinkSpecifier(linkSpec* spec) const {
    if (spec == nullptr) return oErrParam;
    if (pImpl->specifier == nullptr) return oErrNotFound;
    *spec = *pImpl->specifier;
    return oErrNone;
}

oErr Link::setLinkSpecifier(linkSpec spec) {
    return pImpl->setSpecifier(spec);
}

const char* Link::getName() const {
    return pImpl->name ? pImpl->name->c_str() : nullptr;
}

// --- connection ------------------------------------------------------------------------------------

bool Link::isConnected() const {
    return pImpl->linkId != 0 && oLink_GetStatus(pImpl->linkId) == oLinkStatusRunning;
}

uint32_t Link::getStatus() const {
    return pImpl->linkId == 0 ? static_cast<uint32_t>(oLinkStatusDeliveryError)
                              : oLink_GetStatus(pImpl->linkId);
}

uint32_t Link::getDeviceStatus() const {
    return pImpl->linkId == 0 ? static_cast<uint32_t>(oLinkStatusDeliveryError)
                              : oLink_GetDeviceStatus(pImpl->linkId);
}

oErr Link::connect() {
    if (pImpl->linkId != 0) return oErrConnection;
    return pImpl->connectHelper(0);
}

oErr Link::discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model) {
    return pImpl->_fallbackHelper(type, serialNumber, model);
}

oErr Link::connectThroughLinkModule(Link& other) {
    if (other.pImpl->linkId == 0) return oErrInitialization;
    // Taking another id over a held one would lose that link's use.
    if (pImpl->linkId != 0) return oErrConnection;
    // The id becomes ours only through a create that counts our use of it.
    return pImpl->connectHelper(other.pImpl->linkId);
}

oErr Link::disconnect() {
    pImpl->switchStreamsOff();
    // The logger reads the packet log of the engine link that may go now; enablePacketLog makes a new
    // one for the next link.
    if (pImpl->packetLogger != nullptr) oLogger_Destroy(&pImpl->packetLogger);
    if (pImpl->linkId != 0) oLink_Destroy(&pImpl->linkId);
    pImpl->linkId = 0;
    pImpl->reopenStreams();
    return oErrNone;
}

oErr Link::reset() {
    if (pImpl->linkId == 0) return oErrNone;
    oLink_Reset(pImpl->linkId);
    // The engine link keeps its user filter through a reset, as does a link that cannot be reset (a
    // serial port), but another holder of the link may have installed its own meanwhile. Ours goes back
    // on either way, so the registrations stay served and the filter on the engine link is always one
    // this Link removes when it goes.
    std::lock_guard lock(pImpl->threadMutex);
    if (pImpl->filterInstalled &&
        oLink_InstallUserPacketFilter(pImpl->linkId, linkStreamFilter, pImpl.get()) != oErrNone)
        pImpl->filterInstalled = false;
    return oErrNone;
}

// --- exchanges -------------------------------------------------------------------------------------

oErr Link::getModuleAddress(uint8_t* address) {
    if (address == nullptr) return oErrParam;
    *address = 0;
    if (!isConnected()) return oErrNotReady;
    const uint8_t none = 0;
    oPacket* ping = oPacket_CreateWithData(kPingAddress, 0, &none);
    if (ping == nullptr) return oErrResource;
    oErr e = oLink_PutPacket(pImpl->linkId, ping);
    oPacket_Destroy(&ping);
    if (e != oErrNone) return oErrNotReady;
    oPacket* answer = oLink_AwaitFirst(pImpl->linkId, MatchMagic, nullptr, LINK_REPLY_TIMEOUT_MS);
    if (answer == nullptr) {
        giveUpAnswer(pImpl->linkId, MatchMagic, nullptr);
        return oErrNotReady;
    }
    *address = answer->address;
    oPacket_Destroy(&answer);
    return oErrNone;
}

static oErr sendEncoded(uint32_t linkId, const uei& request, const uint8_t* subindex) {
    std::vector<oPacket> packets;
    if (oErr e = ueiEncode(request, subindex, &packets); e != oErrNone) return e;
    for (const oPacket& packet : packets)
        if (oErr e = oLink_PutPacket(linkId, &packet); e != oErrNone) return e;
    return oErrNone;
}

oErr Link::sendUEI(const uei& request) {
    if (!isConnected()) return oErrConnection;
    if (!validModule(request.module)) return oErrPacket;
    return sendEncoded(pImpl->linkId, request, nullptr);
}

oErr Link::sendUEI(const uei& request, uint8_t subindex) {
    if (!isConnected()) return oErrConnection;
    if (!validModule(request.module)) return oErrPacket;
    return sendEncoded(pImpl->linkId, request, &subindex);
}

oErr Link::receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier, uei* reply) {
    return receiveUEI(module, command, option, specifier, reply, sUEIFilter);
}

oErr Link::receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier, void* key,
                      oPacketFifoFilter filter) {
    if (!isConnected()) return oErrConnection;
    if (!validModule(module)) return oErrPacket;
    if (key == nullptr || filter == nullptr) return oErrParam;
    oPacket* packet = oLink_AwaitFirst(pImpl->linkId, filter, key, LINK_REPLY_TIMEOUT_MS);
    if (packet == nullptr) {
        // As giveUpAnswer, but the caller's filter may fill its key on a match: whatever is left of the
        // answer goes by the plain UEI match of the same key.
        oLink_ForgetAnswers(pImpl->linkId);
        dropMatchingUEIPackets(module, command, option, specifier);
        return oErrTimeout;
    }
    oPacket_Destroy(&packet);
    return oErrNone;
}

bool Link::sUEIFilter(const oPacket* packet, void* key) {
    return ueiMatchReply(packet, static_cast<uei*>(key));
}

oErr Link::dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier) {
    if (!isConnected()) return oErrConnection;
    if (!validModule(module)) return oErrPacket;
    uei key;
    key.module = module;
    key.command = command;
    key.option = option;
    key.specifier = specifier;
    oLink_DrainPackets(pImpl->linkId, sUEIFilter, &key);
    return oErrNone;
}

oErr Link::sendPacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t* data) {
    if (!isConnected()) return oErrConnection;
    if (!validModule(module)) return oErrPacket;
    if (length >= oPACKET_MAX_DATA || (data == nullptr && length != 0)) return oErrParam;
    uint8_t bytes[oPACKET_MAX_DATA] = {command};
    if (length != 0) std::memcpy(&bytes[1], data, length);
    oPacket* packet = oPacket_CreateWithData(module, static_cast<uint8_t>(length + 1), bytes);
    if (packet == nullptr) return oErrResource;
    oErr e = oLink_PutPacket(pImpl->linkId, packet);
    oPacket_Destroy(&packet);
    return e;
}

oErr Link::receivePacket(uint8_t module, const uint8_t* match, uint8_t* length, uint8_t* buffer) {
    if (!isConnected()) return oErrConnection;
    if (!validModule(module)) return oErrPacket;
    if (length == nullptr || buffer == nullptr || *length > oPACKET_MAX_DATA ||
        (match == nullptr && *length != 0))
        return oErrParam;
    CommandMatch wanted{match, *length};
    oPacket* packet = oLink_AwaitFirst(pImpl->linkId, sCommandFilter, &wanted, LINK_REPLY_TIMEOUT_MS);
    if (packet == nullptr) {
        giveUpAnswer(pImpl->linkId, sCommandFilter, &wanted);
        return oErrTimeout;
    }
    *length = packet->length;
    std::memcpy(buffer, packet->data, packet->length);
    oPacket_Destroy(&packet);
    return oErrNone;
}

// --- discovery -------------------------------------------------------------------------------------

oErr Link::sDiscover(linkType type, std::list<linkSpec>* specs, uint32_t networkInterface) {
    if (specs == nullptr) return oErrParam;
    return oDiscovery_EnumerateModules(type, sFindAll, specs, networkInterface) > 0 ? oErrNone : oErrNotFound;
}

oErr Link::sDiscover(linkType type, oDiscoveryCallback callback, void* reference, uint32_t networkInterface) {
    if (callback == nullptr) return oErrParam;
    return oDiscovery_EnumerateModules(type, callback, reference, networkInterface) > 0 ? oErrNone
                                                                                        : oErrNotFound;
}

} // namespace Corvanta::Helixwork
