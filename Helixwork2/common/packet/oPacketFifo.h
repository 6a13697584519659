#pragma once
// Packet FIFOs: first-in first-out queues of packet copies that carry packets between a link's reader and
// writer threads and the threads that use the link. A FIFO is named by an identifier from a process-wide
// registry (0 = none, never reused); every call takes the identifier, so a FIFO that has been destroyed is
// simply not found. Any number of threads may put, get and await on one FIFO.
//
// Packets go in and come out by copy: the caller keeps what it puts, and owns (and frees with
// oPacket_Destroy) every packet a get or await returns.
//
// A packet may carry a tag, a number of the putter's that comes out with it (0 when it was put without
// one): a link's outgoing FIFO tells by it for whom each packet goes out.

#include "packet/oPacket.h"
#include "support/oErr.h"

#include <cstdint>

// Chooses packets for the filtered calls: true selects the packet. Filters run under the FIFO's lock,
// also on the thread of a put that looks for a waiter to wake, and must not call FIFO operations.
using oPacketFifoFilter = bool (*)(const oPacket* packet, void* reference);

// Accepts every packet.
bool drainAll(const oPacket* packet, void* reference);

// A FIFO keeps at most this many packets; a put into a full FIFO drops the oldest one.
constexpr int64_t oPACKETFIFO_CAPACITY = 1000;

// Identifier of a new empty FIFO, 0 when memory is exhausted.
uint64_t oPacketFifo_Create();
// Removes the FIFO, frees its packets and wakes every waiter (they return null); nulls the identifier.
// oErrParam for a null pointer, oErrNotFound for an identifier that names no FIFO.
oErr oPacketFifo_Destroy(uint64_t* identifier);
// Whether the FIFO is there: created and not (being) destroyed.
bool oPacketFifo_Exists(uint64_t identifier);
// Number of queued packets; 0 for an unknown FIFO.
int64_t oPacketFifo_GetLength(uint64_t identifier);

// The oldest packet, removed; null when the FIFO is unknown or empty.
oPacket* oPacketFifo_Get(uint64_t identifier);
// As oPacketFifo_Get, waiting up to timeoutMs for a packet to arrive.
oPacket* oPacketFifo_Await(uint64_t identifier, uint32_t timeoutMs);
// The oldest packet the filter accepts, removed; null when none does.
oPacket* oPacketFifo_GetFirst(uint64_t identifier, oPacketFifoFilter filter, void* reference);
// As oPacketFifo_GetFirst, waiting up to timeoutMs for an accepted packet; packets the filter refuses stay
// queued for others.
oPacket* oPacketFifo_AwaitFirst(uint64_t identifier, oPacketFifoFilter filter, void* reference,
                                uint32_t timeoutMs);
// Removes and frees every queued packet the filter accepts, keeping the order of the others; returns how
// many were removed.
uint32_t oPacketFifo_DrainPackets(uint64_t identifier, oPacketFifoFilter filter, void* reference);
// As oPacketFifo_DrainPackets, removing the packets put with that tag.
uint32_t oPacketFifo_DrainTagged(uint64_t identifier, uint64_t tag);

// Queues a copy of the packet and wakes the longest waiting caller whose filter accepts it (none when no
// sleeping caller would take it). oErrParam for an unknown FIFO or an invalid packet,
// oErrResource when no memory is left, oErrCancel while the FIFO is being destroyed.
oErr oPacketFifo_Put(uint64_t identifier, const oPacket* packet);
// As oPacketFifo_Put, with a tag.
oErr oPacketFifo_PutTagged(uint64_t identifier, const oPacket* packet, uint64_t tag);
// As oPacketFifo_Get and oPacketFifo_AwaitFirst, giving the packet's tag too (tag may be null).
oPacket* oPacketFifo_GetTagged(uint64_t identifier, uint64_t* tag);
oPacket* oPacketFifo_AwaitFirstTagged(uint64_t identifier, oPacketFifoFilter filter, void* reference,
                                      uint32_t timeoutMs, uint64_t* tag);

// Lets a thread that waits on descriptors (a poll loop) wait for this FIFO too: from now on every put
// that queues a packet (rather than handing it to a sleeping caller), and the FIFO's destruction, add 1
// to the counter of the eventfd watchFd. The FIFO writes to a duplicate of its own, so the caller may
// close watchFd whenever it likes. One watch per FIFO, replacing the one before; -1 ends it. oErrParam
// for an unknown FIFO, oErrResource when the descriptor cannot be duplicated.
oErr oPacketFifo_Watch(uint64_t identifier, int watchFd);
