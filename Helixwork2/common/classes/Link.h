#pragma once
// Link: the class interface of one device connection. It keeps a link specifier and network settings,
// creates the engine link of the right kind from them, and offers UEI requests and replies, raw
// packets, the module-address query, discovery, a packet log, a cache of streamed values with stream
// callbacks, and the store-slot and factory-data transfers. Every operation answers an oErr and none
// throws.
//
// Operations run on the caller's thread and take their replies from the engine link's incoming queue.
// Two exchanges with the same match key at the same time on one link may take each other's replies:
// use a link for one request at a time.

#include "classes/oEtherConfig.h"
#include "classes/uei.h"
#include "discovery/oDiscovery.h"
#include "discovery/oLinkSpec.h"
#include "packet/oPacket.h"
#include "packet/oPacketFifo.h"
#include "support/oErr.h"

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <vector>

namespace Corvanta::Helixwork {

// How long an exchange waits for its reply.
constexpr uint32_t LINK_REPLY_TIMEOUT_MS = 1000;

class Link {
public:
    // Kind of a stream packet.
    enum STREAM_PACKET : uint8_t {
        STREAM_PACKET_NONE = 0,
        STREAM_PACKET_U8 = 1,
        STREAM_PACKET_U16 = 2,
        STREAM_PACKET_U32 = 3,
        STREAM_PACKET_BYTES = 4,
        STREAM_PACKET_SUBINDEX_U8 = 5,
        STREAM_PACKET_SUBINDEX_U16 = 6,
        STREAM_PACKET_SUBINDEX_U32 = 7,
    };
    // Elements of a 40-bit stream key.
    enum STREAM_KEY : uint8_t {
        STREAM_KEY_MODULE = 0,
        STREAM_KEY_COMMAND = 1,
        STREAM_KEY_OPTION = 2,
        STREAM_KEY_INDEX = 3,
        STREAM_KEY_SUBINDEX = 4,
    };
    // A stream element of 0xFF in a registration matches any value.
    static constexpr uint8_t STREAM_WILDCARD = 0xFF;

    // Called on the link's callback thread with a copy of each matching stream sample (valid during the
    // call only) and the registration's reference; the result is ignored. A callback may use its Link,
    // disable its own registration, or even destroy the Link.
    using streamCallback = std::function<oErr(const oPacket* packet, void* reference)>;

    // --- construction and settings -------------------------------------------------------------

    // Default settings, no specifier, no connection. At most 1024 characters of the name are kept.
    explicit Link(const char* name);
    Link(linkSpec spec, const char* name);
    // Removes the stream filter, stops the callback thread and closes the connection.
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // oErrParam for null.
    oErr getConfig(oEtherConfig* config) const;
    // oErrPermission while connected (nothing changes).
    oErr setConfig(oEtherConfig config);
    // oErrNotFound without a specifier, oErrParam for null.
    oErr getLinkSpecifier(linkSpec* spec) const;
    // oErrBusy while connected (nothing changes).
    oErr setLinkSpecifier(linkSpec spec);
    // The name given at construction (null if none).
    const char* getName() const;

    // --- connection ----------------------------------------------------------------------------

    // A link exists and runs in sync.
    bool isConnected() const;
    // The engine link's status (0 stopped ... 2 running ...), 8 without a link.
    uint32_t getStatus() const;
    // Creates the engine link from the specifier and waits until it runs. oErrConnection while a link
    // exists (disconnect first), oErrConfiguration without a specifier or for a network client while
    // networking is not enabled, oErrMode for an unknown type, oErrConnection when the link cannot be
    // made or never runs, oErrBusy when it is stopping.
    oErr connect();
    // Finds the device (by serial number, or with serial number 0 the first of that model, any model
    // for 0), makes its specifier the stored one and connects. With fallback set, a USB or network-
    // client attempt that fails to find or reach the device is tried once with the other of the two.
    oErr discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model);
    // Shares other's engine link (for a network-client specifier it adds a user of that link).
    // oErrInitialization when other has no link, oErrConnection when this Link holds one already.
    oErr connectThroughLinkModule(Link& other);
    // Ends this Link's streams (registrations, filter, callback thread) and closes its use of the
    // engine link; always oErrNone.
    oErr disconnect();
    // Reopens the engine link's stream (registered streams stay served); always oErrNone.
    oErr reset();

    // --- exchanges: oErrConnection unless connected, oErrPacket for a module address 0 or odd ----

    // Pings the device; its answer's address is the module address. oErrNotReady (address 0) unless
    // connected and answered within 1000 ms.
    oErr getModuleAddress(uint8_t* address);
    // Sends one request: value types 0, 1, 2, 4 as one packet, 5 as a series of packets.
    oErr sendUEI(const uei& request);
    // The same with a subindex ahead of the value (value types 0, 1, 2 and 4).
    oErr sendUEI(const uei& request, uint8_t subindex);
    // Waits up to 1000 ms for the first incoming packet that sUEIFilter accepts against the record,
    // whose module, command, option and specifier are the match key (set them to the arguments) and
    // which receives the reply. oErrTimeout when none comes; a device's error reply is reported
    // through the record (bit 7 of the specifier, the code as byte value), not through the result.
    // With the record's expectedType set, a reply of another width is reported the same way (oErrSize).
    oErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier, uei* reply);
    // The same with another filter, which receives key as its reference.
    oErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier, void* key,
                    oPacketFifoFilter filter);
    // Removes every queued incoming packet that sUEIFilter accepts for that key.
    oErr dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier);
    // Sends [command, data] (length + 1 bytes). oErrParam for a length of 28 or more, or null data
    // with a non-zero length.
    oErr sendPacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t* data);
    // On entry *length is the number of match bytes; waits up to 1000 ms for the first incoming packet
    // (any address) whose first *length data bytes equal match, then *length is its data length and
    // buffer (28 bytes) its data. oErrTimeout when none comes.
    oErr receivePacket(uint8_t module, const uint8_t* match, uint8_t* length, uint8_t* buffer);

    // The reply filter of receiveUEI (reference: the uei key); see ueiMatchReply.
    static bool sUEIFilter(const oPacket* packet, void* key);

    // --- discovery -----------------------------------------------------------------------------

    // Appends a copy of every module found. oErrNotFound when none was, oErrParam for a null list.
    static oErr sDiscover(linkType type, std::list<linkSpec>* specs, uint32_t networkInterface);
    // The same enumeration with the caller's callback (which answers whether to go on).
    static oErr sDiscover(linkType type, oDiscoveryCallback callback, void* reference,
                          uint32_t networkInterface);

    // --- packet log ----------------------------------------------------------------------------

    // Records the link's traffic into the file at path. oErrConfiguration without a link.
    oErr enablePacketLog(const char* path);
    oErr disablePacketLog();

    // --- streams -------------------------------------------------------------------------------

    static bool isStreamPacket(const oPacket* packet);
    // False and STREAM_PACKET_NONE for a packet that is no stream packet.
    static bool getStreamPacketType(const oPacket* packet, STREAM_PACKET* kind);
    static bool isSubindexType(STREAM_PACKET kind);
    // A single-packet sample whose length matches its kind.
    static bool isStreamSample(const oPacket* packet);
    // The device time, the value widened to 32 bits and the subindex (0 without); any output may be
    // null. oErrPacket for no stream packet or an invalid sample, oErrSize for a byte-array sample.
    static oErr getStreamSample(const oPacket* packet, uint64_t* time, uint32_t* value, uint8_t* subindex);
    static oErr getTimestampParts(uint64_t time, uint32_t* high, uint32_t* low);
    // Bits 24-31 module, 16-23 command, 8-15 option, 0-7 index, 32-39 subindex.
    static uint64_t createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                    uint8_t subindex);
    static uint8_t getStreamKeyElement(uint64_t key, STREAM_KEY element);
    // Wildcard mask k (0 to 14): 0xFF in the index element when bit 0 of k + 1 is set, the option for
    // bit 1, the command for bit 2, the subindex for bit 3; 0 for any other k.
    static uint64_t _getGenericStreamKeyMask(int k);

    // Registers (enable) or removes (disable) a callback for the samples of that entity option, over
    // every subindex; 0xFF in command, option or index is a wildcard. Sends the stream-control request
    // and undoes the registration when it fails. oErrParam for an odd module address.
    oErr registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable,
                                streamCallback callback, void* reference);
    // registerStreamCallback without a callback: the samples only feed the cache.
    oErr enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable);
    // The device's streaming status byte.
    oErr isLinkStreaming(uint8_t module, uint8_t* status);
    // The stream keys whose elements equal the arguments (0xFF matches anything). Without lock the map
    // is read unguarded: only safe while no stream filter is installed.
    std::vector<uint64_t> filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option,
                                                 uint8_t index, uint8_t subindex, bool lock);
    // The cached value of exactly that key: oErrNone when fresh (it then turns stale), oErrStreamStale
    // when read before, oErrNotFound when nothing is cached.
    oErr getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                        uint32_t* value);
    // Every cached value (not the registrations) that matches, by key.
    oErr getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                         std::map<uint64_t, uint32_t>* status);

    // --- store slots and factory data ----------------------------------------------------------

    oErr storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, uint64_t* capacity);
    oErr storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, uint64_t* size);
    // Writes a whole slot.
    oErr loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data, uint64_t length);
    // Reads a whole slot; *read receives the number of bytes read. oErrOverrun when the slot holds more
    // than capacity (the buffer then holds its first capacity bytes).
    oErr unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer, uint64_t capacity,
                         uint64_t* read);
    // Reads the factory data of a selector; the buffer must be at least one byte larger than the data.
    // A factory transfer holds at most 65535 bytes (its end counts them in 16 bits): oErrSize for more.
    oErr getFactoryData(uint8_t module, uint8_t selector, uint8_t* buffer, uint64_t capacity,
                        uint64_t* length);
    oErr setFactoryData(uint8_t module, uint8_t selector, const uint8_t* data, uint64_t length);

    // Opens a slot for reading (mode 3) or writing (mode 4); the handle, 255 on any failure.
    static uint8_t sOpenSlot(uint32_t linkId, uint8_t module, uint8_t store, uint8_t slot, uint8_t mode);
    static oErr sCloseSlot(uint32_t linkId, uint8_t module, uint8_t handle);
    // Reply filters; the reference is the request packet.
    static bool sSlotFilter(const oPacket* packet, void* request);
    static bool sFactoryFilter(const oPacket* packet, void* request);

private:
    struct impl;
    static bool linkStreamFilter(const oPacket* packet, void* implementation);

    std::unique_ptr<impl> pImpl;
};

} // namespace Corvanta::Helixwork
