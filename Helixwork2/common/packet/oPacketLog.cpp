/*
 * Keeps [tag][length][bytes] records in a byte ring between two indices: read marks the start of
 * the oldest record and write the next free byte. Put makes room by moving read past whole records
 * before it appends, so read always lands on a record start. Get copies the oldest record out and
 * moves read the same way.
 */
#include "packet/oPacketLog.h"

#include <new>

namespace {

constexpr uint32_t kRecordHeader = 2; // tag and length bytes

uint32_t used(const oPacketLog& log) {
    // Adding size keeps the subtraction from going below zero after the write index wraps: size
    // 10, read 8, write 2 gives (2 + 10 - 8) % 10 = 4 bytes in use.
    return (log.write + log.size - log.read) % log.size;
}

uint8_t byteAt(const oPacketLog& log, uint32_t offset) {
    return log.buffer[(log.read + offset) % log.size];
}

void dropOldest(oPacketLog& log) {
    // Needs a non-empty ring, because the oldest record's length byte sits one past read.
    const uint32_t length = byteAt(log, 1);
    log.read = (log.read + kRecordHeader + length) % log.size;
}

void append(oPacketLog& log, uint8_t byte) {
    log.buffer[log.write] = byte;
    log.write = (log.write + 1) % log.size;
}

} // namespace

oPacketLog* oPacketLog_Create(uint32_t size) {
    if (size <= kRecordHeader) return nullptr;
    auto* log = new (std::nothrow) oPacketLog{nullptr, size, 0, 0};
    if (log == nullptr) return nullptr;
    log->buffer = new (std::nothrow) uint8_t[size];
    if (log->buffer == nullptr) {
        delete log;
        return nullptr;
    }
    return log;
}

oErr oPacketLog_Put(oPacketLog* log, uint8_t tag, uint32_t length, const uint8_t* bytes) {
    if (log == nullptr || log->buffer == nullptr || (bytes == nullptr && length != 0) || length > 0xFF) {
        return oErrParam;
    }
    const uint64_t record = uint64_t{length} + kRecordHeader;
    // One byte always stays free: equal indices mean an empty ring.
    if (record >= log->size) return oErrOverrun;
    // Free space must exceed the record so that one byte stays unused. Since record < size, the
    // loop stops before the ring is empty. Example: size 10, 6 used, record 4 leaves 4 free, which
    // is not enough, so the oldest record is dropped.
    while (log->size - used(*log) <= record)
        dropOldest(*log);
    append(*log, tag);
    append(*log, static_cast<uint8_t>(length));
    for (uint32_t i = 0; i < length; ++i)
        append(*log, bytes[i]);
    return oErrNone;
}

oErr oPacketLog_Get(oPacketLog* log, uint8_t* tag, uint32_t* length, uint8_t* buffer) {
    if (log == nullptr || log->buffer == nullptr || tag == nullptr || length == nullptr) return oErrParam;
    if (log->read == log->write) return oErrNotFound;
    *tag = byteAt(*log, 0);
    const uint32_t capacity = *length;
    const uint32_t recordLength = byteAt(*log, 1);
    *length = recordLength;
    // *length already holds the record's length, so the caller can retry with a buffer that large.
    if (recordLength > capacity) return oErrOverrun;
    if (recordLength != 0 && buffer == nullptr) return oErrParam;
    for (uint32_t i = 0; i < recordLength; ++i)
        buffer[i] = byteAt(*log, kRecordHeader + i);
    dropOldest(*log);
    return oErrNone;
}

oErr oPacketLog_Destroy(oPacketLog** log) {
    if (log == nullptr || *log == nullptr) return oErrNone;
    delete[](*log)->buffer;
    delete *log;
    *log = nullptr;
    return oErrNone;
}
