// Device bytes into a real Link: an emulated hub on a loopback TCP port answers the Link's requests,
// and ahead of each reply it sends the fuzzer's bytes. They pass the TCP stream and the in-pipe (sync,
// framing, heartbeat answers, the stream filter) and reach the reply matching of UEI values, byte-array
// reassembly, info requests, store slots, factory data and the stream cache. Nothing may crash, leak or
// hang, and the link must stay usable: after each input a plain get is answered again.
//
// Input: [operation][parameter][bytes the hub sends ahead of its reply...]. The bytes are completed so
// that the hub's own reply lands on a packet boundary: a packet cut short is padded, and a stream left
// out of step is brought back in step by the answers to pings (module address, length 0).

#include "classes/Link.h"
#include "fuzz_network/FuzzNetwork.h"
#include "hub_emulator/HubEmulator.h"
#include "hub_emulator/HubProfile.h"
#include "hub_emulator/TcpHubServer.h"
#include "module/EntityClass.h"
#include "link/oLink.h"
#include "module/Module.h"
#include "packet/oPacket.h"

#include <array>
#include <chrono>
#include <thread>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

using namespace Corvanta::Helixwork;

namespace {

struct Rig {
    std::unique_ptr<hubemu::HubEmulator> hub;
    std::unique_ptr<hubemu::TcpHubServer> server;
    std::unique_ptr<Module> module;
    EntityClass system;
    EntityClass port;
    uint8_t address = 0;
    std::atomic<uint64_t> samples{0};
};

Rig* makeRig() {
    // The Link's library brings the broker and discovery: keep them off the machine's networks.
    FuzzNetwork::enterPrivateNetwork(false);
    auto* rig = new Rig;
    rig->hub = std::make_unique<hubemu::HubEmulator>(hubemu::HubProfile::goldfinch());
    rig->server = std::make_unique<hubemu::TcpHubServer>(*rig->hub);
    std::string error;
    if (!rig->server->start(&error)) {
        std::fprintf(stderr, "hub server: %s\n", error.c_str());
        std::abort();
    }
    rig->address = rig->hub->moduleAddress();
    linkSpec spec{};
    spec.type = linkTypeTCPIP;
    spec.serialNumber = 0x0A170001;
    spec.ipAddress = rig->server->addressNetworkOrder();
    spec.port = rig->server->port();
    rig->module = std::make_unique<Module>(rig->address, hubemu::kModelGoldfinch);
    if (rig->module->connectFromSpec(spec) != oErrNone) std::abort();
    rig->system.init(rig->module.get(), hubemu::kClassSystem, 0);
    rig->port.init(rig->module.get(), hubemu::kClassPort, 1);
    // Samples of every port option reach the stream filter, the cache and this callback.
    rig->module->getLink()->registerStreamCallback(
        rig->address, hubemu::kClassPort, 0xFF, 3, true,
        [rig](const oPacket* packet, void*) {
            if (packet == nullptr) std::abort();
            rig->samples.fetch_add(1);
            return oErrNone;
        },
        nullptr);
    return rig;
}

// The in-pipe's view of the bytes: in step (at a packet boundary or within one) or syncing.
struct InPipeModel {
    bool syncing = false;
    int syncState = 0; // 1 first address, 2 its zero, 3 second address, 4 its zero, 0 restart
    uint8_t syncAddress = 0;
    int position = 0; // bytes of the current packet taken
    int length = 0;

    void feed(uint8_t byte) {
        if (syncing) return sync(byte);
        if (position == 0) {
            if (byte == 0 || (byte & 1) != 0) return startSync();
        } else if (position == 1) {
            if (byte > oPACKET_MAX_DATA) return startSync();
            length = byte;
        }
        ++position;
        if (position >= 2 && position == length + 2) position = 0;
    }
    void startSync() {
        syncing = true;
        syncState = 1;
        position = 0;
    }
    void sync(uint8_t byte) {
        switch (syncState) {
        case 1:
            if (byte != 0 && (byte & 1) == 0) {
                syncAddress = byte;
                syncState = 2;
            } else {
                startSync();
            }
            break;
        case 2:
            syncState = byte == 0 ? 3 : 0;
            break;
        case 3:
            syncState = byte == syncAddress ? 4 : 0;
            break;
        case 4:
            if (byte == 0) {
                syncing = false;
                position = 0;
            } else {
                syncState = 0;
            }
            break;
        default:
            startSync();
            break;
        }
    }
};

// The fuzzer's bytes, completed so that whatever follows starts on a packet boundary in step.
std::vector<uint8_t> completed(const uint8_t* data, size_t size, uint8_t address) {
    std::vector<uint8_t> bytes(data, data + size);
    InPipeModel model;
    for (uint8_t byte : bytes)
        model.feed(byte);
    if (!model.syncing) {
        if (model.position == 1) bytes.push_back(0);
        else if (model.position > 1) bytes.insert(bytes.end(), model.length + 2 - model.position, 0);
        return bytes;
    }
    // Ping answers realign the stream from any sync state within four of them.
    for (int i = 0; i < 4; ++i) {
        bytes.push_back(address);
        bytes.push_back(0);
    }
    return bytes;
}

void run(Rig& rig, uint8_t operation, uint8_t parameter) {
    Link& link = *rig.module->getLink();
    const uint8_t a = rig.address;
    std::array<uint8_t, 600> buffer{};
    uint64_t count = 0;
    switch (operation % 14) {
    case 0: {
        uint8_t value = 0;
        rig.system.getUEI8(static_cast<uint8_t>(parameter % 42), &value);
        break;
    }
    case 1: {
        uint32_t value = 0;
        rig.system.getUEI32(static_cast<uint8_t>(parameter % 42), &value);
        break;
    }
    case 2: {
        uint32_t value = 0;
        rig.port.getUEI32(1, static_cast<uint8_t>(parameter & 7), &value);
        break;
    }
    case 3:
        rig.system.getUEIBytes(32, buffer.data(), parameter, &count);
        break;
    case 4:
        rig.module->hasUEI(hubemu::kClassSystem, parameter & 0x3F, 0, parameter & 0xC0);
        break;
    case 5: {
        uint8_t result = 0;
        rig.module->classQuantity(parameter, &result);
        rig.module->subClassQuantity(parameter, 0, &result);
        rig.module->entityGroup(parameter, 1, &result);
        break;
    }
    case 6: {
        uint64_t capacity = 0, size = 0;
        link.storeSlotCapacity(a, 1, parameter & 3, &capacity);
        link.storeSlotSize(a, 1, parameter & 3, &size);
        break;
    }
    case 7:
        link.unloadStoreSlot(a, 1, parameter & 3, buffer.data(), buffer.size(), &count);
        break;
    case 8:
        link.getFactoryData(a, parameter & 3, buffer.data(), buffer.size(), &count);
        break;
    case 9: {
        uint8_t status = 0;
        uint32_t value = 0;
        std::map<uint64_t, uint32_t> cache;
        link.isLinkStreaming(a, &status);
        link.getStreamValue(a, hubemu::kClassPort, parameter & 0x3F, 3, 0, &value);
        link.getStreamStatus(a, 0xFF, 0xFF, 0xFF, 0xFF, &cache);
        break;
    }
    case 10: {
        uint8_t address = 0;
        link.getModuleAddress(&address);
        break;
    }
    case 11: {
        const uint8_t echo[4] = {parameter, 1, 2, 3};
        rig.module->debug(echo, 4);
        break;
    }
    case 12: {
        const std::vector<uint8_t> name(parameter % 60, 'n');
        rig.system.setUEIBytes(32, name.data(), name.size());
        break;
    }
    default: {
        const std::vector<uint8_t> slot(parameter, 's');
        link.loadStoreSlot(a, 1, 3, slot.data(), slot.size());
        break;
    }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Rig* rig = makeRig();
    if (size < 2) return 0;
    hubemu::Faults faults;
    faults.garbageBeforeNextReply = completed(data + 2, size - 2, rig->address);
    rig->hub->setFaults(faults);
    run(*rig, data[0], data[1]);

    // The link comes back in step: a plain get is answered again. The input may have left the link
    // syncing (it then answers nothing until the device's ping answers arrive), or a reply of the input
    // may still be in flight; the machine may be busy, so the bound is generous.
    rig->hub->setFaults({});
    Link& link = *rig->module->getLink();
    uint8_t model = 0;
    oErr last = oErrNone;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (link.getStatus() != oLinkStatusRunning) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        // Fake replies of the input to the same value were never asked for: they go first.
        link.dropMatchingUEIPackets(rig->address, hubemu::kClassSystem, 8, 0);
        last = rig->system.getUEI8(8, &model);
        if (last == oErrNone && model == hubemu::kModelGoldfinch) return 0;
    }
    std::fprintf(stderr, "the link no longer answers after this input: %d, model %u, link status %u\n",
                 static_cast<int>(last), model, link.getStatus());
    std::abort();
    return 0;
}
