#pragma once
// Byte-array write pooling. A multi-packet byte-array write arrives as chunks of 28 data bytes whose
// last data byte holds the sequence number (bits 0 to 6) and a continue bit (bit 7); the final chunk
// has the continue bit clear. The broker keeps the chunks of each writer (a client, and the user of the
// client that writes: several threads may share one client) in a pool of its own and passes them to
// the device back to back once the final chunk is in, so no other request, nor another writer's
// chunk, can fall between them, and queues the client for exactly one answer (to the final chunk).
//
// Used by the broker actor only.

#include "packet/oPacket.h"

#include <czmq.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// Packets (of any client) that an unfinished pool outlives.
constexpr int oPACKETPOOL_LIFE = 2000;

struct oPacketPoolList; // opaque

oPacketPoolList* oPacketPoolList_Create();
// Destroys every pool and the list; nulls the pointer.
void oPacketPoolList_Destroy(oPacketPoolList** pools);
// Number of pools (writes in progress).
size_t oPacketPoolList_Count(const oPacketPoolList* pools);
// Chunks pooled so far for that writer; 0 without a pool.
size_t oPacketPoolList_PooledChunks(const oPacketPoolList* pools, zframe_t* identity, uint64_t user);

// Offers a packet that the client's user (0 when the client names none) sent to the pools; true when
// the pool took it (nothing else is to be done with it). When the packet completes that writer's write,
// its chunks are moved to *complete in order (the caller passes them to the device back to back and
// queues the client for one answer, to the last); otherwise *complete is left empty.
//  - Store-slot and factory-data packets (commands 4 and 0x5E) are never taken.
//  - Every other packet ages every pool by one; a pool whose life is used up is dropped.
//  - A first chunk (sequence 0, continue bit set) opens the writer's pool, replacing a stale one of the
//    same writer. A one-chunk write (sequence 0, final) is not taken; it also ends a stale pool of the
//    same writer and entity.
//  - A packet for another entity than the pool's write is not part of it and is not taken.
//  - A chunk out of sequence is taken and dropped: the write is broken and gets no answer.
bool oPacketPool_HandleSetUEIBytes(oPacketPoolList* pools, zframe_t* identity, uint64_t user,
                                   const oPacket* packet, std::vector<oPacket>* complete);
