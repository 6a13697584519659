#include "module/EntityClass.h"

#include "classes/Link.h"
#include "module/Module.h"

#include <cstring>
#include <vector>

namespace Corvanta::Helixwork {

namespace {

// The value of a reply, by its type, widened to 32 bits.
uint32_t valueOf(const uei& value) {
    switch (value.valueType) {
    case ueiTypeByte:
        return value.value.byteValue;
    case ueiTypeShort:
        return value.value.shortValue;
    case ueiTypeInt:
        return value.value.intValue;
    default:
        return 0;
    }
}

bool isErrorReply(const uei& reply) {
    return (reply.specifier & UEI_SPECIFIER_ERROR) != 0;
}

} // namespace

struct EntityClass::impl {
    EntityClass& owner;
    Module* module = nullptr;
    uint8_t command = 0;
    uint8_t index = 0;

    explicit impl(EntityClass& o) : owner(o) {}
};

EntityClass::EntityClass() : m_impl(std::make_unique<impl>(*this)) {}

EntityClass::~EntityClass() = default;

void EntityClass::init(Module* module, uint8_t command, uint8_t index) {
    m_impl->module = module;
    m_impl->command = command;
    m_impl->index = index;
}

uint8_t EntityClass::getIndex() const {
    return m_impl->index;
}
uint8_t EntityClass::getCommand() const {
    return m_impl->command;
}
Module* EntityClass::getModule() const {
    return m_impl->module;
}

oErr EntityClass::linkOf(Link** link, uint8_t* moduleAddress) const {
    if (m_impl->module == nullptr || m_impl->module->getLink() == nullptr) return oErrResource;
    *link = m_impl->module->getLink();
    *moduleAddress = m_impl->module->getModuleAddress();
    return oErrNone;
}

oErr EntityClass::sendPacket(uint8_t command, uint8_t length, const uint8_t* data) {
    Link* link = nullptr;
    uint8_t module = 0;
    if (oErr e = linkOf(&link, &module)) return e;
    return link->sendPacket(module, command, length, data);
}

oErr EntityClass::receivePacket(const uint8_t* match, uint8_t* length, uint8_t* buffer) {
    Link* link = nullptr;
    uint8_t module = 0;
    if (oErr e = linkOf(&link, &module)) return e;
    return link->receivePacket(module, match, length, buffer);
}

oErr EntityClass::getUEI(uint8_t option, uei* value) {
    if (value == nullptr) return oErrParam;
    Link* link = nullptr;
    uint8_t module = 0;
    if (oErr e = linkOf(&link, &module)) return e;
    const uint8_t command = m_impl->command, index = m_impl->index;
    const uint8_t subindex = value->valueType == ueiTypeByte ? value->value.byteValue : 0;

    uint32_t cached = 0;
    const oErr fromCache = link->getStreamValue(module, command, option, index, subindex, &cached);
    if (fromCache != oErrNotFound) {
        if (fromCache == oErrNone || fromCache == oErrStreamStale) {
            value->value.intValue = cached;
            value->valueType = ueiTypeInt;
        }
        return fromCache;
    }

    value->module = module;
    value->command = command;
    value->option = static_cast<uint8_t>(option | UEI_OPTION_GET);
    value->specifier = static_cast<uint8_t>(index | UEI_SPECIFIER_REQUEST);
    if (oErr e = link->sendUEI(*value)) return e;

    value->option = option;
    value->specifier = index;
    if (oErr e = link->receiveUEI(module, command, option, index, value)) return e;
    if (isErrorReply(*value)) return oErr_FromErrorReply(value->value.byteValue);
    return oErrNone;
}

namespace {

// A scalar request value of that type.
uei scalarValue(int type, uint32_t v) {
    uei value;
    switch (type) {
    case ueiTypeByte:
        value.value.byteValue = static_cast<uint8_t>(v);
        break;
    case ueiTypeShort:
        value.value.shortValue = static_cast<uint16_t>(v);
        break;
    default:
        value.value.intValue = v;
        break;
    }
    value.valueType = type;
    return value;
}

} // namespace

oErr EntityClass::setWithReply(uint8_t option, const uint8_t* subindex, uei* value) {
    if (value == nullptr) return oErrParam;
    Link* link = nullptr;
    uint8_t module = 0;
    if (oErr e = linkOf(&link, &module)) return e;
    const uint8_t command = m_impl->command, index = m_impl->index;
    value->module = module;
    value->command = command;
    value->option = static_cast<uint8_t>(option | UEI_OPTION_SET);
    value->specifier = static_cast<uint8_t>(index | UEI_SPECIFIER_REQUEST);
    if (oErr e = subindex != nullptr ? link->sendUEI(*value, *subindex) : link->sendUEI(*value)) return e;

    const uint8_t replyOption = static_cast<uint8_t>(option | UEI_OPTION_SET_REPLY);
    value->option = replyOption;
    value->specifier = index;
    value->valueType = ueiTypeNone;
    value->expectedType = ueiTypeNone;
    if (oErr e = link->receiveUEI(module, command, replyOption, index, value)) return e;
    if (isErrorReply(*value)) return oErr_FromErrorReply(value->value.byteValue);
    return oErrNone;
}

oErr EntityClass::setUEI(uint8_t option, uei* value) {
    return setWithReply(option, nullptr, value);
}

oErr EntityClass::setUEI(uint8_t option, uint8_t subindex, uei* value) {
    return setWithReply(option, &subindex, value);
}

oErr EntityClass::callUEI(uint8_t option) {
    uei value;
    return setUEI(option, &value);
}

oErr EntityClass::setUEI8(uint8_t option, uint8_t v) {
    uei value = scalarValue(ueiTypeByte, v);
    return setUEI(option, &value);
}

oErr EntityClass::setUEI8(uint8_t option, uint8_t subindex, uint8_t v) {
    uei value = scalarValue(ueiTypeByte, v);
    return setUEI(option, subindex, &value);
}

oErr EntityClass::setUEI16(uint8_t option, uint16_t v) {
    uei value = scalarValue(ueiTypeShort, v);
    return setUEI(option, &value);
}

oErr EntityClass::setUEI32(uint8_t option, uint32_t v) {
    uei value = scalarValue(ueiTypeInt, v);
    return setUEI(option, &value);
}

oErr EntityClass::setUEI32(uint8_t option, uint8_t subindex, uint32_t v) {
    uei value = scalarValue(ueiTypeInt, v);
    return setUEI(option, subindex, &value);
}

oErr EntityClass::setUEIBytes(uint8_t option, const uint8_t* data, uint64_t length) {
    if (data == nullptr && length != 0) return oErrParam;
    uei value;
    // The record only carries the bytes out; they are never written through it.
    value.value.bytes.data = const_cast<uint8_t*>(data);
    value.value.bytes.length = length;
    value.valueType = ueiTypeBytes;
    return setUEI(option, &value);
}

namespace {

// A get of the given width, with or without a subindex; the output takes the low bits of the value.
template <class T>
oErr getScalar(EntityClass& entity, uint8_t option, const uint8_t* subindex, T* out, int width) {
    if (out == nullptr) return oErrParam;
    uei value;
    if (subindex != nullptr) {
        value.value.byteValue = *subindex;
        value.valueType = ueiTypeByte;
    }
    value.expectedType = width;
    const oErr e = entity.getUEI(option, &value);
    if (e == oErrNone || e == oErrStreamStale) *out = static_cast<T>(valueOf(value));
    return e;
}

} // namespace

oErr EntityClass::getUEI8(uint8_t option, uint8_t* value) {
    return getScalar(*this, option, nullptr, value, ueiTypeByte);
}

oErr EntityClass::getUEI8(uint8_t option, uint8_t subindex, uint8_t* value) {
    return getScalar(*this, option, &subindex, value, ueiTypeByte);
}

oErr EntityClass::getUEI16(uint8_t option, uint16_t* value) {
    return getScalar(*this, option, nullptr, value, ueiTypeShort);
}

oErr EntityClass::getUEI16(uint8_t option, uint8_t subindex, uint16_t* value) {
    return getScalar(*this, option, &subindex, value, ueiTypeShort);
}

oErr EntityClass::getUEI32(uint8_t option, uint32_t* value) {
    return getScalar(*this, option, nullptr, value, ueiTypeInt);
}

oErr EntityClass::getUEI32(uint8_t option, uint8_t subindex, uint32_t* value) {
    return getScalar(*this, option, &subindex, value, ueiTypeInt);
}

oErr EntityClass::getUEISigned32(uint8_t option, int32_t* value) {
    if (value == nullptr) return oErrParam;
    uint32_t raw = 0;
    const oErr e = getUEI32(option, &raw);
    if (e == oErrNone || e == oErrStreamStale) std::memcpy(value, &raw, sizeof raw);
    return e;
}

bool EntityClass::sUEIBytesFilter(const oPacket* packet, void* reference) {
    auto* key = static_cast<UEIBytesKey*>(reference);
    if (!oVALIDPACKET(packet) || key == nullptr || key->received == nullptr) return false;
    if (packet->address != key->module || packet->length < 3) return false;
    if (packet->data[0] != key->command || packet->data[1] != key->option ||
        (packet->data[2] & UEI_SPECIFIER_INDEX_MASK) != key->index)
        return false;
    if (packet->data[2] & UEI_SPECIFIER_ERROR) {
        key->result = packet->length > 3 ? oErr_FromErrorReply(packet->data[3]) : oErrUnknown;
        return true;
    }
    // A chunk has at least its sequence byte behind the three header bytes.
    if (packet->length < 4) return false;
    const uint8_t sequenceByte = packet->data[packet->length - 1];
    if (key->skipToEnd) {
        // Whatever its sequence number: the rest of a reply cut off earlier ends with its last packet.
        if (!getUEIBytesContinue(sequenceByte)) key->skipToEnd = false;
        key->lastSequence = sequenceByte;
        key->result = oErrNone;
        return true;
    }
    if (getUEIBytesSequence(sequenceByte) != getUEIBytesSequence(key->expectedSequence)) return false;
    const uint64_t count = packet->length - 4u;
    key->lastSequence = sequenceByte;
    if (*key->received > key->capacity || count > key->capacity - *key->received) {
        key->result = oErrMemory;
        return true;
    }
    if (count != 0) std::memcpy(key->destination + *key->received, &packet->data[3], count);
    *key->received += count;
    key->result = oErrNone;
    return true;
}

namespace {

// Packets taken as the rest of one cut-off reply at most: a device that never ends one cannot keep a
// read going for ever.
constexpr uint64_t MAX_TAIL_PACKETS = 8 * UEI_BYTES_MAX_PACKETS;

// Takes the rest of a reply that was cut off off the link, up to its last packet, so that its packets
// cannot pass for the answer to the next read of the same value (the sequence numbers of a reply longer
// than 128 packets start again at 0). Ends early when no further packet comes in time. A device's local
// broker ends an answer after 128 packets itself and drops what is left of it when it passes the next
// request, so its network clients get nothing more; their wait gives the rest time to reach the broker
// before that request.
void drainReplyTail(Link& link, EntityClass::UEIBytesKey& key) {
    key.skipToEnd = true;
    for (uint64_t n = 0; n < MAX_TAIL_PACKETS && key.skipToEnd; ++n) {
        if (link.receiveUEI(key.module, key.command, key.option, key.index, &key,
                            &EntityClass::sUEIBytesFilter))
            return;
    }
}

} // namespace

oErr EntityClass::getUEIBytes(uint8_t option, uint8_t* buffer, uint64_t capacity, uint64_t* received) {
    if (buffer == nullptr || received == nullptr || capacity == 0) return oErrParam;
    Link* link = nullptr;
    uint8_t module = 0;
    if (oErr e = linkOf(&link, &module)) return e;
    const uint8_t command = m_impl->command, index = m_impl->index;

    // Chunks left over from an earlier read of this option (one that timed out) would otherwise be
    // taken for this read's.
    link->dropMatchingUEIPackets(module, command, option, index);

    uei request;
    request.module = module;
    request.command = command;
    request.option = static_cast<uint8_t>(option | UEI_OPTION_GET);
    request.specifier = static_cast<uint8_t>(index | UEI_SPECIFIER_REQUEST);
    if (oErr e = link->sendUEI(request)) return e;

    *received = 0;
    UEIBytesKey key;
    key.module = module;
    key.command = command;
    key.option = option;
    key.index = index;
    key.destination = buffer;
    key.capacity = capacity;
    key.received = received;
    for (;;) {
        if (oErr e = link->receiveUEI(module, command, option, index, &key, &EntityClass::sUEIBytesFilter))
            return e;
        const bool more = getUEIBytesContinue(key.lastSequence);
        if (key.result == oErrMemory) {
            // Too big for the buffer: the rest of the reply is not wanted either.
            if (more) drainReplyTail(*link, key);
            return oErrMemory;
        }
        if (key.result != oErrNone) return key.result;
        if (!more) return oErrNone;
        // Sequence numbers have 7 bits: a reply that goes on past its last possible packet is broken.
        if (getUEIBytesSequence(key.lastSequence) == UEI_BYTES_MAX_PACKETS - 1) {
            drainReplyTail(*link, key);
            return oErrOverrun;
        }
        key.expectedSequence = static_cast<uint8_t>(key.lastSequence + 1);
    }
}

oErr EntityClass::getUEIBytesCheck(uint64_t* count, uint64_t unit) {
    if (count == nullptr || unit == 0) return oErrParam;
    if (*count % unit != 0) return oErrMemory;
    *count /= unit;
    return oErrNone;
}

oErr EntityClass::getUEI32List(uint8_t option, uint32_t* buffer, uint64_t capacity, uint64_t* count) {
    if (buffer == nullptr || count == nullptr || capacity == 0 || capacity > UINT64_MAX / 4) return oErrParam;
    // The bytes land in the caller's array and become elements in place, so nothing is allocated by a
    // capacity the caller gives.
    auto* bytes = reinterpret_cast<uint8_t*>(buffer);
    uint64_t received = 0;
    const oErr e = getUEIBytes(option, bytes, capacity * 4, &received);
    *count = received;
    if (e != oErrNone) return e;
    if (oErr check = getUEIBytesCheck(count, 4)) return check;
    for (uint64_t i = 0; i < *count; ++i) {
        uint8_t b[4];
        std::memcpy(b, bytes + i * 4, sizeof b);
        buffer[i] = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    }
    return oErrNone;
}

oErr EntityClass::setUEI32List(uint8_t option, const uint32_t* values, uint64_t count) {
    if (values == nullptr && count != 0) return oErrParam;
    // No byte array can carry more; refused before anything is allocated for it.
    if (count > UEI_BYTES_MAX_LENGTH / 4) return oErrParam;
    std::vector<uint8_t> bytes(count * 4);
    for (uint64_t i = 0; i < count; ++i)
        for (int b = 0; b < 4; ++b)
            bytes[i * 4 + b] = static_cast<uint8_t>(values[i] >> (8 * b));
    return setUEIBytes(option, bytes.data(), bytes.size());
}

oErr EntityClass::setStreamEnabled(bool enable) {
    Link* link = nullptr;
    uint8_t module = 0;
    if (oErr e = linkOf(&link, &module)) return e;
    return link->enableStream(module, m_impl->command, Link::STREAM_WILDCARD, m_impl->index, enable);
}

oErr EntityClass::registerOptionCallback(uint8_t option, bool enable, OptionCallback callback,
                                         void* reference) {
    Link* link = nullptr;
    uint8_t module = 0;
    if (oErr e = linkOf(&link, &module)) return e;
    return link->registerStreamCallback(module, m_impl->command, option, m_impl->index, enable,
                                        std::move(callback), reference);
}

oErr EntityClass::getStreamStatus(std::map<uint64_t, uint32_t>* status) {
    Link* link = nullptr;
    uint8_t module = 0;
    if (oErr e = linkOf(&link, &module)) return e;
    return link->getStreamStatus(module, m_impl->command, Link::STREAM_WILDCARD, m_impl->index,
                                 Link::STREAM_WILDCARD, status);
}

oErr EntityClass::awaitUEI32Val(uint8_t option, uint32_t* value, uint32_t /*unused*/) {
    if (value == nullptr) return oErrParam;
    Link* link = nullptr;
    uint8_t module = 0;
    if (oErr e = linkOf(&link, &module)) return e;
    uei reply;
    reply.module = module;
    reply.command = m_impl->command;
    reply.option = option;
    reply.specifier = m_impl->index;
    reply.expectedType = ueiTypeInt;
    if (oErr e = link->receiveUEI(module, m_impl->command, option, m_impl->index, &reply)) return e;
    if (isErrorReply(reply)) return oErr_FromErrorReply(reply.value.byteValue);
    *value = reply.value.intValue;
    return oErrNone;
}

oErr EntityClass::drainUEI(uint8_t option) {
    Link* link = nullptr;
    uint8_t module = 0;
    if (oErr e = linkOf(&link, &module)) return e;
    return link->dropMatchingUEIPackets(module, m_impl->command, option, m_impl->index);
}

} // namespace Corvanta::Helixwork
