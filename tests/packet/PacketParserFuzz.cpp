// Feeds arbitrary bytes to the packet parser the way a link's reader does, and checks that every packet
// it completes is well-formed and survives a trip through a FIFO and the packet log.
#include "packet/oPacket.h"
#include "packet/oPacketFifo.h"
#include "packet/oPacketLog.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static uint64_t fifo = oPacketFifo_Create();
    static oPacketLog* log = oPacketLog_Create(256);
    oPacket* parser = oPacket_Create();
    for (size_t i = 0; i < size; ++i) {
        if (oPacket_AddByte(parser, data[i]) != oErrNone) {
            oPacket_Reset(parser);
            continue;
        }
        if (parser->count > oPACKET_MAX_WIRE_SIZE || parser->length > oPACKET_MAX_DATA) std::abort();
        if (!oPacket_IsComplete(parser)) continue;
        if (parser->address == 0 || (parser->address & 1) != 0) std::abort();
        uint8_t wire[oPACKET_MAX_WIRE_SIZE];
        const uint32_t n = oPacket_ToWire(parser, wire, sizeof wire);
        if (n != parser->length + 2u) std::abort();
        if (oPacketLog_Put(log, oPACKETLOG_TAG_RECEIVED, n, wire) != oErrNone) std::abort();
        if (oPacketFifo_Put(fifo, parser) != oErrNone) std::abort();
        oPacket* out = oPacketFifo_Get(fifo);
        if (out == nullptr || out->length != parser->length ||
            std::memcmp(out->data, parser->data, out->length) != 0) {
            std::abort();
        }
        oPacket_Destroy(&out);
        uint8_t tag = 0;
        uint32_t length = sizeof wire;
        uint8_t logged[oPACKET_MAX_WIRE_SIZE];
        if (oPacketLog_Get(log, &tag, &length, logged) != oErrNone || length != n ||
            std::memcmp(logged, wire, n) != 0) {
            std::abort();
        }
        oPacket_Reset(parser);
    }
    oPacket_Destroy(&parser);
    return 0;
}
