#pragma once
// The device side of the packet protocol for one emulated hub. It takes the host's bytes in any
// chunking and hands back the bytes the hub sends, each falling due at its time (reply delays,
// late replies, heartbeats). It owns no transport: StreamRunner serves it over a file descriptor
// (socketpair, pipe, TCP socket); a faked USB device can call receive()/takeOutput() from its bulk
// endpoints. All members are thread safe.

#include "hub_emulator/HubFaults.h"
#include "hub_emulator/HubPacket.h"
#include "hub_emulator/HubProfile.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace hubemu {

// Result codes a device reports in error replies (the link library's numbering).
enum DeviceCode : uint8_t {
    kCodeNone = 0,
    kCodeParam = 2,
    kCodeSize = 14,
    kCodeOverrun = 15,
    kCodePermission = 12,
    kCodeRange = 13,
    kCodeIndexRange = 26,
    kCodeShortCommand = 27,
    kCodeInvalidEntity = 28,
    kCodeInvalidOption = 29,
};

class HubEmulator {
public:
    using Clock = std::chrono::steady_clock;
    // A handler answers one request of its command with the packets to send (possibly none).
    // It runs under the emulator's lock: it may change the profile but must not call the emulator.
    using CommandHandler = std::function<std::vector<Packet>(HubProfile&, const Packet&)>;

    explicit HubEmulator(HubProfile profile);

    // Transport side.
    void receive(const uint8_t* bytes, size_t count, Clock::time_point now = Clock::now());
    // Every byte due by `now`, in order (heartbeats fall due here too).
    std::vector<uint8_t> takeOutput(Clock::time_point now = Clock::now());
    // When the next output falls due; nullopt when nothing is pending and no heartbeat runs.
    std::optional<Clock::time_point> nextDue() const;
    // True once after a disconnect fault fired: the transport drops the connection now.
    bool takeDisconnect();
    // A new connection: forget partial packets, transfers in progress and held output.
    void resetConnection();
    // Runners install a wake-up so that output queued from another thread goes out at once.
    void setWakeup(std::function<void()> wakeup);

    // Faults.
    Faults faults() const;
    void setFaults(Faults faults);
    void clearFaults() { setFaults(Faults{}); }
    template <class Change> void changeFaults(Change change) {
        {
            std::lock_guard lock(mutex_);
            change(faults_);
        }
        wake();
    }

    // Traffic the hub starts itself; goes out now, after anything already due.
    void injectBytes(std::vector<uint8_t> bytes);
    void injectPacket(const Packet& packet) { injectBytes(packet.wire()); }
    void sendHeartbeat(uint8_t x);
    // Periodic heartbeats A 02 00 X with X counting up; 0 switches them off.
    void setHeartbeatInterval(std::chrono::milliseconds interval);

    // The value table.
    HubProfile profile() const;
    uint8_t moduleAddress() const;
    std::optional<Value> value(uint8_t cls, uint8_t option, uint8_t index = 0,
                               uint16_t subindex = kNoSubindex) const;
    void setValue(EntityKey key, Value value, uint8_t access = kGetSet);
    void setCommandHandler(uint8_t command, CommandHandler handler);

    // What the host did.
    std::vector<Packet> received() const; // every complete packet, in order
    size_t pingCount() const;
    std::optional<bool> route() const; // last route on/off, none before the first
    size_t heartbeatAnswersOk() const;
    size_t heartbeatAnswersBad() const;
    size_t discardedBytes() const; // bytes that started no packet
    std::set<uint32_t> activeStreams() const;

private:
    struct Pending {
        Clock::time_point due;
        uint64_t order;
        std::vector<uint8_t> bytes;
    };
    struct ArrayWrite {
        std::vector<uint8_t> bytes;
        uint8_t nextSequence = 0;
    };
    struct OpenSlot {
        uint8_t store = 0, slot = 0;
        bool writing = false;
        size_t position = 0;
    };

    void handle(const Packet& p, Clock::time_point now);
    std::vector<Packet> answer(const Packet& p);
    std::vector<Packet> answerUEI(const Packet& p);
    std::vector<Packet> answerGet(const Packet& p);
    std::vector<Packet> answerSet(const Packet& p);
    std::vector<Packet> answerInfo(const Packet& p);
    std::vector<Packet> answerStore(const Packet& p);
    std::vector<Packet> answerFactory(const Packet& p);
    std::vector<Packet> answerStream(const Packet& p);
    uint8_t lookupFailure(uint8_t cls, uint8_t index) const;
    Packet error(uint8_t cmd, uint8_t optionByte, uint8_t index, uint8_t code) const;
    void queue(Clock::time_point due, std::vector<uint8_t> bytes);
    void wake();

    mutable std::mutex mutex_;
    HubProfile profile_;
    Faults faults_;
    Framer framer_;
    std::vector<Pending> output_;
    uint64_t order_ = 0;
    bool disconnectPending_ = false;
    std::function<void()> wakeup_;
    std::map<uint8_t, CommandHandler> handlers_;

    std::chrono::milliseconds heartbeatInterval_{0};
    Clock::time_point nextHeartbeat_{};
    uint8_t heartbeatCounter_ = 0;
    std::multiset<uint8_t> heartbeatsOutstanding_;
    size_t heartbeatOk_ = 0, heartbeatBad_ = 0;

    std::vector<Packet> received_;
    size_t pings_ = 0;
    std::optional<bool> route_;
    std::map<EntityKey, ArrayWrite> arrayWrites_;
    std::map<uint8_t, OpenSlot> openSlots_;
    uint8_t factorySelector_ = 0;
    size_t factoryReadPosition_ = 0;
    std::optional<std::vector<uint8_t>> factoryWrite_;
    std::set<uint32_t> streams_;
};

} // namespace hubemu
