/*
 * Implements the stream operations on top of the transport callbacks held in an oStream. Every
 * read path (Read, Flush, ReadRecord and the text readers built on it) pulls bytes through
 * nextByte, which empties the push-back ring before it calls get. When get reports oErrNotReady
 * part-way, Read and ReadRecord give every byte they took back to the ring, so a later call sees
 * the same input again. Writes go through oStream_Write, which chooses between the block write and
 * byte-wise put; the record and text writers add a delimiter on top of it.
 */
#include "stream/oStream.h"

#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <new>
#include <poll.h>
#include <vector>

namespace {

constexpr uint32_t kRingStep = 512;

// Appends to the push-back ring, growing it by one step whenever it is one byte short of full.
bool pushBack(oStream& s, uint8_t byte) {
    // The null test comes first, so a fresh stream with capacity 0 never evaluates 0 - 1, which
    // would wrap to 4294967295; its first push makes a 512-byte ring. Growth starts at capacity -
    // 1: for example, 511 queued bytes in a 512-byte ring grow it to 1024.
    if (s.ring == nullptr || s.ringCount >= s.ringCapacity - 1) {
        const uint32_t capacity = s.ringCapacity + kRingStep;
        auto* grown = static_cast<uint8_t*>(std::malloc(capacity));
        // On allocation failure the old ring is left as it was and the byte is not stored.
        if (grown == nullptr) return false;
        // Copies the queued bytes oldest first to index 0, which unwraps them. With ringRead 500
        // in a 512-byte ring, the byte at 500 moves to 0 and the wrapped bytes follow it, which is
        // why read and write restart at 0 and ringCount.
        for (uint32_t i = 0; i < s.ringCount; ++i)
            grown[i] = s.ring[(s.ringRead + i) % s.ringCapacity];
        std::free(s.ring);
        s.ring = grown;
        s.ringCapacity = capacity;
        s.ringRead = 0;
        s.ringWrite = s.ringCount;
    }
    s.ring[s.ringWrite] = byte;
    s.ringWrite = (s.ringWrite + 1) % s.ringCapacity;
    s.ringCount++;
    return true;
}

void pushBack(oStream& s, const std::vector<uint8_t>& bytes) {
    // Losing pushed-back bytes would tear a packet apart; a failed push here only happens without memory.
    for (uint8_t b : bytes) {
        if (!pushBack(s, b)) return;
    }
}

// The next byte: from the push-back ring while it holds any, else from the transport.
oErr nextByte(oStream& s, uint8_t* byte) {
    if (s.ringCount > 0) {
        *byte = s.ring[s.ringRead];
        s.ringRead = (s.ringRead + 1) % s.ringCapacity;
        s.ringCount--;
        return oErrNone;
    }
    return s.get(byte, s.reference);
}

} // namespace

oStream* oStream_Create(oStreamGetFn get, oStreamPutFn put, oStreamWriteFn write, oStreamDeleteFn del,
                        void* reference) {
    // The ring starts empty and unallocated. wait, wakeFd, writeBuffered, writeUser and answerFor
    // keep their member defaults until they are set on the returned stream.
    auto* stream =
        new (std::nothrow) oStream{get, put, write, del, reference, nullptr, 0, 0, 0, 0, oSTREAM_CHECK};
    return stream;
}

oErr oStream_Wait(oStream* stream, int wakeFd, uint32_t timeoutMs) {
    if (!oVALIDSTREAM(stream)) return oErrParam;
    // Pushed-back bytes can be delivered without the transport, so there is nothing to sleep for.
    if (stream->ringCount > 0) return oErrNone;
    if (stream->wait == nullptr) return oErrUnimplemented;
    return stream->wait(stream->reference, wakeFd, timeoutMs);
}

oErr oStream_PollDescriptor(int fd, int wakeFd, uint32_t timeoutMs) {
    pollfd watched[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    // A negative wakeFd leaves only fd in the poll set.
    const nfds_t count = wakeFd >= 0 ? 2 : 1;
    const int ready = poll(watched, count, static_cast<int>(timeoutMs));
    // An interrupted poll reports oErrNone, so the caller tries a get rather than treating the
    // signal as an error.
    if (ready < 0) return errno == EINTR ? oErrNone : oErrIO;
    if (ready == 0) return oErrNotReady;
    // A closed or failed descriptor is "ready" too: the next get reports what became of it.
    if (watched[0].revents != 0) return oErrNone;
    // Only the wake descriptor is ready here; the caller drains it.
    return oErrCancel;
}

oErr oStream_Destroy(oStream** stream) {
    if (stream == nullptr) return oErrParam;
    oStream* s = *stream;
    *stream = nullptr;
    if (!oVALIDSTREAM(s)) return oErrParam;
    const oErr result = s->del != nullptr ? s->del(s->reference) : oErrNone;
    std::free(s->ring);
    s->check = 0;
    delete s;
    return result;
}

oErr oStream_Read(oStream* stream, uint8_t* buffer, uint32_t n) {
    if (!oVALIDSTREAM(stream) || buffer == nullptr) return oErrParam;
    if (stream->get == nullptr) return oErrMode;
    std::vector<uint8_t> read;
    try {
        // Reserving n before the loop turns an allocation failure into oErrResource before any
        // byte is taken from the stream, so nothing has to be pushed back.
        read.reserve(n);
    } catch (const std::bad_alloc&) {
        return oErrResource;
    }
    oErr result = oErrNone;
    while (read.size() < n) {
        uint8_t byte = 0;
        result = nextByte(*stream, &byte);
        if (result != oErrNone) break;
        read.push_back(byte);
    }
    // Any other error drops the bytes read so far: they are neither delivered nor pushed back.
    if (result == oErrNone || result == oErrEOF) {
        if (!read.empty()) std::memcpy(buffer, read.data(), read.size());
    } else if (result == oErrNotReady) {
        // The ring is empty here, because get is only reached once nextByte has drained it, so
        // appending the bytes restores them in their original order.
        pushBack(*stream, read);
    }
    return result;
}

oErr oStream_Write(oStream* stream, const uint8_t* data, uint32_t n) {
    if (!oVALIDSTREAM(stream) || data == nullptr) return oErrParam;
    if (stream->write == nullptr && stream->put == nullptr) return oErrMode;
    // With both operations set, 5 bytes make one write call and 1 byte makes one put call. n of 0
    // with both set calls neither and returns oErrNone.
    if (stream->write != nullptr && (n > 1 || stream->put == nullptr)) {
        return stream->write(data, n, stream->reference, stream);
    }
    for (uint32_t i = 0; i < n; ++i) {
        const oErr result = stream->put(data[i], stream->reference);
        if (result != oErrNone) return result;
    }
    return oErrNone;
}

oErr oStream_Flush(oStream* source, oStream* destination) {
    if (!oVALIDSTREAM(source) || !oVALIDSTREAM(destination)) return oErrParam;
    if (source->get == nullptr || destination->put == nullptr) return oErrMode;
    for (;;) {
        uint8_t byte = 0;
        const oErr got = nextByte(*source, &byte);
        // The end of the source counts as success for a flush. oErrNotReady is returned as is, so
        // the copy stops as soon as the source runs dry.
        if (got == oErrEOF) return oErrNone;
        if (got != oErrNone) return got;
        const oErr put = destination->put(byte, destination->reference);
        if (put != oErrNone) return put;
    }
}

oErr oStream_ReadRecord(oStream* stream, uint8_t* buffer, uint32_t* count, uint32_t capacity,
                        const uint8_t* delimiter, uint32_t delimiterLength) {
    if (!oVALIDSTREAM(stream) || buffer == nullptr || delimiter == nullptr || delimiterLength == 0) {
        return oErrParam;
    }
    if (stream->get == nullptr) return oErrMode;
    std::vector<uint8_t> stored;
    std::vector<uint8_t> consumed; // everything taken from the stream, for a push-back
    try {
        stored.reserve(capacity);
        // consumed also keeps the delimiter bytes, hence the extra delimiterLength.
        consumed.reserve(capacity + delimiterLength);
    } catch (const std::bad_alloc&) {
        return oErrResource;
    }
    uint32_t matched = 0; // delimiter bytes seen so far at the end of the input
    oErr result = oErrNone;
    try {
        // Reaching capacity ends the record without consuming a delimiter.
        while (stored.size() < capacity) {
            uint8_t byte = 0;
            result = nextByte(*stream, &byte);
            if (result != oErrNone) break;
            consumed.push_back(byte);
            // Take delimiter \r\n and input a\r\r\nb. a is stored and the first \r sets matched to
            // 1. The second \r breaks the match, so the held \r is stored and the new \r restarts
            // matched at 1. \n then completes the delimiter, the record is a\r, and b stays in the
            // stream.
            if (byte == delimiter[matched]) {
                if (++matched == delimiterLength) break;
                continue;
            }
            // A partial delimiter that does not go on was data after all.
            for (uint32_t i = 0; i < matched && stored.size() < capacity; ++i)
                stored.push_back(delimiter[i]);
            matched = 0;
            if (byte == delimiter[0] && delimiterLength > 1) {
                matched = 1;
            } else if (stored.size() < capacity) {
                stored.push_back(byte);
            }
        }
        // At the end of the data, a half-seen delimiter is data, so its bytes are stored.
        if (result == oErrEOF) {
            for (uint32_t i = 0; i < matched && stored.size() < capacity; ++i)
                stored.push_back(delimiter[i]);
        }
    } catch (const std::bad_alloc&) {
        return oErrResource;
    }
    // As in oStream_Read, the ring is empty at this point, so pushing back everything consumed,
    // delimiter bytes included, replays the input unchanged.
    if (result == oErrNotReady) {
        pushBack(*stream, consumed);
        return oErrNotReady;
    }
    // oErrEOF is kept only for an empty record, which then reports count 0.
    if (result == oErrEOF && !stored.empty()) result = oErrNone;
    if (result != oErrNone && result != oErrEOF) return result;
    if (!stored.empty()) std::memcpy(buffer, stored.data(), stored.size());
    if (count != nullptr) *count = static_cast<uint32_t>(stored.size());
    return result;
}

oErr oStream_WriteRecord(oStream* stream, const uint8_t* data, uint32_t length, const uint8_t* delimiter,
                         uint32_t delimiterLength) {
    if (!oVALIDSTREAM(stream) || data == nullptr || delimiter == nullptr || delimiterLength == 0) {
        return oErrParam;
    }
    const oErr result = oStream_Write(stream, data, length);
    if (result != oErrNone) return result;
    return oStream_Write(stream, delimiter, delimiterLength);
}

namespace {

oErr readText(oStream* stream, char* buffer, uint32_t size, const uint8_t* delimiter,
              uint32_t delimiterLength) {
    if (buffer == nullptr || size == 0) return oErrParam;
    uint32_t count = 0;
    // Reading at most size - 1 bytes leaves room for the terminator: size 8 stores up to 7 bytes,
    // and the zero goes at index 7.
    const oErr result = oStream_ReadRecord(stream, reinterpret_cast<uint8_t*>(buffer), &count, size - 1,
                                           delimiter, delimiterLength);
    // Any other result, oErrNotReady included, leaves the buffer as the empty string.
    buffer[(result == oErrNone || result == oErrEOF) ? count : 0] = '\0';
    return result;
}

} // namespace

oErr oStream_ReadCString(oStream* stream, char* buffer, uint32_t size) {
    const uint8_t zero = 0;
    return readText(stream, buffer, size, &zero, 1);
}

oErr oStream_WriteCString(oStream* stream, const char* text) {
    if (text == nullptr) return oErrParam;
    const uint8_t zero = 0;
    // The zero byte is passed as a one-byte delimiter, so "ab" goes out as three bytes.
    return oStream_WriteRecord(stream, reinterpret_cast<const uint8_t*>(text),
                               static_cast<uint32_t>(std::strlen(text)), &zero, 1);
}

oErr oStream_ReadCStringRecord(oStream* stream, char* buffer, uint32_t size, const char* delimiter) {
    if (delimiter == nullptr) return oErrParam;
    return readText(stream, buffer, size, reinterpret_cast<const uint8_t*>(delimiter),
                    static_cast<uint32_t>(std::strlen(delimiter)));
}

oErr oStream_WriteCStringRecord(oStream* stream, const char* text, const char* delimiter) {
    if (text == nullptr || delimiter == nullptr) return oErrParam;
    // The + 1 also sends the delimiter's terminating zero: text "ab" with delimiter "\n" goes out
    // as a, b, \n and a zero byte, while the reader matches only the strlen bytes of its
    // delimiter.
    return oStream_WriteRecord(
        stream, reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(std::strlen(text)),
        reinterpret_cast<const uint8_t*>(delimiter), static_cast<uint32_t>(std::strlen(delimiter)) + 1);
}
