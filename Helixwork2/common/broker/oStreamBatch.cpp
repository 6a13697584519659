/*
 * Packs stream-sample packets into the batch buffer as address, length and data back to back, and
 * flushes the whole buffer as one frame on a heartbeat or once it passes the send threshold; the
 * caller keeps the same batch across calls.
 */
#include "broker/oStreamBatch.h"

#include "broker/oBrokerPacket.h"

#include <cstring>

bool oStreamBatch_Filter(oStreamBatch* batch, const oPacket* packet) {
    if (!batch || !oVALIDPACKET(packet)) return false;
    bool consumed = false;
    if (oBroker_IsStreamPacket(packet)) {
        const uint32_t size = oPACKET_HEADER_SIZE + packet->length;
        // A sample that no longer fits is dropped but still reported as consumed: with fill 4080
        // and a 30-byte packet, 4110 exceeds 4096.
        if (batch->fill + size <= oSTREAMBATCH_CAPACITY) {
            batch->buffer[batch->fill] = packet->address;
            batch->buffer[batch->fill + 1] = packet->length;
            std::memcpy(batch->buffer + batch->fill + oPACKET_HEADER_SIZE, packet->data, packet->length);
            batch->fill = static_cast<uint16_t>(batch->fill + size);
        }
        consumed = true;
    }
    // A heartbeat flushes even when it is not a stream packet itself; the fill check keeps empty
    // frames from going out.
    if ((oBroker_IsHeartbeat(packet) || batch->fill > oSTREAMBATCH_SEND_ABOVE) && batch->fill > 0) {
        if (batch->socket) {
            zframe_t* frame = zframe_new(batch->buffer, batch->fill);
            // On success zframe_send takes the frame and nulls it; on failure the frame is still
            // ours and is destroyed here.
            if (frame && zframe_send(&frame, batch->socket, ZFRAME_DONTWAIT) != 0) zframe_destroy(&frame);
        }
        // Reset whether or not the send worked, so an unsent batch is lost.
        batch->fill = 0;
    }
    return consumed;
}
