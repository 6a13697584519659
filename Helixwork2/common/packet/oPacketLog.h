#pragma once
// The packet log: a byte ring in which a link records the packets it sends and receives. Each record is
// [tag][length][bytes]; when the ring is full the oldest records make room for the new one. Writers are
// serialised by the owning link.

#include "support/oErr.h"

#include <cstdint>

// Tags the link engine writes; the bytes are the packet's wire form.
constexpr uint8_t oPACKETLOG_TAG_SENT = 1;
constexpr uint8_t oPACKETLOG_TAG_RECEIVED = 2;

struct oPacketLog {
    uint8_t* buffer;
    uint32_t size;  // bytes in the ring; at most size - 1 are ever in use
    uint32_t read;  // start of the oldest record
    uint32_t write; // where the next record goes
};

// An empty log with a ring of size bytes; null for a size below 3 or when memory is exhausted.
oPacketLog* oPacketLog_Create(uint32_t size);
// Appends one record, dropping the oldest records while it does not fit. oErrOverrun when it cannot fit
// even into the empty ring; oErrParam for a null log, null bytes with a non-zero length, or a length
// above 255 (the record's length byte cannot hold it).
oErr oPacketLog_Put(oPacketLog* log, uint8_t tag, uint32_t length, const uint8_t* bytes);
// Takes the oldest record. On entry *length is the capacity of buffer; on return it is the record's length.
// oErrNotFound when the log is empty; oErrOverrun (record kept) when the record is longer than the capacity.
oErr oPacketLog_Get(oPacketLog* log, uint8_t* tag, uint32_t* length, uint8_t* buffer);
// Frees the log and nulls the caller's pointer; a null log is fine.
oErr oPacketLog_Destroy(oPacketLog** log);
