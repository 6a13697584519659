// Packets per second through a link's receive path: bytes parsed one at a time, each complete packet put
// on a FIFO, then taken off it again.
#include "packet/oPacket.h"
#include "packet/oPacketFifo.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// A byte stream of `count` packets with lengths cycling from 0 to 28.
std::vector<uint8_t> wireBytes(int count) {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < count; ++i) {
        const uint8_t length = static_cast<uint8_t>(i % (oPACKET_MAX_DATA + 1));
        bytes.push_back(static_cast<uint8_t>(2 + 2 * (i % 8)));
        bytes.push_back(length);
        for (uint8_t b = 0; b < length; ++b)
            bytes.push_back(static_cast<uint8_t>(i + b));
    }
    return bytes;
}

// Feeds the bytes to the parser and puts every complete packet; returns the number of packets put.
int parseAndPut(const std::vector<uint8_t>& bytes, oPacket* parser, uint64_t fifo) {
    int put = 0;
    for (uint8_t byte : bytes) {
        if (oPacket_AddByte(parser, byte) != oErrNone) {
            oPacket_Reset(parser);
            continue;
        }
        if (oPacket_IsComplete(parser)) {
            if (oPacketFifo_Put(fifo, parser) == oErrNone) put++;
            oPacket_Reset(parser);
        }
    }
    return put;
}

void ParsePutGet(benchmark::State& state) {
    const int batch = static_cast<int>(state.range(0));
    const std::vector<uint8_t> bytes = wireBytes(batch);
    uint64_t fifo = oPacketFifo_Create();
    oPacket* parser = oPacket_Create();
    int64_t packets = 0;
    for (auto _ : state) {
        const int put = parseAndPut(bytes, parser, fifo);
        for (int i = 0; i < put; ++i) {
            oPacket* p = oPacketFifo_Get(fifo);
            benchmark::DoNotOptimize(p);
            oPacket_Destroy(&p);
        }
        packets += put;
    }
    state.SetItemsProcessed(packets);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
    oPacket_Destroy(&parser);
    oPacketFifo_Destroy(&fifo);
}
BENCHMARK(ParsePutGet)->Arg(1)->Arg(64)->Arg(512);

// The same path with the parser on a reader thread and a consumer awaiting packets, as in a link.
void ParsePutAwaitAcrossThreads(benchmark::State& state) {
    const int batch = 512;
    const std::vector<uint8_t> bytes = wireBytes(batch);
    uint64_t fifo = oPacketFifo_Create();
    int64_t packets = 0;
    for (auto _ : state) {
        std::thread reader([&] {
            oPacket* parser = oPacket_Create();
            parseAndPut(bytes, parser, fifo);
            oPacket_Destroy(&parser);
        });
        for (int got = 0; got < batch;) {
            oPacket* p = oPacketFifo_Await(fifo, 1000);
            if (p == nullptr) break;
            oPacket_Destroy(&p);
            got++;
        }
        reader.join();
        packets += batch;
    }
    state.SetItemsProcessed(packets);
    oPacketFifo_Destroy(&fifo);
}
BENCHMARK(ParsePutAwaitAcrossThreads)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
