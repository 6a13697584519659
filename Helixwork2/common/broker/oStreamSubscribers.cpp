/*
 * Keeps a list of client identities, each with the stream codes it enabled, in join order.
 * handleStreamControl adds and removes entries, remove drops a client, and send walks the list
 * with a batch frame. Every listed identity is a duplicate owned by the list and freed by erase or
 * the destructor.
 */
#include "broker/oStreamSubscribers.h"

#include "broker/oBrokerPacket.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <new>

namespace {

// The stream a stream-control request names: module, command, option and index (data bytes 3 to 6).
uint32_t streamOf(const oPacket* packet) {
    // The four bytes are packed big-endian: data bytes 0x01, 0x02, 0x03, 0x04 give 0x01020304.
    return static_cast<uint32_t>(packet->data[3]) << 24 | static_cast<uint32_t>(packet->data[4]) << 16 |
           static_cast<uint32_t>(packet->data[5]) << 8 | packet->data[6];
}

// Each element of the disabled stream equals the enabled one's, or is 0xFF.
bool covers(uint32_t disabled, uint32_t enabled) {
    // Checks the four byte lanes: disabled 0x01FF0304 covers enabled 0x01020304 but not
    // 0x01020305.
    for (int shift = 0; shift < 32; shift += 8) {
        const uint32_t element = (disabled >> shift) & 0xFF;
        if (element != 0xFF && element != ((enabled >> shift) & 0xFF)) return false;
    }
    return true;
}

} // namespace

oStreamSubscribers::~oStreamSubscribers() {
    // Frees the identity copies made on enable.
    for (Subscriber& subscriber : list_)
        zframe_destroy(&subscriber.identity);
}

std::vector<oStreamSubscribers::Subscriber>::iterator oStreamSubscribers::find(zframe_t* identity) {
    // zframe_eq compares frame contents, so the caller's own identity frame matches the stored
    // copy.
    return std::find_if(list_.begin(), list_.end(),
                        [identity](const Subscriber& s) { return zframe_eq(s.identity, identity); });
}

void oStreamSubscribers::erase(std::vector<Subscriber>::iterator it) {
    zframe_destroy(&it->identity);
    list_.erase(it);
}

void oStreamSubscribers::handleStreamControl(zframe_t* identity, const oPacket* packet) {
    if (!identity) return;
    const bool enable = oBroker_IsStreamEnable(packet);
    if (!enable && !oBroker_IsStreamDisable(packet)) return;
    const uint32_t stream = streamOf(packet);
    auto it = find(identity);
    if (enable) {
        try {
            if (it == list_.end()) {
                // The identity is duplicated because the caller keeps its own frame; a failed
                // zframe_dup leaves a null identity, which is erased below.
                list_.push_back({zframe_dup(identity), {}});
                // Points at the new entry once push_back has succeeded.
                it = list_.end() - 1;
            }
            // Enabling a stream the client already has adds nothing.
            if (std::find(it->streams.begin(), it->streams.end(), stream) == it->streams.end())
                it->streams.push_back(stream);
        } catch (const std::bad_alloc&) {
        }
        // A client listed without a stream (no memory for it) could never leave by disabling one.
        if (it != list_.end() && (it->streams.empty() || !it->identity)) erase(it);
        return;
    }
    if (it == list_.end()) return;
    // One disable can remove several streams: 0xFFFFFFFF removes all of them, and the client with
    // them.
    std::erase_if(it->streams, [stream](uint32_t enabled) { return covers(stream, enabled); });
    if (it->streams.empty()) erase(it);
}

void oStreamSubscribers::remove(zframe_t* identity) {
    if (auto it = find(identity); it != list_.end()) erase(it);
}

void oStreamSubscribers::send(void* frontend, zframe_t* batch) {
    for (size_t i = 0; i < list_.size();) {
        // ZFRAME_REUSE leaves both the identity and the batch frame in place, so the same batch
        // goes to each subscriber and stays with the caller.
        if (zframe_send(&list_[i].identity, frontend, ZFRAME_MORE | ZFRAME_REUSE | ZFRAME_DONTWAIT) == 0) {
            zframe_send(&batch, frontend, ZFRAME_REUSE | ZFRAME_DONTWAIT);
            ++i;
        } else if (zmq_errno() == EHOSTUNREACH) {
            // i is not advanced, because the erase shifts the next subscriber into slot i.
            erase(list_.begin() + static_cast<ptrdiff_t>(i));
        } else {
            // Other failures, such as a full queue, keep the subscriber; it just misses this
            // batch.
            ++i;
        }
    }
}
