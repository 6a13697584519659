// The link registry and the lifetime of links: create, init, start, sync, route, stop, destroy, reset.

#include "link/oLink.h"
#include "link/oLinkInternal.h"
#include "stream/oStreamSerial.h"
#include "stream/oStreamSocket.h"
#include "stream/oStreamUSB.h"
#include "support/oDefs.h"
#include "support/oTime.h"

#include <cstdio>
#include <mutex>
#include <new>
#include <utility>

namespace {

constexpr int kStartPolls = 200;
constexpr int kSyncPolls = 200;
constexpr uint32_t kPollMs = 10;
constexpr uint32_t kSyncSettleMs = 100;
constexpr int kResetTries = 20;
constexpr uint32_t kResetPauseMs = 100;
constexpr int kQueryTries = 5;
constexpr uint32_t kQueryReplyMs = 1000;
constexpr uint32_t kAwaitSliceMs = 100;
// Users told apart while one packet waits to be written; beyond them that packet is not written at all.
constexpr size_t kMaxForgottenInFlight = 64;

struct Registry {
    oMutex* mutex = nullptr;
    oLinkEntry* head = nullptr;
    uint32_t nextId = 1;
    uint32_t clientCount = 0;
    oLinkBrokerOps broker{};
    bool hasBroker = false;
};

Registry& registry() {
    // Made once, at the first registry operation, whichever thread comes first; never destroyed, since
    // pipe threads may outlive main.
    static Registry* instance = [] {
        auto* r = new Registry;
        r->mutex = oMutex_Create("oLink_Managed");
        return r;
    }();
    return *instance;
}

class RegistryLock {
public:
    RegistryLock() : mutex_(registry().mutex) { oMutex_Lock(mutex_); }
    ~RegistryLock() { oMutex_Unlock(mutex_); }
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;

private:
    oMutex* mutex_;
};

// Callers hold the registry lock.
oLinkEntry* findById(uint32_t id) {
    if (id == 0) return nullptr;
    for (oLinkEntry* e = registry().head; e; e = e->next)
        if (e->id == id) return e;
    return nullptr;
}

oLinkEntry* findByIdentifier(uint32_t kind, uint32_t identifier) {
    for (oLinkEntry* e = registry().head; e; e = e->next)
        if (e->kind == kind && e->identifier == identifier) return e;
    return nullptr;
}

oLinkEntry* newEntry(uint32_t kind, uint32_t identifier, uint32_t port) {
    auto* e = new oLinkEntry;
    auto* link = new oLinkRecord;
    Registry& r = registry();
    e->id = r.nextId++;
    e->kind = kind;
    e->identifier = identifier;
    e->port = port;
    e->link = link;
    e->next = r.head;
    r.head = e;
    return e;
}

oLinkEntry* unlinkEntry(uint32_t id) {
    Registry& r = registry();
    for (oLinkEntry** p = &r.head; *p; p = &(*p)->next) {
        if ((*p)->id == id) {
            oLinkEntry* e = *p;
            *p = e->next;
            e->next = nullptr;
            return e;
        }
    }
    return nullptr;
}

void addUse(uint32_t id) {
    RegistryLock lock;
    if (oLinkEntry* e = findById(id)) ++e->useCount;
}

// A link id shared with one more user, or 0 when no entry of that kind has the identifier.
uint32_t shareExisting(uint32_t kind, uint32_t identifier) {
    RegistryLock lock;
    oLinkEntry* e = findByIdentifier(kind, identifier);
    if (!e) return 0;
    ++e->useCount;
    return e->id;
}

uint32_t createEntry(uint32_t kind, uint32_t identifier, uint32_t port) {
    RegistryLock lock;
    return newEntry(kind, identifier, port)->id;
}

void failCreate(uint32_t id) {
    oLink_Destroy(&id);
}

// Gives the new link `id` the stream opened for it (opened: the stream exists) and starts it; on any
// failure the stream and the entry go.
uint32_t startWithStream(uint32_t id, bool opened, oStream* stream) {
    if (!opened || oLink_Init(id, stream) == 0) {
        oStream_Destroy(&stream);
        failCreate(id);
        return 0;
    }
    if (oLink_Start(id) != oErrNone) {
        failCreate(id);
        return 0;
    }
    addUse(id);
    return id;
}

bool brokerOps(oLinkBrokerOps* out) {
    RegistryLock lock;
    *out = registry().broker;
    return registry().hasBroker;
}

// Under the send lock, as a put may be writing through to the stream from another thread.
void releaseStream(oLinkRecord* link) {
    std::lock_guard lock(link->sendMutex);
    if (link->stream) oStream_Destroy(&link->stream);
}

// Destroys the FIFO of that name, which other threads may look up meanwhile (they find it gone).
oErr destroyFifo(std::atomic<uint64_t>& fifo) {
    uint64_t identifier = fifo.exchange(0);
    return identifier ? oPacketFifo_Destroy(&identifier) : oErrNone;
}

// FIFOs, parser packet, packet log, mutexes and stream of a record.
void releaseParts(oLinkRecord* link, oErr* outFifoResult = nullptr) {
    destroyFifo(link->inFifo);
    if (link->outFifo.load()) {
        oErr e = destroyFifo(link->outFifo);
        if (outFifoResult) *outFifoResult = e;
    }
    if (link->parser) oPacket_Destroy(&link->parser);
    oPacketLog* log = link->log.exchange(nullptr);
    oPacketLog_Destroy(&log);
    link->logSize = 0;
    if (link->logMutex) oMutex_Destroy(&link->logMutex);
    link->userFilter = nullptr;
    link->userFilterReference = nullptr;
    if (link->userFilterMutex) oMutex_Destroy(&link->userFilterMutex);
    releaseStream(link);
}

// What a reset releases. Other holders of the id may read or write the packet log meanwhile: the log
// goes under the log mutex, which stays for the record's life with the parser packet, so nobody is left
// holding freed memory. The user filter stays: it belongs to whoever installed it (a broker serving the
// link, a Link taking its stream samples), who goes on relying on it and removes it when done.
void releaseForReset(oLinkRecord* link) {
    destroyFifo(link->inFifo);
    destroyFifo(link->outFifo);
    if (link->logMutex && oMutex_Lock(link->logMutex) == oErrNone) {
        oPacketLog* log = link->log.exchange(nullptr);
        oPacketLog_Destroy(&log);
        link->logSize = 0;
        oMutex_Unlock(link->logMutex);
    }
    releaseStream(link);
}

oErr streamFor(uint32_t kind, uint32_t identifier, uint32_t port, oStream** stream) {
    *stream = nullptr;
    switch (kind) {
    case oLinkKindUSB:
        return oStream_CreateUSB(identifier, stream);
    case oLinkKindTCPIP:
        return oStream_CreateSocket(identifier, static_cast<uint16_t>(port), stream);
    case oLinkKindClient: {
        oLinkBrokerOps ops;
        if (!brokerOps(&ops) || !ops.createClientStream) return oErrUnimplemented;
        return ops.createClientStream(identifier, static_cast<uint16_t>(port), stream);
    }
    default:
        return oErrParam;
    }
}

int baudCode(uint32_t baudRate) {
    static constexpr uint32_t kRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
    for (int i = 0; i < 8; ++i)
        if (kRates[i] == baudRate) return i;
    return -1;
}

// Asks the device behind a server's first client link for its module address and model.
oErr queryDevice(uint32_t clientId, const oLinkBrokerOps& ops, oServer* server) {
    oErr result = oErrNone;
    const oPacket ping = oLink_MakePacket(oLINK_PING_ADDRESS, 0, nullptr);
    oLink_PutPacket(clientId, &ping);
    oPacket* reply = oLink_AwaitPacket(clientId, kQueryReplyMs);
    if (!reply) {
        result = oErrTimeout;
    } else if (reply->length != 0 || reply->address == 0) {
        result = oErrIO;
    } else {
        const uint8_t module = reply->address;
        ops.setModuleAddress(server, module);
        oPacket_Destroy(&reply);
        const uint8_t modelGet[3] = {3, 0x48, 0x20}; // System class, model, get, entity 0
        const oPacket request = oLink_MakePacket(module, 3, modelGet);
        oLink_PutPacket(clientId, &request);
        reply = oLink_AwaitPacket(clientId, kQueryReplyMs);
        if (!reply)
            result = oErrTimeout;
        else if (reply->length == 4 && reply->address == module && reply->data[0] == 3)
            ops.setModel(server, reply->data[3]);
        else
            result = oErrIO;
    }
    if (reply) oPacket_Destroy(&reply);
    if (result != oErrNone) ops.flushFIFO(server);
    return result;
}

// Takes the server off a USB link that oLink_CreateServer could not finish, destroys it, and releases the
// use that oLink_CreateServer took. A USB link that others were already using goes on as before.
void undoServer(uint32_t usbId, const oLinkBrokerOps& ops) {
    oServer* server = nullptr;
    {
        RegistryLock lock;
        if (oLinkEntry* e = findById(usbId)) std::swap(server, e->server);
    }
    if (server && ops.destroy) ops.destroy(&server);
    oLink_Destroy(&usbId);
}

// Routes off and ends both pipe threads. Works on the record alone, so a link already taken out of the
// registry can be stopped too. The caller holds the lifecycle lock.
oErr stopLink(oLinkRecord* link) {
    link->stopping = true;
    const uint32_t status = link->status.load();
    if (status == oLinkStatusStopped || status == oLinkStatusStopping) return oErrNone;
    link->status = oLinkStatusStopping;
    oErr result = oErrNone;
    bool joinFailed = false;
    if (link->inPipe && link->outPipe) {
        // Running goes off before route off is queued: the put then wakes an out-pipe that ends at
        // once, writing everything still queued, instead of one that waits for the next packet.
        link->running = false;
        const uint8_t off = 0;
        const oPacket route = oLink_MakePacket(oLINK_ROUTE_ADDRESS, 1, &off);
        result = oPacketFifo_Put(link->outFifo, &route);
        oLink_NotifyActivity(link);
        joinFailed |= oThread_Destroy(&link->inPipe) != 0;
        joinFailed |= oThread_Destroy(&link->outPipe) != 0;
        link->inReady = false;
        link->outReady = false;
        oPacket_Reset(link->parser);
    }
    link->status = oLinkStatusStopped;
    return joinFailed ? oErrUnknown : result;
}

// Starts the pipe threads of the link with that id and routes the device to it. The caller holds the
// lifecycle lock.
oErr startLink(oLinkRecord* link, uint32_t id) {
    if (link->running.load()) return oErrNone;
    link->stopping = false;
    link->running = true;
    link->status = oLinkStatusStarting;
    link->inReady = false;
    link->outReady = false;
    link->inPipe = oThread_Create(oLink_InPipe, link);
    link->outPipe = link->inPipe ? oThread_Create(oLink_OutPipe, link) : nullptr;
    if (!link->inPipe || !link->outPipe) {
        link->running = false;
        oLink_NotifyActivity(link);
        if (link->inPipe) oThread_Destroy(&link->inPipe);
        link->status = oLinkStatusStopped;
        return oErrResource;
    }
    // The in-pipe is ready once it has set the status to running: what becomes of the stream from then
    // on (a connection that cannot be made shows at once as a stream error) is the link's life.
    bool up = false;
    for (int i = 0; i < kStartPolls && !up; ++i) {
        up = link->inReady.load() && link->outReady.load();
        if (!up) oTime_MSSleep(kPollMs);
    }
    if (!up) return oErrIndexRange;
    return oLink_ForceRoute(id, true);
}

} // namespace

uint64_t oLink_CurrentUser() {
    static std::atomic<uint64_t> next{1};
    thread_local const uint64_t user = next.fetch_add(1);
    return user;
}

oLinkRecord* oLink_Record(uint32_t id) {
    RegistryLock lock;
    oLinkEntry* e = findById(id);
    return e && e->link ? e->link : nullptr;
}

void oLink_SetBrokerOps(const oLinkBrokerOps* ops) {
    RegistryLock lock;
    registry().hasBroker = ops != nullptr;
    registry().broker = ops ? *ops : oLinkBrokerOps{};
}

// --- creation ----------------------------------------------------------------------------------------

uint32_t oLink_CreateUSB(uint32_t serialNumber) {
    uint32_t id = 0;
    {
        RegistryLock lock;
        if (oLinkEntry* e = findByIdentifier(oLinkKindUSB, serialNumber)) {
            if (e->server) return 0; // served by a broker: reach it through a client link
            ++e->useCount;
            return e->id;
        }
        id = newEntry(oLinkKindUSB, serialNumber, 0)->id;
    }
    oStream* stream = nullptr;
    if (oStream_CreateUSB(serialNumber, &stream) != oErrNone || oLink_Init(id, stream) == 0) {
        oStream_Destroy(&stream);
        failCreate(id);
        return 0;
    }
    addUse(id);
    if (oLink_Start(id) != oErrNone || oLink_Sync(id) != oErrNone || oLink_ForceRoute(id, true) != oErrNone) {
        failCreate(id);
        return 0;
    }
    return id;
}

uint32_t oLink_CreateTCPIP(uint32_t address, uint32_t port) {
    if (uint32_t shared = shareExisting(oLinkKindTCPIP, address)) return shared;
    const uint32_t id = createEntry(oLinkKindTCPIP, address, port);
    oStream* stream = nullptr;
    const bool opened =
        port <= 0xFFFF && oStream_CreateSocket(address, static_cast<uint16_t>(port), &stream) == oErrNone;
    return startWithStream(id, opened, stream);
}

uint32_t oLink_CreateSerial(uint32_t identifier, const char* devicePath, uint32_t baudRate) {
    if (uint32_t shared = shareExisting(oLinkKindSerial, identifier)) return shared;
    const uint32_t id = createEntry(oLinkKindSerial, identifier, 0);
    const int code = baudCode(baudRate);
    oStream* stream = nullptr;
    if (code < 0 ||
        oStream_CreateSerial(devicePath, static_cast<uint32_t>(code), false, 0, 0, &stream) != oErrNone ||
        oLink_Init(id, stream) == 0) {
        oStream_Destroy(&stream);
        failCreate(id);
        return 0;
    }
    addUse(id);
    if (oLink_Start(id) != oErrNone) {
        failCreate(id);
        return 0;
    }
    return id;
}

uint32_t oLink_CreateClient(uint32_t address, uint32_t port, uint32_t reference) {
    if (reference != 0) {
        RegistryLock lock;
        oLinkEntry* e = findById(reference);
        if (!e) return 0;
        ++e->useCount;
        return e->id;
    }
    uint32_t id = 0;
    {
        RegistryLock lock;
        oLinkEntry* e = newEntry(oLinkKindClient, address, port);
        e->clientNumber = registry().clientCount++;
        id = e->id;
    }
    oStream* stream = nullptr;
    const bool opened = port <= 0xFFFF && streamFor(oLinkKindClient, address, port, &stream) == oErrNone;
    return startWithStream(id, opened, stream);
}

uint32_t oLink_CreateServer(uint32_t serialNumber, uint16_t* port, uint32_t* interface, bool localOnly) {
    oLinkBrokerOps ops;
    if (!port || !interface || !brokerOps(&ops)) return 0;
    uint32_t usbId = oLink_CreateUSB(serialNumber);
    if (usbId == 0) return 0;

    oServer* server = ops.create(usbId, *interface, localOnly);
    if (!server) {
        oLink_Destroy(&usbId);
        return 0;
    }
    {
        RegistryLock lock;
        if (oLinkEntry* e = findById(usbId)) e->server = server; // released with the USB link from now on
    }
    uint16_t serverPort = 0;
    uint32_t serverInterface = 0;
    if (ops.start(server) != oErrNone || ops.getPort(server, &serverPort) != oErrNone ||
        ops.getInterface(server, &serverInterface) != oErrNone) {
        undoServer(usbId, ops);
        return 0;
    }
    uint32_t clientId = oLink_CreateClient(serverInterface, serverPort, 0);
    if (clientId == 0) {
        undoServer(usbId, ops);
        return 0;
    }
    {
        RegistryLock lock;
        if (oLinkEntry* e = findById(clientId)) e->linkedId = usbId; // the client's last release frees both
    }
    oErr result = oErrTimeout;
    for (int attempt = 0; attempt < kQueryTries; ++attempt) {
        result = queryDevice(clientId, ops, server);
        if (result == oErrNone) break;
        oTime_MSSleep(kPollMs);
    }
    if (result != oErrNone) {
        {
            RegistryLock lock;
            if (oLinkEntry* e = findById(clientId)) e->linkedId = 0;
        }
        oLink_Destroy(&clientId);
        undoServer(usbId, ops);
        return 0;
    }
    *port = serverPort;
    *interface = serverInterface;
    return clientId;
}

uint32_t oLink_Create(oStream* stream) {
    if (!oVALIDSTREAM(stream)) {
        if (stream) oStream_Destroy(&stream);
        return 0;
    }
    const uint32_t id = createEntry(oLinkKindStream, oLINK_KIND_STREAM_IDENTIFIER, 0);
    return startWithStream(id, true, stream);
}

// --- lifetime ----------------------------------------------------------------------------------------

uint32_t oLink_Init(uint32_t id, oStream* stream) {
    oLinkRecord* link = oLink_Record(id);
    if (!link) return 0;
    link->check = oLINK_CHECK;
    link->id = id;
    link->running = false;
    link->status = stream ? oLinkStatusStopped : oLinkStatusNoStream;
    link->inFifo = oPacketFifo_Create();
    link->outFifo = oPacketFifo_Create();
    link->inReady = false;
    link->outReady = false;
    {
        std::lock_guard lock(link->sendMutex);
        link->stream = stream;
        // A get that waits by itself (USB) gives up when a stop or a sync request wakes the in-pipe.
        if (stream) stream->wakeFd = link->wake.fd;
        // No out-pipe runs yet, so nothing is on its way.
        link->outPipeSending = false;
        link->forgottenInFlight.clear();
        link->forgottenInFlightUnknown = false;
    }
    link->syncState = kSyncStateIdle;
    link->syncAddress = 1;
    // A reset initialises the record again while other holders of the id may use it: the parser packet
    // and the mutexes stay, and what the mutexes guard was cleared under them (releaseForReset).
    if (link->parser)
        oPacket_Reset(link->parser);
    else
        link->parser = oPacket_Create();
    if (!link->logMutex) {
        link->log = nullptr;
        link->logSize = 0;
    }
    if (!link->userFilterMutex) {
        link->userFilter = nullptr;
        link->userFilterReference = nullptr;
        char name[oMUTEX_NAME_SIZE];
        std::snprintf(name, sizeof name, "oLink(%p)->userFilterSema", static_cast<void*>(link));
        link->userFilterMutex = oMutex_Create(name);
    }
    return id;
}

oErr oLink_Start(uint32_t id) {
    oLinkRecord* link = oLink_Record(id);
    if (!link) return oErrParam;
    std::lock_guard lifecycle(link->lifecycleMutex);
    return startLink(link, id);
}

oErr oLink_Sync(uint32_t id) {
    oLinkRecord* link = oLink_Record(id);
    if (!link) return oErrParam;
    std::lock_guard lifecycle(link->lifecycleMutex);
    link->status = oLinkStatusSyncing; // the in-pipe starts the sync at its next byte or empty read
    oLink_NotifyActivity(link);
    bool synced = false;
    for (int i = 0; i < kSyncPolls && !synced; ++i) {
        oTime_MSSleep(kPollMs);
        synced = link->status.load() == oLinkStatusRunning;
    }
    oPacketFifo_DrainPackets(link->outFifo, drainAll, nullptr);
    oTime_MSSleep(kSyncSettleMs);
    oPacketFifo_DrainPackets(link->inFifo, drainAll, nullptr); // the surplus ping answers
    return synced ? oErrNone : oErrNotReady;
}

oErr oLink_ForceRoute(uint32_t id, bool on) {
    oLinkRecord* link = nullptr;
    {
        RegistryLock lock;
        oLinkEntry* e = findById(id);
        if (!e) return oErrNotFound;
        link = e->link;
    }
    if (!link) return oErrParam;
    if (link->stopping.load()) return oErrCancel;
    const uint8_t value = on ? 1 : 0;
    const oPacket route = oLink_MakePacket(oLINK_ROUTE_ADDRESS, 1, &value);
    return oPacketFifo_Put(link->outFifo, &route);
}

oErr oLink_Stop(uint32_t id) {
    oLinkRecord* link = oLink_Record(id);
    if (!link) return oErrParam;
    std::lock_guard lifecycle(link->lifecycleMutex);
    return stopLink(link);
}

oErr oLink_Destroy(uint32_t* id) {
    if (!id) return oErrParam;
    oLinkEntry* entry = nullptr;
    {
        RegistryLock lock;
        oLinkEntry* e = findById(*id);
        if (!e) return oErrParam;
        if (--e->useCount > 0) {
            *id = 0;
            return oErrNone;
        }
        entry = unlinkEntry(*id);
    }
    *id = 0;
    oErr result = oErrUnknown;
    if (oLinkRecord* link = entry->link) {
        if (link->userFilterMutex && oMutex_Lock(link->userFilterMutex) == oErrNone) {
            link->userFilter = nullptr;
            link->userFilterReference = nullptr;
            oMutex_Unlock(link->userFilterMutex);
        }
        {
            std::lock_guard lifecycle(link->lifecycleMutex);
            stopLink(link);
        }
        if (entry->server) {
            oLinkBrokerOps ops;
            if (brokerOps(&ops) && ops.destroy) ops.destroy(&entry->server);
        }
        if (entry->linkedId) oLink_Destroy(&entry->linkedId);
        result = oErrNone;
        releaseParts(link, &result);
        link->check = 0;
        delete link;
    }
    delete entry;
    return result;
}

oErr oLink_Reset(uint32_t id) {
    uint32_t kind = 0, identifier = 0, port = 0;
    oLinkRecord* link = nullptr;
    {
        RegistryLock lock;
        oLinkEntry* e = findById(id);
        if (!e || !e->link) return oErrParam;
        kind = e->kind;
        identifier = e->identifier;
        port = e->port;
        link = e->link;
    }
    // Only these kinds can make their stream again; any other link is left running as it is.
    if (kind != oLinkKindUSB && kind != oLinkKindTCPIP && kind != oLinkKindClient) return oErrParam;
    // A second reset (or stop, start, sync) waits for this one: none may release the stream while
    // another's reader still reads it.
    std::lock_guard lifecycle(link->lifecycleMutex);
    stopLink(link);
    releaseForReset(link);
    oStream* stream = nullptr;
    oErr result = oErrParam;
    for (int attempt = 0; attempt < kResetTries; ++attempt) {
        result = streamFor(kind, identifier, port, &stream);
        if (result == oErrNone || result == oErrParam) break;
        oTime_MSSleep(kResetPauseMs);
    }
    if (result != oErrNone) {
        // Stopped, without stream: the record is still initialised so later calls stay harmless.
        oLink_Init(id, nullptr);
        link->status = oLinkStatusStopped;
        return result;
    }
    oLink_Init(id, stream);
    return startLink(link, id);
}

// --- use ---------------------------------------------------------------------------------------------

uint32_t oLink_GetStatus(uint32_t id) {
    oLinkRecord* link = oLink_Record(id);
    return link ? link->status.load() : static_cast<uint32_t>(oLinkStatusNoStream);
}

oErr oLink_PutPacket(uint32_t id, const oPacket* packet) {
    oLinkRecord* link = oLink_Record(id);
    if (!link) return oErrParam;
    if (link->stopping.load()) return oErrCancel;
    // Written at once when nothing is ahead of it, saving the hand-over to the out-pipe; a packet written
    // through and one queued both count as put, and a failed write drops either alike. Either way it
    // goes out as the calling user's.
    const uint64_t user = oLink_CurrentUser();
    if (oVALIDPACKET(packet) && oLink_WriteThrough(link, packet, user)) return oErrNone;
    return oPacketFifo_PutTagged(link->outFifo, packet, user);
}

oPacket* oLink_GetPacket(uint32_t id) {
    oLinkRecord* link = oLink_Record(id);
    return link ? oPacketFifo_Get(link->inFifo) : nullptr;
}

oPacket* oLink_AwaitPacket(uint32_t id, uint32_t timeoutMs) {
    oLinkRecord* link = oLink_Record(id);
    return link ? oPacketFifo_Await(link->inFifo, timeoutMs) : nullptr;
}

oPacket* oLink_GetFirst(uint32_t id, oPacketFifoFilter filter, void* reference) {
    oLinkRecord* link = oLink_Record(id);
    return link ? oPacketFifo_GetFirst(link->inFifo, filter, reference) : nullptr;
}

uint32_t oLink_DrainPackets(uint32_t id, oPacketFifoFilter filter, void* reference) {
    oLinkRecord* link = oLink_Record(id);
    return link ? oPacketFifo_DrainPackets(link->inFifo, filter, reference) : 0;
}

oPacket* oLink_AwaitFirst(uint32_t id, oPacketFifoFilter filter, void* reference, uint32_t timeoutMs) {
    oLinkRecord* link = oLink_Record(id);
    if (!link) return nullptr;
    const uint64_t deadline = oTime_GetMSTicks() + timeoutMs;
    // Waits in slices so that a link leaving status 2 (a lost connection) ends the wait soon.
    for (uint64_t now = oTime_GetMSTicks();
         link->running.load() && link->status.load() == oLinkStatusRunning && now < deadline;
         now = oTime_GetMSTicks()) {
        const uint64_t left = deadline - now;
        const auto slice = static_cast<uint32_t>(left < kAwaitSliceMs ? left : kAwaitSliceMs);
        if (oPacket* packet = oPacketFifo_AwaitFirst(link->inFifo, filter, reference, slice)) return packet;
    }
    return nullptr;
}

oErr oLink_InstallUserPacketFilter(uint32_t id, oLinkUserFilter filter, void* reference) {
    oLinkRecord* link = oLink_Record(id);
    if (!link) return oErrParam;
    oErr result = oMutex_Lock(link->userFilterMutex);
    if (result != oErrNone) return result;
    link->userFilter = filter;
    link->userFilterReference = filter ? reference : nullptr;
    return oMutex_Unlock(link->userFilterMutex);
}

uint32_t oLink_GetIdentifier(uint32_t id) {
    RegistryLock lock;
    oLinkEntry* e = findById(id);
    return e ? e->identifier : 0;
}

uint64_t oLink_GetInFifo(uint32_t id) {
    oLinkRecord* link = oLink_Record(id);
    return link ? link->inFifo.load() : 0;
}

uint64_t oLink_GetOutFifo(uint32_t id) {
    oLinkRecord* link = oLink_Record(id);
    return link ? link->outFifo.load() : 0;
}

oErr oLink_ForgetAnswers(uint32_t id) {
    uint32_t kind = oLinkKindStream;
    oLinkRecord* link = nullptr;
    {
        RegistryLock lock;
        oLinkEntry* e = findById(id);
        if (!e || !e->link) return oErrParam;
        kind = e->kind;
        link = e->link;
    }
    oLinkBrokerOps ops;
    if (kind != oLinkKindClient || !brokerOps(&ops) || !ops.forgetAnswers) return oErrNone;
    const uint64_t user = oLink_CurrentUser();
    // The user's requests still queued for sending never go: nobody waits for their answers, and the
    // broker would never hear that they were given up.
    oPacketFifo_DrainTagged(link->outFifo.load(), user);
    // The stream is used under the send lock, under which a reset releases it.
    std::lock_guard send(link->sendMutex);
    // One the out-pipe took from the queue already is not written either: it waits for this lock.
    if (link->outPipeSending.load()) {
        bool listed = false;
        if (link->forgottenInFlight.size() < kMaxForgottenInFlight) {
            try {
                link->forgottenInFlight.push_back(user);
                listed = true;
            } catch (const std::bad_alloc&) {
            }
        }
        if (!listed) link->forgottenInFlightUnknown = true;
    }
    if (!link->stream) return oErrNone;
    // Decided by the request each answer answers, whenever it comes: those the client stream has not
    // passed on are dropped by it, one the reader is passing on right now is dropped by the reader, and
    // those already queued are taken off here.
    std::lock_guard answers(link->answerMutex);
    ops.forgetAnswers(link->stream, user);
    oPacketFifo_DrainTagged(link->inFifo.load(), user);
    return oErrNone;
}

uint32_t oLink_GetDeviceStatus(uint32_t id) {
    uint32_t deviceId = id;
    {
        RegistryLock lock;
        if (oLinkEntry* e = findById(id); e && e->linkedId) deviceId = e->linkedId;
    }
    return oLink_GetStatus(deviceId);
}
