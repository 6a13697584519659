#pragma once
// One entity of a device module (an entity class code and an index) with typed UEI get, set and call
// operations over the module's link. The entity classes (SystemClass, PortClass, ...) derive from it
// and name the options of their class. Every operation answers oErrResource while the entity has no
// module or its module no link. The entity keeps a plain pointer to its module, which must outlive it.

#include "classes/uei.h"
#include "packet/oPacket.h"
#include "support/oErr.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace Corvanta::Helixwork {

class Module;
class Link;

class EntityClass {
public:
    // The stream callback type of the module's link.
    using OptionCallback = std::function<oErr(const oPacket*, void*)>;

    EntityClass();
    virtual ~EntityClass();
    EntityClass(const EntityClass&) = delete;
    EntityClass& operator=(const EntityClass&) = delete;

    void init(Module* module, uint8_t command, uint8_t index);
    uint8_t getIndex() const;
    uint8_t getCommand() const;
    Module* getModule() const;

    // Raw packets to and from the module's address.
    oErr sendPacket(uint8_t command, uint8_t length, const uint8_t* data);
    oErr receivePacket(const uint8_t* match, uint8_t* length, uint8_t* buffer);

    // Typed UEI operations. A get looks in the link's stream cache first: a fresh streamed value is
    // oErrNone, one read before oErrStreamStale (the value is delivered with both). A device's error
    // reply gives its code, or oErrUnknown when that code is 0.
    oErr getUEI(uint8_t option, uei* value);
    oErr setUEI(uint8_t option, uei* value);
    oErr setUEI(uint8_t option, uint8_t subindex, uei* value);
    oErr callUEI(uint8_t option);

    oErr setUEI8(uint8_t option, uint8_t value);
    oErr setUEI8(uint8_t option, uint8_t subindex, uint8_t value);
    oErr setUEI16(uint8_t option, uint16_t value);
    oErr setUEI32(uint8_t option, uint32_t value);
    oErr setUEI32(uint8_t option, uint8_t subindex, uint32_t value);
    oErr setUEIBytes(uint8_t option, const uint8_t* data, uint64_t length);

    // The output receives the low 8, 16 or 32 bits of the value on oErrNone and oErrStreamStale and is
    // left alone otherwise.
    oErr getUEI8(uint8_t option, uint8_t* value);
    oErr getUEI8(uint8_t option, uint8_t subindex, uint8_t* value);
    oErr getUEI16(uint8_t option, uint16_t* value);
    oErr getUEI16(uint8_t option, uint8_t subindex, uint16_t* value);
    oErr getUEI32(uint8_t option, uint32_t* value);
    oErr getUEI32(uint8_t option, uint8_t subindex, uint32_t* value);

    // Reads a byte array into buffer (capacity bytes); *received counts the bytes stored. A reply that
    // does not fit gives oErrMemory, one that claims more than 128 packets oErrOverrun; the rest of such
    // a reply is taken off the link (waiting up to 1000 ms for each further packet), so that it cannot
    // pass for the answer to the next read.
    oErr getUEIBytes(uint8_t option, uint8_t* buffer, uint64_t capacity, uint64_t* received);

    // Streaming of every option of this entity, and callbacks for one option.
    oErr setStreamEnabled(bool enable);
    oErr registerOptionCallback(uint8_t option, bool enable, OptionCallback callback, void* reference);
    oErr getStreamStatus(std::map<uint64_t, uint32_t>* status);

    // Waits (1000 ms) for the next reply of this entity with the plain option code; its 32-bit value.
    oErr awaitUEI32Val(uint8_t option, uint32_t* value, uint32_t unused);
    // Drops every queued reply of this entity and option.
    oErr drainUEI(uint8_t option);

    // Sequence byte of a byte-array packet: its packet number, and whether more packets follow.
    static uint8_t getUEIBytesSequence(uint8_t sequenceByte) { return sequenceByte & 0x7F; }
    static bool getUEIBytesContinue(uint8_t sequenceByte) { return (sequenceByte & 0x80) != 0; }
    // Turns a byte count into a count of units: oErrMemory (count unchanged) when it is no multiple.
    static oErr getUEIBytesCheck(uint64_t* count, uint64_t unit);

    // State of one byte-array read, the reference of sUEIBytesFilter.
    struct UEIBytesKey {
        uint8_t module = 0;
        uint8_t command = 0;
        uint8_t option = 0; // plain option code
        uint8_t index = 0;
        uint8_t* destination = nullptr;
        uint64_t capacity = 0;
        uint64_t* received = nullptr;
        uint8_t expectedSequence = 0; // sequence byte the next packet must carry in bits 0-6
        uint8_t lastSequence = 0;     // sequence byte of the last packet taken
        oErr result = oErrNone;       // of the last packet taken
        bool skipToEnd = false;       // packets are the rest of an earlier reply: taken, not stored
    };
    // Accepts the next packet of a byte-array reply (see UEIBytesKey) and takes its value bytes.
    static bool sUEIBytesFilter(const oPacket* packet, void* key);

protected:
    // Helpers of the accessor tables (EntityAccessors.h).
    oErr getUEISigned32(uint8_t option, int32_t* value);
    oErr getUEI32List(uint8_t option, uint32_t* buffer, uint64_t capacity, uint64_t* count);
    oErr setUEI32List(uint8_t option, const uint32_t* values, uint64_t count);

    // The module's link and address, or oErrResource.
    oErr linkOf(Link** link, uint8_t* moduleAddress) const;

private:
    // Sends a set (with the subindex ahead of the value when given) and waits for its acknowledgement.
    oErr setWithReply(uint8_t option, const uint8_t* subindex, uei* value);

    struct impl;
    std::unique_ptr<impl> m_impl;
};

} // namespace Corvanta::Helixwork
