/*
 * Emulates one hub module's end of a packet protocol. Host bytes go through a framer, and each
 * framed packet is logged and answered from a mutable HubProfile of entities, store slots and
 * factory blocks. Replies are queued with due times: a driver pulls due bytes with takeOutput and
 * can ask nextDue when the next ones fall due, while a wakeup callback signals new output or
 * settings. Faults set by the test can delay, prefix or suppress the next reply, or turn it into a
 * disconnect. One mutex guards all state: the public methods take it, and handle, answer and queue
 * run under their callers' lock.
 */
#include "hub_emulator/HubEmulator.h"

#include <algorithm>
#include <utility>

namespace hubemu {

namespace {

constexpr uint8_t kCmdInfo = 0x49;
constexpr uint8_t kCmdStore = 4;
constexpr uint8_t kCmdFactory = 0x5E;
constexpr uint8_t kCmdStream = 0x5D;
constexpr uint8_t kCmdDebugEcho = 0x17;
// Replies carry at most this many payload bytes: byte-array chunks, store slot reads and factory
// reads respectively.
constexpr size_t kArrayChunk = 24;
constexpr size_t kSlotChunk = 25;
constexpr size_t kFactoryChunk = 26;
// The log of received packets keeps the newest ones only, so long runs stay small.
constexpr size_t kReceivedLogLimit = 20000;

// Writes the low `width` bytes of v, most significant first: v = 0x1234 with width 2 gives 0x12,
// 0x34.
void appendBigEndian(std::vector<uint8_t>& out, uint32_t v, size_t width) {
    for (size_t i = width; i-- > 0;)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Inverse of appendBigEndian for widths up to 4: bytes 0x01, 0x02, 0x03 give 0x010203.
uint32_t readBigEndian(const uint8_t* p, size_t width) {
    uint32_t v = 0;
    for (size_t i = 0; i < width; ++i)
        v = v << 8 | p[i];
    return v;
}

} // namespace

HubEmulator::HubEmulator(HubProfile profile) : profile_(std::move(profile)) {}

// Framing and handling share one lock hold, so replies keep the order of their packets. wake takes
// mutex_ itself, so it is called only after the block releases it, and only when at least one
// whole packet arrived.
void HubEmulator::receive(const uint8_t* bytes, size_t count, Clock::time_point now) {
    std::vector<Packet> packets;
    {
        std::lock_guard lock(mutex_);
        framer_.feed(bytes, count, packets);
        for (const Packet& p : packets)
            handle(p, now);
    }
    if (!packets.empty()) wake();
}

void HubEmulator::handle(const Packet& p, Clock::time_point now) {
    // At 20000 entries the oldest 10000 are dropped at once, so the log swings between 10000 and
    // 20000 packets instead of shifting on every packet.
    if (received_.size() >= kReceivedLogLimit)
        received_.erase(received_.begin(), received_.begin() + kReceivedLogLimit / 2);
    received_.push_back(p);
    // Route packets change route_ only when they carry exactly one byte; any nonzero byte means
    // true.
    if (p.address == kRouteAddress) {
        if (p.data.size() == 1) route_ = p.data[0] != 0;
        return; // never answered
    }
    std::vector<Packet> replies;
    // A ping must be empty; a ping with data is logged but neither counted nor answered.
    if (p.address == kPingAddress) {
        if (!p.data.empty()) return;
        ++pings_;
        replies.push_back(Packet(profile_.moduleAddress, {}));
    } else if (p.address != profile_.moduleAddress) {
        return; // another module's packet
    } else if (p.data.size() == 2 && p.data[0] == 0) {
        // The host's heartbeat answer: X + 2 for a heartbeat X we sent.
        auto it = std::find_if(heartbeatsOutstanding_.begin(), heartbeatsOutstanding_.end(),
                               [&](uint8_t x) { return static_cast<uint8_t>(x + 2) == p.data[1]; });
        // The sum wraps in 8 bits, so heartbeat 254 is answered with 0. A matched heartbeat is
        // removed, so a repeated answer counts as bad.
        if (it != heartbeatsOutstanding_.end()) {
            heartbeatsOutstanding_.erase(it);
            ++heartbeatOk_;
        } else {
            ++heartbeatBad_;
        }
        return;
    } else {
        replies = answer(p);
    }
    // Requests that get no reply, such as non-final array chunks, leave the one-shot faults below
    // untouched.
    if (replies.empty()) return;

    // The reply is dropped together with all output still queued, and disconnectPending_ is raised
    // for takeDisconnect. The fault clears itself, so only one request triggers it.
    if (faults_.disconnectOnNextRequest) {
        faults_.disconnectOnNextRequest = false;
        disconnectPending_ = true;
        output_.clear();
        return;
    }
    // The reply is dropped only after answer has applied the request, so set and store commands
    // still change the profile.
    if (faults_.silent) return;

    // lateNextReply delays only this reply, on top of the standing replyDelay, and is cleared
    // here: 50 ms plus 200 ms makes the reply due 250 ms after receipt.
    Clock::time_point due = now + faults_.replyDelay + faults_.lateNextReply;
    faults_.lateNextReply = std::chrono::milliseconds(0);
    // Garbage, the unsolicited packet and the replies go out as one queued item, in that order.
    // The swap and the reset empty both one-shot extras.
    std::vector<uint8_t> bytes;
    bytes.swap(faults_.garbageBeforeNextReply);
    if (faults_.unsolicitedBeforeNextReply) {
        faults_.unsolicitedBeforeNextReply->appendWire(bytes);
        faults_.unsolicitedBeforeNextReply.reset();
    }
    for (const Packet& r : replies)
        r.appendWire(bytes);
    queue(due, std::move(bytes));
}

std::vector<Packet> HubEmulator::answer(const Packet& p) {
    // An empty payload has no command byte, so the error names command 0.
    if (p.data.empty()) return {error(0, 0, 0, kCodeShortCommand)};
    const uint8_t cmd = p.data[0];
    // A handler set with setCommandHandler replaces the built-in answer for its command, including
    // those in the switch below, and is passed profile_.
    if (auto it = handlers_.find(cmd); it != handlers_.end()) return it->second(profile_, p);
    switch (cmd) {
    case kCmdInfo:
        return answerInfo(p);
    case kCmdStore:
        return answerStore(p);
    case kCmdFactory:
        return answerFactory(p);
    case kCmdStream:
        return answerStream(p);
    case kCmdDebugEcho: // [0x17, bytes...] comes back as sent
        return {Packet(profile_.moduleAddress, p.data)};
    default:
        // Any other command byte is taken as an entity class and decoded as a get or set request.
        return answerUEI(p);
    }
}

// The third byte holds the index in its low five bits, with bit 7 marking an error: index 3
// becomes 0x83.
Packet HubEmulator::error(uint8_t cmd, uint8_t optionByte, uint8_t index, uint8_t code) const {
    return Packet(profile_.moduleAddress,
                  {cmd, optionByte, static_cast<uint8_t>((index & 0x1F) | 0x80), code});
}

// Picks the most specific reason an entity is missing: unknown class first, then unknown index,
// otherwise the option.
uint8_t HubEmulator::lookupFailure(uint8_t cls, uint8_t index) const {
    if (!profile_.hasClass(cls)) return kCodeInvalidEntity;
    if (!profile_.hasEntity(cls, index)) return kCodeIndexRange;
    return kCodeInvalidOption;
}

std::vector<Packet> HubEmulator::answerUEI(const Packet& p) {
    const uint8_t cmd = p.data[0];
    // A request needs command, option and index bytes; shorter ones echo the option byte when
    // there is one.
    if (p.data.size() < 3) return {error(cmd, p.data.size() > 1 ? p.data[1] : 0, 0, kCodeShortCommand)};
    // The top two bits choose the mode (0x40 get, 0x80 set) and the low six the option: 0x85 is a
    // set of option 5, answered with option byte 0xC5.
    const uint8_t mode = p.data[1] & 0xC0;
    const uint8_t option = p.data[1] & 0x3F;
    const uint8_t index = p.data[2] & 0x1F;
    const uint8_t replyOption = mode == 0x40 ? option : static_cast<uint8_t>(option | 0xC0);
    // An injected entity error covers every option of its class and index unless its option is
    // given, and stays in force until the test changes the faults.
    if (const auto& fault = faults_.entityError;
        fault && fault->cls == cmd && fault->index == index && (!fault->option || *fault->option == option)) {
        // Checking the chunk flag limits the fault to one error per array write, sent in reply to
        // the last chunk, as answerSet does.
        if (mode == 0x80 && profile_.find({cmd, option, index}) &&
            profile_.find({cmd, option, index})->value.type == ValueType::Bytes && (p.data.back() & 0x80))
            return {}; // a non-final byte-array chunk is never answered
        return {error(cmd, replyOption, index, fault->code)};
    }
    if (mode == 0x40) return answerGet(p);
    if (mode == 0x80) return answerSet(p);
    // Modes 0x00 and 0xC0 are not requests; the raw option byte is echoed.
    return {error(cmd, p.data[1], index, kCodeInvalidOption)};
}

std::vector<Packet> HubEmulator::answerGet(const Packet& p) {
    const uint8_t cmd = p.data[0], option = p.data[1] & 0x3F, index = p.data[2] & 0x1F;
    EntityKey key{cmd, option, index};
    // A fourth byte selects a subindex entry; without it the plain entity is looked up.
    if (p.data.size() >= 4) key.subindex = p.data[3];
    const Entry* e = profile_.find(key);
    if (!e) return {error(cmd, option, index, lookupFailure(cmd, index))};
    // Errors to a get echo the plain option, without the 0xC0 bits that set replies carry.
    if (!(e->access & kGet)) return {error(cmd, option, index, kCodePermission)};

    const uint8_t a = profile_.moduleAddress;
    if (e->value.type != ValueType::Bytes) {
        Packet r(a, {cmd, option, index});
        // Numbers go out big-endian in the entity's width, after the echoed command, option and
        // index.
        appendBigEndian(r.data, e->value.number, e->value.width());
        return {r};
    }
    // Byte arrays go out in chunks of up to 24 bytes and a sequence byte (bit 7: more follow).
    std::vector<Packet> replies;
    const auto& bytes = e->value.bytes;
    size_t offset = 0;
    uint8_t sequence = 0;
    // 50 bytes give chunks of 24, 24 and 2 with sequence bytes 0x80, 0x81 and 0x02. An empty array
    // still sends one packet whose only payload is sequence byte 0x00. The sequence keeps seven
    // bits, so the 129th chunk reuses 0.
    do {
        size_t n = std::min(kArrayChunk, bytes.size() - offset);
        Packet r(a, {cmd, option, index});
        r.data.insert(r.data.end(), bytes.begin() + offset, bytes.begin() + offset + n);
        offset += n;
        r.data.push_back(static_cast<uint8_t>((sequence & 0x7F) | (offset < bytes.size() ? 0x80 : 0)));
        replies.push_back(std::move(r));
        ++sequence;
    } while (offset < bytes.size());
    return replies;
}

std::vector<Packet> HubEmulator::answerSet(const Packet& p) {
    const uint8_t cmd = p.data[0], option = p.data[1] & 0x3F, index = p.data[2] & 0x1F;
    const uint8_t replyOption = option | 0xC0;
    const Packet ok(profile_.moduleAddress, {cmd, replyOption, index});
    const EntityKey plain{cmd, option, index};
    Entry* e = profile_.find(plain);
    // answerUEI calls this only with at least three bytes, so the subtraction cannot underflow.
    const size_t valueLength = p.data.size() - 3;

    if (e && e->value.type == ValueType::Bytes) {
        if (!(e->access & kSet)) return {error(cmd, replyOption, index, kCodePermission)};
        if (valueLength == 0) return {error(cmd, replyOption, index, kCodeSize)};
        // As in answerGet, the last byte of each chunk is its sequence byte; the payload lies
        // between index 3 and it.
        const uint8_t seqByte = p.data.back();
        const uint8_t sequence = seqByte & 0x7F;
        ArrayWrite& w = arrayWrites_[plain];
        // Sequence 0 starts a new write and drops any partial one, so an aborted transfer can be
        // restarted.
        if (sequence == 0) w = ArrayWrite{};
        // An out-of-order chunk discards the partial write. Its error is sent only when that chunk
        // is final, since non-final chunks are never answered.
        if (sequence != w.nextSequence) {
            arrayWrites_.erase(plain);
            return (seqByte & 0x80) ? std::vector<Packet>{}
                                    : std::vector{error(cmd, replyOption, index, kCodeRange)};
        }
        w.bytes.insert(w.bytes.end(), p.data.begin() + 3, p.data.end() - 1);
        w.nextSequence = static_cast<uint8_t>(sequence + 1);
        if (seqByte & 0x80) return {}; // more chunks follow; only the last is answered
        // The stored array is replaced only when the final chunk arrives, so an unfinished write
        // leaves it intact.
        e->value.bytes = std::move(w.bytes);
        arrayWrites_.erase(plain);
        return {ok};
    }
    if (e && valueLength == e->value.width()) {
        // An entity of type None is a call and needs kCall rather than kSet; a zero-length value
        // leaves number unchanged.
        const uint8_t need = e->value.type == ValueType::None ? kCall : kSet;
        if (!(e->access & need)) return {error(cmd, replyOption, index, kCodePermission)};
        if (valueLength) e->value.number = readBigEndian(&p.data[3], valueLength);
        return {ok};
    }
    // In the subindex form, byte 3 names the subindex and the rest is its value: for a 2-byte
    // entry at subindex 2, [cls, 0x80 | opt, idx, 2, 0x01, 0x00] stores 256.
    if (valueLength >= 1) {
        if (Entry* s = profile_.find({cmd, option, index, p.data[3]})) {
            if (!(s->access & kSet)) return {error(cmd, replyOption, index, kCodePermission)};
            if (valueLength - 1 != s->value.width()) return {error(cmd, replyOption, index, kCodeSize)};
            if (valueLength > 1) s->value.number = readBigEndian(&p.data[4], valueLength - 1);
            return {ok};
        }
    }
    // A plain entity that exists but got the wrong length reports a size error, not a lookup
    // failure.
    if (e) return {error(cmd, replyOption, index, kCodeSize)};
    return {error(cmd, replyOption, index, lookupFailure(cmd, index))};
}

std::vector<Packet> HubEmulator::answerInfo(const Packet& p) {
    const uint8_t a = profile_.moduleAddress;
    const auto& d = p.data;
    // Info errors set bit 7 of the sub-command byte.
    if (d.size() < 2) return {Packet(a, {kCmdInfo, 0x80, kCodeShortCommand})};
    switch (d[1]) {
    case 1: { // has UEI: [0x49, 1, cmd, opt, idx, flags]
        if (d.size() != 6) break;
        const Entry* e = profile_.find({d[2], d[3], d[4]});
        // Falls back to subindex 0, so an entity defined only with subindexes still counts as
        // present.
        if (!e) e = profile_.find({d[2], d[3], d[4], 0});
        uint8_t code = e ? uint8_t(kCodeNone) : lookupFailure(d[2], d[4]);
        // Flag 0x40 asks about get access and 0x80 about set access, where a callable entity also
        // qualifies; other flags only check existence.
        if (e && d[5] == 0x40 && !(e->access & kGet)) code = kCodePermission;
        if (e && d[5] == 0x80 && !(e->access & (kSet | kCall))) code = kCodePermission;
        return {Packet(a, {kCmdInfo, 1, d[2], d[3], d[4], code})};
    }
    case 4: // class quantity
        if (d.size() != 3) break;
        return {Packet(a, {kCmdInfo, 4, d[2], profile_.classQuantity(d[2])})};
    case 5:
    case 6: { // subclass quantity, entity group
        if (d.size() != 4) break;
        // Pairs missing from the table answer 0, not an error.
        const auto& table = d[1] == 5 ? profile_.subClassQuantity : profile_.entityGroup;
        auto it = table.find({d[2], d[3]});
        return {Packet(a, {kCmdInfo, d[1], d[2], d[3], it == table.end() ? uint8_t(0) : it->second})};
    }
    default:
        break;
    }
    // Any wrong length or unknown sub-command ends here with kCodeParam.
    return {Packet(a, {kCmdInfo, static_cast<uint8_t>(d[1] | 0x80), kCodeParam})};
}

std::vector<Packet> HubEmulator::answerStore(const Packet& p) {
    const uint8_t a = profile_.moduleAddress;
    const auto& d = p.data;
    // Sub-commands 1 to 4 address a slot by store and slot in bytes 2 and 3; 6 to 8 address an
    // open handle in byte 2.
    if (d.size() < 3) return {Packet(a, {kCmdStore, 0x80, 0, kCodeShortCommand})};
    const uint8_t sub = d[1];
    // Slot errors echo store and slot, handle errors only the handle; both set bit 7 of the
    // sub-command.
    auto slotError = [&](uint8_t code) {
        return std::vector{Packet(
            a, {kCmdStore, static_cast<uint8_t>(sub | 0x80), d[2], d.size() > 3 ? d[3] : uint8_t(0), code})};
    };
    auto handleError = [&](uint8_t code) {
        return std::vector{Packet(a, {kCmdStore, static_cast<uint8_t>(sub | 0x80), d[2], code})};
    };
    if (sub >= 1 && sub <= 4) {
        if (d.size() != 4) return slotError(kCodeShortCommand);
        auto it = profile_.slots.find({d[2], d[3]});
        if (it == profile_.slots.end()) return slotError(kCodeRange);
        StoreSlot& slot = it->second;
        if (sub == 1 || sub == 2) {
            // Sub 1 reports capacity and sub 2 the bytes stored, as a big-endian 16-bit count: 300
            // gives 0x01, 0x2C.
            uint16_t n = sub == 1 ? slot.capacity : static_cast<uint16_t>(slot.data.size());
            return {Packet(
                a, {kCmdStore, sub, d[2], d[3], static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)})};
        }
        // Takes the lowest unused handle from 0 to 254; when all 255 are open, the request fails
        // with kCodeOverrun.
        uint8_t handle = 0;
        while (openSlots_.count(handle) && handle < 254)
            ++handle;
        if (openSlots_.count(handle)) return slotError(kCodeOverrun);
        // Opening for writing empties the slot at once; sub 3 opens it for reading from position
        // 0.
        if (sub == 4) slot.data.clear();
        openSlots_[handle] = OpenSlot{d[2], d[3], sub == 4, 0};
        return {Packet(a, {kCmdStore, sub, d[2], d[3], handle})};
    }
    // An unknown or closed handle gives kCodeParam.
    auto open = openSlots_.find(d[2]);
    if (open == openSlots_.end()) return handleError(kCodeParam);
    StoreSlot& slot = profile_.slots[{open->second.store, open->second.slot}];
    switch (sub) {
    case 6: { // read
        if (open->second.writing) return handleError(kCodePermission);
        // A slot opened for writing meanwhile may have been emptied under this handle's position.
        const size_t pos = std::min(open->second.position, slot.data.size());
        // Each read returns up to 25 bytes and advances the handle; past the end it returns an
        // empty chunk, not an error.
        const size_t n = std::min(kSlotChunk, slot.data.size() - pos);
        Packet r(a, {kCmdStore, 6, d[2]});
        r.data.insert(r.data.end(), slot.data.begin() + pos, slot.data.begin() + pos + n);
        open->second.position = pos + n;
        return {r};
    }
    case 7: { // write
        if (!open->second.writing) return handleError(kCodePermission);
        if (d.size() < 4) return handleError(kCodeShortCommand);
        // A write that would pass capacity is refused whole, and nothing is appended.
        if (slot.data.size() + d.size() - 3 > slot.capacity) return handleError(kCodeOverrun);
        // The reply carries an 8-bit wrapping sum of the written bytes: 0xF0 and 0x20 give 0x10.
        uint8_t sum = 0;
        for (size_t i = 3; i < d.size(); ++i)
            sum = static_cast<uint8_t>(sum + d[i]);
        // Data lands in the slot directly, so readers and profile() see it before the handle is
        // closed.
        slot.data.insert(slot.data.end(), d.begin() + 3, d.end());
        return {Packet(a, {kCmdStore, 7, d[2], sum})};
    }
    case 8: // close
        openSlots_.erase(open);
        return {Packet(a, {kCmdStore, 8, d[2], 0})};
    default:
        return handleError(kCodeParam);
    }
}

std::vector<Packet> HubEmulator::answerFactory(const Packet& p) {
    const uint8_t a = profile_.moduleAddress;
    const auto& d = p.data;
    if (d.size() < 2) return {Packet(a, {kCmdFactory, 0x80, kCodeShortCommand})};
    const uint8_t b = d[1];
    // Low nibble selects the block, 0x10 marks a write, 0x20 without 0x10 ends a transfer, and
    // 0x40 starts one: 0x53 is the first write to block 3.
    const uint8_t selector = b & 0x0F;
    if ((b & 0x30) == 0x20) { // end of transfer: [0x5E, 0x20, count high, count low]
        if (d.size() != 4) return {Packet(a, {kCmdFactory, 0x80, kCodeShortCommand})};
        // Count bytes 0x01, 0x04 mean 260. The count must match the bytes written, or the pending
        // write is discarded with kCodeSize.
        const size_t count = size_t(d[2]) << 8 | d[3];
        if (factoryWrite_) {
            if (count != factoryWrite_->size()) {
                factoryWrite_.reset();
                return {Packet(a, {kCmdFactory, 0x80, kCodeSize})};
            }
            // Only the end of a transfer commits a write; an end with no pending write just resets
            // the read position.
            profile_.factoryData[factorySelector_] = std::move(*factoryWrite_);
            factoryWrite_.reset();
        }
        factoryReadPosition_ = 0;
        return {Packet(a, {kCmdFactory, 0x00})};
    }
    if (b & 0x10) { // write, 0x40 in the first request of a transfer
        // A new buffer starts on flag 0x40, when no write is pending, or when the block changes,
        // so writes to two blocks never mix.
        if (b & 0x40 || !factoryWrite_ || factorySelector_ != selector) factoryWrite_.emplace();
        factorySelector_ = selector;
        factoryWrite_->insert(factoryWrite_->end(), d.begin() + 2, d.end());
        return {Packet(a, {kCmdFactory, selector})};
    }
    auto it = profile_.factoryData.find(selector);
    if (it == profile_.factoryData.end())
        return {Packet(a, {kCmdFactory, static_cast<uint8_t>(selector | 0x80), kCodeParam})};
    // Reads continue where the last one ended unless 0x40 is set or another block was used last.
    // Each returns up to 26 bytes, and an empty chunk once the block is exhausted.
    if (b & 0x40 || factorySelector_ != selector) factoryReadPosition_ = 0;
    factorySelector_ = selector;
    const auto& bytes = it->second;
    size_t pos = std::min(factoryReadPosition_, bytes.size());
    size_t n = std::min(kFactoryChunk, bytes.size() - pos);
    Packet r(a, {kCmdFactory, selector});
    r.data.insert(r.data.end(), bytes.begin() + pos, bytes.begin() + pos + n);
    factoryReadPosition_ = pos + n;
    return {r};
}

std::vector<Packet> HubEmulator::answerStream(const Packet& p) {
    const uint8_t a = profile_.moduleAddress;
    const auto& d = p.data;
    // [0x5D, 0x41, x] asks whether any stream is active; the last reply byte is 1 or 0.
    if (d.size() == 3 && d[1] == 0x41)
        return {Packet(a, {kCmdStream, 0x01, 0x00, uint8_t(streams_.empty() ? 0 : 1)})};
    // 0x81 adds and 0x82 removes the big-endian key in bytes 3 to 6. The reply sets bit 6, giving
    // 0xC1 or 0xC2, even when the key to remove is absent.
    if (d.size() == 7 && (d[1] == 0x81 || d[1] == 0x82)) {
        uint32_t key = readBigEndian(&d[3], 4);
        if (d[1] == 0x81)
            streams_.insert(key);
        else
            streams_.erase(key);
        return {Packet(a, {kCmdStream, static_cast<uint8_t>(d[1] | 0x40), 0x00})};
    }
    return {error(kCmdStream, d.size() > 1 ? d[1] : 0, 0, kCodeParam)};
}

// Keeps output_ sorted by due time. The strictly rising order_ places an item after every item
// with the same due time, so equal-time replies leave in the order queued.
void HubEmulator::queue(Clock::time_point due, std::vector<uint8_t> bytes) {
    Pending item{due, order_++, std::move(bytes)};
    auto pos = std::upper_bound(output_.begin(), output_.end(), item, [](const Pending& x, const Pending& y) {
        return x.due < y.due || (x.due == y.due && x.order < y.order);
    });
    output_.insert(pos, std::move(item));
}

std::vector<uint8_t> HubEmulator::takeOutput(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    // The next heartbeat is scheduled from now, not from the missed time, so a late call sends one
    // heartbeat. Silence still advances the schedule.
    if (heartbeatInterval_.count() > 0 && now >= nextHeartbeat_) {
        nextHeartbeat_ = now + heartbeatInterval_;
        if (!faults_.silent) {
            uint8_t x = heartbeatCounter_++;
            heartbeatsOutstanding_.insert(x);
            queue(now, Packet(profile_.moduleAddress, {0, x}).wire());
        }
    }
    std::vector<uint8_t> out;
    // output_ is sorted, so the scan stops at the first item not yet due; everything before it is
    // sent and removed.
    auto it = output_.begin();
    for (; it != output_.end() && it->due <= now; ++it)
        out.insert(out.end(), it->bytes.begin(), it->bytes.end());
    output_.erase(output_.begin(), it);
    return out;
}

std::optional<HubEmulator::Clock::time_point> HubEmulator::nextDue() const {
    std::lock_guard lock(mutex_);
    std::optional<Clock::time_point> due;
    if (!output_.empty()) due = output_.front().due;
    // Returns the earlier of the first queued item and the next heartbeat, or nullopt when nothing
    // is queued and heartbeats are off.
    if (heartbeatInterval_.count() > 0 && (!due || nextHeartbeat_ < *due)) due = nextHeartbeat_;
    return due;
}

bool HubEmulator::takeDisconnect() {
    std::lock_guard lock(mutex_);
    // Reports a pending disconnect once and clears it.
    return std::exchange(disconnectPending_, false);
}

// Drops only per-connection state. The profile, received log, counters, outstanding heartbeats,
// streams and faults carry over to the next connection.
void HubEmulator::resetConnection() {
    std::lock_guard lock(mutex_);
    framer_.reset();
    output_.clear();
    arrayWrites_.clear();
    openSlots_.clear();
    factoryWrite_.reset();
    factoryReadPosition_ = 0;
    disconnectPending_ = false;
}

void HubEmulator::setWakeup(std::function<void()> wakeup) {
    std::lock_guard lock(mutex_);
    wakeup_ = std::move(wakeup);
}

void HubEmulator::wake() {
    std::lock_guard lock(mutex_);
    // The callback runs with mutex_ held.
    if (wakeup_) wakeup_();
}

Faults HubEmulator::faults() const {
    std::lock_guard lock(mutex_);
    return faults_;
}

// Replaces every fault at once: to change one, a test copies faults(), edits it and sets it back.
void HubEmulator::setFaults(Faults faults) {
    {
        std::lock_guard lock(mutex_);
        faults_ = std::move(faults);
    }
    wake();
}

// Raw bytes bypass framing and faults and are due at once.
void HubEmulator::injectBytes(std::vector<uint8_t> bytes) {
    {
        std::lock_guard lock(mutex_);
        queue(Clock::now(), std::move(bytes));
    }
    wake();
}

// Marks x outstanding, so the host's answer x + 2 counts in heartbeatAnswersOk.
void HubEmulator::sendHeartbeat(uint8_t x) {
    {
        std::lock_guard lock(mutex_);
        heartbeatsOutstanding_.insert(x);
        queue(Clock::now(), Packet(profile_.moduleAddress, {0, x}).wire());
    }
    wake();
}

// The first automatic heartbeat comes one interval after this call; a zero or negative interval
// turns them off.
void HubEmulator::setHeartbeatInterval(std::chrono::milliseconds interval) {
    {
        std::lock_guard lock(mutex_);
        heartbeatInterval_ = interval;
        nextHeartbeat_ = Clock::now() + interval;
    }
    wake();
}

HubProfile HubEmulator::profile() const {
    std::lock_guard lock(mutex_);
    return profile_;
}

uint8_t HubEmulator::moduleAddress() const {
    std::lock_guard lock(mutex_);
    return profile_.moduleAddress;
}

std::optional<Value> HubEmulator::value(uint8_t cls, uint8_t option, uint8_t index, uint16_t subindex) const {
    std::lock_guard lock(mutex_);
    return profile_.value(cls, option, index, subindex);
}

void HubEmulator::setValue(EntityKey key, Value value, uint8_t access) {
    std::lock_guard lock(mutex_);
    profile_.define(key, std::move(value), access);
}

// An empty handler removes the override and restores the built-in answer.
void HubEmulator::setCommandHandler(uint8_t command, CommandHandler handler) {
    std::lock_guard lock(mutex_);
    if (handler)
        handlers_[command] = std::move(handler);
    else
        handlers_.erase(command);
}

std::vector<Packet> HubEmulator::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

size_t HubEmulator::pingCount() const {
    std::lock_guard lock(mutex_);
    return pings_;
}

std::optional<bool> HubEmulator::route() const {
    std::lock_guard lock(mutex_);
    return route_;
}

size_t HubEmulator::heartbeatAnswersOk() const {
    std::lock_guard lock(mutex_);
    return heartbeatOk_;
}

size_t HubEmulator::heartbeatAnswersBad() const {
    std::lock_guard lock(mutex_);
    return heartbeatBad_;
}

size_t HubEmulator::discardedBytes() const {
    std::lock_guard lock(mutex_);
    return framer_.discarded();
}

std::set<uint32_t> HubEmulator::activeStreams() const {
    std::lock_guard lock(mutex_);
    return streams_;
}

} // namespace hubemu
