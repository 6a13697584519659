/*
 * Gathers the chunks of multi-packet byte-array writes into pools, one per writer (an identity
 * frame plus a user number), and hands a finished write's chunks back to the caller in order.
 * Every packet passes through oPacketPool_HandleSetUEIBytes, which ages all pools, looks up the
 * writer's pool and then opens, extends, completes, drops or declines. Each pool owns a copy of
 * the writer's identity frame, destroyed with the pool when it is erased from the list.
 */
#include "broker/oPacketPool.h"

#include "broker/oBrokerPacket.h"

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

namespace {

// One writer's unfinished write: lastSequence is the sequence number of the last chunk taken (0
// after the first chunk), and life falls by one at each aging pass.
struct PacketPool {
    zframe_t* identity = nullptr;
    uint64_t user = 0;
    std::vector<oPacket> packets;
    uint8_t lastSequence = 0;
    int life = oPACKETPOOL_LIFE;

    ~PacketPool() { zframe_destroy(&identity); }
};

// Callers make sure the packet has at least one data byte.
uint8_t sequenceByte(const oPacket* packet) {
    return packet->data[packet->length - 1];
}

// The pool's write and the packet address the same entity with the same option.
bool sameWrite(const PacketPool& pool, const oPacket* packet) {
    // Compares the command, option and entity bytes; the pool's first packet is always a full
    // 28-byte chunk, so reading its first three bytes stays in range.
    const oPacket& first = pool.packets.front();
    return packet->address == first.address && packet->length >= 3 && packet->data[0] == first.data[0] &&
           packet->data[1] == first.data[1] && packet->data[2] == first.data[2];
}

} // namespace

struct oPacketPoolList {
    std::vector<std::unique_ptr<PacketPool>> pools;

    // A writer is matched on both the user number and the identity frame's bytes (zframe_eq).
    std::vector<std::unique_ptr<PacketPool>>::iterator find(zframe_t* identity, uint64_t user) {
        return std::find_if(pools.begin(), pools.end(), [identity, user](const auto& pool) {
            return pool->user == user && zframe_eq(pool->identity, identity);
        });
    }
};

oPacketPoolList* oPacketPoolList_Create() {
    return new (std::nothrow) oPacketPoolList;
}

void oPacketPoolList_Destroy(oPacketPoolList** pools) {
    if (!pools) return;
    delete *pools;
    *pools = nullptr;
}

size_t oPacketPoolList_Count(const oPacketPoolList* pools) {
    return pools ? pools->pools.size() : 0;
}

size_t oPacketPoolList_PooledChunks(const oPacketPoolList* pools, zframe_t* identity, uint64_t user) {
    if (!pools || !identity) return 0;
    // The const_cast only reaches find, which does not change the list.
    auto* list = const_cast<oPacketPoolList*>(pools);
    auto it = list->find(identity, user);
    return it == list->pools.end() ? 0 : (*it)->packets.size();
}

bool oPacketPool_HandleSetUEIBytes(oPacketPoolList* pools, zframe_t* identity, uint64_t user,
                                   const oPacket* packet, std::vector<oPacket>* complete) {
    if (complete) complete->clear();
    if (!pools || !identity || !complete || !oVALIDPACKET(packet) || packet->length == 0) return false;
    const uint8_t command = packet->data[0];
    if (command == oBROKER_CMD_STORE || command == oBROKER_CMD_FACTORY) return false;

    // Age every pool; one that was already at the end of its life goes.
    std::erase_if(pools->pools, [](auto& pool) { return pool->life-- <= 0; });

    // A first chunk has 28 data bytes and a last byte of exactly 0x80 (sequence 0, continue bit
    // set).
    const bool firstChunk = oBroker_IsNonFinalChunk(packet) && (sequenceByte(packet) & 0x7F) == 0;
    // A pool opened with life 2000 is erased by the 2001st aging pass after it, as the pass that
    // finds life at 0 removes it.
    auto it = pools->find(identity, user);
    if (it != pools->pools.end()) {
        PacketPool& pool = **it;
        const uint8_t sequence = sequenceByte(packet) & 0x7F;
        const bool more = (sequenceByte(packet) & 0x80) != 0;
        // After this erase, `it` and `pool` are no longer valid; control falls through and opens a
        // fresh pool for the first chunk.
        if (firstChunk) {
            // A new write from the writer: whatever was left of its older one is stale.
            pools->pools.erase(it);
        } else if (!sameWrite(pool, packet)) {
            return false;
        } else if (sequence == 0) {
            // A one-chunk write of the same entity: it ends the stale pool and takes its usual way.
            pools->pools.erase(it);
            return false;
        } else if (sequence != static_cast<uint8_t>(pool.lastSequence + 1)) {
            // The pool is kept and is removed only by aging or by a later first chunk from the
            // same writer.
            return true; // out of sequence: dropped, the write stays unanswered
        } else {
            try {
                pool.packets.push_back(*packet);
            } catch (const std::bad_alloc&) {
                pools->pools.erase(it);
                return true;
            }
            if (more) {
                ++pool.lastSequence;
                return true;
            }
            // The swap moves the chunks out without copying; the pool's now-empty vector goes with
            // it on erase.
            complete->swap(pool.packets);
            pools->pools.erase(it);
            return true;
        }
    }
    // With no pool of its own, only a first chunk is taken: final chunks and plain packets take
    // their usual way.
    if (!firstChunk) return false;

    auto pool = std::unique_ptr<PacketPool>(new (std::nothrow) PacketPool);
    if (!pool) return false;
    pool->identity = zframe_dup(identity);
    pool->user = user;
    try {
        pool->packets.push_back(*packet);
        pools->pools.push_back(std::move(pool));
    } catch (const std::bad_alloc&) {
        // The local unique_ptr still owns the pool here, so it and its identity copy are freed.
        return false;
    }
    return true;
}
