// Broker frames as any local process can send them: two raw DEALER sockets on the broker's loopback
// port send the fuzzer's messages (packets of any form, byte-array write chunks with their sequence
// numbers, stream-enable requests, stray frames and multi-frame messages) to a broker that serves an
// emulated hub. Nothing may crash, leak or hang, and the broker must go on serving: after each input an
// ordinary request through each socket gets its answer.
//
// Input: records of [flags][length][bytes]: bit 0 of flags picks the socket, bit 1 keeps the message
// open for the next record (a multi-frame message); a record with bit 2 repeats its frame as a chunk
// run (sequence bytes 0x80, 0x81, ... up to bits 3-5 of flags, then a final one), since sequence
// numbers matter to write pools.
//
// The check request carries a ticket of its own, drawn afresh each time, and only the answer that brings
// that ticket back counts: an input may send the very same request, and an answer of the same form (to
// the input's request, or a late one to an earlier check) would otherwise pass for the check's, so the
// check would stop waiting while the device still works through earlier requests, and a later input
// would be blamed for their time.

#include "broker/oBrokerSockets.h"
#include "broker/oServer_ZeroMQ.h"
#include "broker/oSyncCommand.h"
#include "fuzz_network/FuzzNetwork.h"
#include "hub_emulator/HubEmulator.h"
#include "hub_emulator/HubProfile.h"
#include "hub_emulator/TcpHubServer.h"
#include "link/oLink.h"

#include <czmq.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

// How long the check request may wait for its answer: every request of the input that the hub never
// answers holds the device for the broker's answer time-out first, and the machine may be busy.
int answerWaitMs(size_t records) {
    return static_cast<int>((records + 1) * oSYNCCOMMAND_ANSWER_TIMEOUT_MS + 60000);
}

// Each message may hold the device for the broker's answer time-out, and a chunk run makes eight of five
// input bytes: an input sends this many at most, so that its legitimate worst case (with the checks) stays
// well inside the fuzzer's time-out per input (scripts/fuzz.sh: 300 s) however long inputs grow.
constexpr size_t kMaxMessages = 100;

struct Rig {
    std::unique_ptr<hubemu::HubEmulator> hub;
    std::unique_ptr<hubemu::TcpHubServer> tcp;
    uint32_t deviceLink = 0;
    oServer* server = nullptr;
    uint16_t port = 0;
    uint8_t module = 0;
    std::array<zsock_t*, 2> clients{};
    std::mt19937 tickets{std::random_device{}()};
};

Rig* rigAtExit = nullptr;

void destroyRig() {
    Rig* rig = rigAtExit;
    for (auto& client : rig->clients)
        zsock_destroy(&client);
    oServer_Destroy(&rig->server);
    oLink_Destroy(&rig->deviceLink);
    rig->tcp.reset();
    rig->hub.reset();
}

Rig* makeRig() {
    FuzzNetwork::enterPrivateNetwork(false);
    zsys_handler_set(nullptr);
    auto* rig = new Rig;
    rigAtExit = rig;
    rig->hub = std::make_unique<hubemu::HubEmulator>(hubemu::HubProfile::goldfinch());
    rig->module = rig->hub->moduleAddress();
    rig->tcp = std::make_unique<hubemu::TcpHubServer>(*rig->hub);
    std::string error;
    if (!rig->tcp->start(&error)) {
        std::fprintf(stderr, "hub server: %s\n", error.c_str());
        std::abort();
    }
    rig->deviceLink = oLink_CreateTCPIP(rig->tcp->addressNetworkOrder(), rig->tcp->port());
    rig->server = rig->deviceLink ? oServer_Create(rig->deviceLink, 0, true) : nullptr;
    if (!rig->server || oServer_Start(rig->server) != oErrNone ||
        oServer_GetPort(rig->server, &rig->port) != oErrNone)
        std::abort();
    oServer_SetModuleAddress(rig->server, rig->module);
    for (auto& client : rig->clients) {
        client = zsock_new_dealer(nullptr);
        if (!client || zsock_connect(client, "tcp://127.0.0.1:%u", static_cast<unsigned>(rig->port)) != 0)
            std::abort();
        zsock_set_sndtimeo(client, 1000);
    }
    // Before CZMQ's own clean-up at exit, which would pull the sockets from under the broker's actors.
    std::atexit(destroyRig);
    return rig;
}

void sendFrame(zsock_t* socket, const uint8_t* bytes, size_t size, bool more) {
    zframe_t* frame = zframe_new(bytes, size);
    if (frame) zframe_send(&frame, socket, more ? ZFRAME_MORE : 0);
}

// Sends the input's records; the number of messages sent.
size_t sendInput(Rig& rig, const uint8_t* data, size_t size) {
    size_t messages = 0;
    bool open[2] = {false, false};
    // One frame; more keeps its message open for the next.
    auto send = [&](int which, std::vector<uint8_t> frame, bool more) {
        sendFrame(rig.clients[which], frame.data(), frame.size(), more);
        open[which] = more;
    };
    size_t at = 0;
    while (at + 2 <= size && messages < kMaxMessages) {
        const uint8_t flags = data[at];
        const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
        const uint8_t* bytes = data + at + 2;
        at += 2 + length;
        const int which = flags & 1;
        if ((flags & 4) && length > 0) {
            // A chunk run: the same frame with its last byte as sequence bytes 0x80, 0x81, ..., then final.
            std::vector<uint8_t> chunk(bytes, bytes + length);
            const int more = (flags >> 3) & 7;
            for (int s = 0; s <= more && messages < kMaxMessages; ++s) {
                chunk.back() = static_cast<uint8_t>(s == more ? s : (0x80 | s));
                send(which, chunk, false);
                ++messages;
            }
            continue;
        }
        const bool more = (flags & 2) != 0;
        send(which, std::vector<uint8_t>(bytes, bytes + length), more);
        if (!more) ++messages;
    }
    // Close any message left open, so the check below is a message of its own.
    for (int which = 0; which < 2; ++which) {
        if (!open[which]) continue;
        send(which, {}, false);
        ++messages;
    }
    return messages + 2;
}

// A System-class get of the model through one socket, with a fresh ticket; true when the answer that
// brings the ticket back comes. The broker passes the requests to the device one after another in the
// order they came, so by then every request that socket sent before is done.
bool answered(Rig& rig, int which, int waitMs) {
    zsock_t* client = rig.clients[which];
    const uint8_t request[] = {rig.module, 3, 3, 8 | 0x40, 0x20};
    const uint32_t ticket = rig.tickets();
    static_assert(sizeof ticket == oBROKER_TICKET_SIZE);
    sendFrame(client, request, sizeof request, true);
    sendFrame(client, reinterpret_cast<const uint8_t*>(&ticket), sizeof ticket, false);
    zsock_set_rcvtimeo(client, 200);
    for (int waited = 0; waited < waitMs; waited += 200) {
        while (zmsg_t* message = zmsg_recv(client)) {
            zframe_t* answer = zmsg_first(message);
            zframe_t* echoed = zmsg_next(message);
            const uint8_t* d = answer ? zframe_data(answer) : nullptr;
            const bool isAnswer = d && zframe_size(answer) >= 5 && d[0] == rig.module && d[2] == 3 &&
                                  d[3] == 8 && echoed && zframe_size(echoed) == sizeof ticket &&
                                  std::memcmp(zframe_data(echoed), &ticket, sizeof ticket) == 0;
            zmsg_destroy(&message);
            if (isAnswer) return true;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Rig* rig = makeRig();
    const size_t messages = sendInput(*rig, data, size);
    // Both sockets: the broker takes the two clients' requests in turns, so a check through one socket
    // alone could leave the other's requests waiting for the device, and the next input would pay for them.
    for (int which = 0; which < 2; ++which) {
        if (!answered(*rig, which, answerWaitMs(messages))) {
            std::fprintf(stderr, "the broker no longer answers socket %d after this input\n", which);
            std::abort();
        }
    }
    return 0;
}
