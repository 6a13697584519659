/*
 * Backs the two test streams declared in the header with callbacks that get their state through
 * the reference pointer. The socket stream wraps a heap-held descriptor and reads it without
 * blocking. The script stream shares one mutex and one condition variable between the link's reads
 * and writes and the test's feed, written and awaitWritten calls. Both streams write each buffer
 * whole and are marked write-buffered.
 */
#include "LinkTestStreams.h"

#include <cerrno>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>

namespace linktest {

// Loops because send may take only part of the buffer. MSG_NOSIGNAL makes a closed peer give a
// false return instead of a signal. A send of zero bytes, or any error but EINTR, also ends it
// with false, and a length of 0 returns true at once.
bool sendAll(int fd, const uint8_t* data, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::send(fd, data + done, length - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

namespace {

struct SocketRef {
    int fd;
};

// A read of zero bytes means the peer closed. With MSG_DONTWAIT an empty socket sets EAGAIN or
// EWOULDBLOCK, which is reported as oErrNotReady so the link asks again.
oErr socketGet(uint8_t* byte, void* reference) {
    int fd = static_cast<SocketRef*>(reference)->fd;
    ssize_t n = ::recv(fd, byte, 1, MSG_DONTWAIT);
    if (n == 1) return oErrNone;
    if (n == 0) return oErrConnection;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return oErrNotReady;
    return oErrIO;
}

oErr socketWrite(const uint8_t* data, uint32_t length, void* reference, oStream*) {
    return sendAll(static_cast<SocketRef*>(reference)->fd, data, length) ? oErrNone : oErrConnection;
}

oErr socketPut(uint8_t byte, void* reference) {
    return socketWrite(&byte, 1, reference, nullptr);
}

// Releases both the descriptor and the SocketRef that makeSocketStream allocated.
oErr socketDelete(void* reference) {
    auto* ref = static_cast<SocketRef*>(reference);
    ::close(ref->fd);
    delete ref;
    return oErrNone;
}

oErr scriptGet(uint8_t* byte, void* reference) {
    auto* s = static_cast<Script*>(reference);
    std::unique_lock lock(s->mutex);
    if (s->failReads) return oErrIO;
    // Only a read that finds the queue empty waits, and only when blockingRead is set. A byte fed
    // meanwhile ends the wait early, while a timeout still returns oErrNotReady.
    if (s->toLink.empty() && s->blockingRead.count() > 0)
        s->cv.wait_for(lock, s->blockingRead, [&] { return !s->toLink.empty(); });
    if (s->toLink.empty()) return oErrNotReady;
    *byte = s->toLink.front();
    s->toLink.pop_front();
    return oErrNone;
}

oErr scriptWrite(const uint8_t* data, uint32_t length, void* reference, oStream*) {
    auto* s = static_cast<Script*>(reference);
    // The delay is slept before the lock is taken, so a slow write never holds up feed or reads.
    if (s->writeDelay.count() > 0) std::this_thread::sleep_for(s->writeDelay);
    {
        std::lock_guard lock(s->mutex);
        s->fromLink.insert(s->fromLink.end(), data, data + length);
    }
    // Wakes awaitWritten, which shares this cv with the blocking read.
    s->cv.notify_all();
    return oErrNone;
}

oErr scriptPut(uint8_t byte, void* reference) {
    return scriptWrite(&byte, 1, reference, nullptr);
}

} // namespace

oStream* makeSocketStream(int fd) {
    auto* ref = new SocketRef{fd};
    oStream* s = oStream_Create(socketGet, socketPut, socketWrite, socketDelete, ref);
    // On a failed create the ref is freed and the caller's descriptor is closed.
    if (!s) {
        socketDelete(ref);
        return nullptr;
    }
    s->writeBuffered = true;
    return s;
}

void Script::feed(std::initializer_list<uint8_t> bytes) {
    feed(std::vector<uint8_t>(bytes));
}

void Script::feed(const std::vector<uint8_t>& bytes) {
    {
        std::lock_guard lock(mutex);
        toLink.insert(toLink.end(), bytes.begin(), bytes.end());
    }
    cv.notify_all();
}

std::vector<uint8_t> Script::written() {
    std::lock_guard lock(mutex);
    return fromLink;
}

bool Script::awaitWritten(size_t n) {
    std::unique_lock lock(mutex);
    // Returns the predicate's value, so false means fewer than n bytes after 5 s.
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return fromLink.size() >= n; });
}

oStream* makeScriptStream(Script* script) {
    // No delete callback, because the script belongs to the test.
    oStream* s = oStream_Create(scriptGet, scriptPut, scriptWrite, nullptr, script);
    if (s) s->writeBuffered = true;
    return s;
}

} // namespace linktest
